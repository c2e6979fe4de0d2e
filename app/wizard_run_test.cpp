// Edition 2 from the whole program: the wizard in front of the hidden main
// window, on one machine folder across two runs - the update with the
// next-logon registration, then the verification run that command starts.
#include "app/program_run_fixture.h"

#include "platform/session.h"
#include "sim/firmware_image.h"
#include "system/run_once.h"
#include "tools/packer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zeffra {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFlashSize = 256 * 1024;
constexpr const char* kCaption = "Wizard(v2.2.95)";

class WizardRun : public test::ProgramRun {
 protected:
  void SetUp() override {
    ProgramRun::SetUp();
    folder_ = fs::temp_directory_path() /
              ("zeffra-wizard-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    usePackage();
  }
  void TearDown() override {
    ProgramRun::TearDown();
    fs::remove_all(folder_);
  }

  // Edition 2, one slot: KQ27 for the VEXO drive of revisions KQxx.
  void usePackage() {
    pack::PackageDescription d;
    d.tag = "wizard";
    d.title = "Wizard";
    d.model = "VEXO DVD+-RW QX-3N4TR";
    d.edition = 2;
    d.options = "000000000100000000000000000211";
    d.scrambleSeed = 3;
    sim::FirmwareDescription image;
    image.identity.revision = "KQ27";
    image.size = kFlashSize;
    image.seed = 42;
    pack::SlotDescription slot;
    slot.image = sim::makeFirmwareImage(image);
    slot.start = 0;
    slot.newRevision = "KQ27";
    slot.rows = {{"KQ!!", "KQ~~", "VEXO    ", "DVD+-RW QX-3N4TR", ""}};
    d.slots = {slot};
    auto package = PackageDescriptor::over(bytes_);
    pack::fillPackage(*package, d);
  }

  void writeMachine(const char* revision) {
    const nlohmann::json machine = {
        {"programPath", "C:\\Tools\\update.exe"},
        {"drives",
         {{{"letter", "D"},
           {"address", {{"port", 1}, {"path", 0}, {"target", 0}, {"lun", 0}}},
           {"firmware",
            {{"vendor", "VEXO"}, {"product", "DVD+-RW QX-3N4TR"}, {"revision", revision}, {"size", kFlashSize},
             {"seed", 1}}}}}}};
    std::ofstream(folder_ / "machine.json") << machine.dump(2);
  }

  // Runs on the folder and writes the machine back, as the program does.
  int runOnFolder(const std::string& answers, std::vector<std::string> arguments = {}) {
    const int code = runOn(sim::Machine::load(folder_), answers, false, std::move(arguments));
    std::string error;
    EXPECT_TRUE(backend_->commit(error)) << error;
    return code;
  }

  std::vector<int> wizardTrace(const char* key) const {
    std::vector<int> out;
    for (const auto& line : platform::trace::captured()) {
      if (line.value("type", "") == "wizard" && line.contains(key)) out.push_back(line[key].get<int>());
    }
    return out;
  }

  // The command Windows would run at the next logon, split into arguments
  // after the program's path.
  std::vector<std::string> nextLogonArguments() const {
    const auto value = machine_->registry.read(std::string("HKLM\\") + kRunOnceKey, kRunOnceValue);
    if (!value) return {};
    std::istringstream in(std::string(value->data.begin(), std::find(value->data.begin(), value->data.end(), 0)));
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    EXPECT_FALSE(words.empty());
    EXPECT_EQ(words.front(), "C:\\Tools\\update.exe");
    return {words.begin() + 1, words.end()};
  }

  fs::path folder_;
};

TEST_F(WizardRun, UpdateThroughTheWizardThenTheNextLogonVerifiesIt) {
  writeMachine("KQ26");
  const std::string wizard = std::string(kCaption) + "=";
  EXPECT_EQ(runOnFolder(wizard + "Next>;" + wizard + "Next>;" + wizard + "Shut Down;Warning=Yes"), 0);
  // Welcome, Select drive, Waiting, Complete; the restart asked for there.
  EXPECT_EQ(wizardTrace("page"), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(boxes(), std::vector<std::string>{
                         "Warning: The firmware of the selected drive will now be updated to version KQ27.\n\n"
                         "Continue with the update ?"});
  const std::vector<sim::SessionRequest> restart = {{platform::kEwxReboot | platform::kEwxForce, true}};
  EXPECT_EQ(machine_->sessionRequests(), restart);
  const auto arguments = nextLogonArguments();
  EXPECT_EQ(arguments, (std::vector<std::string>{"/ORVANECHECK", "0", "KQ27"}));

  platform::trace::clearCaptured();
  EXPECT_EQ(runOnFolder(wizard + "Finished", arguments), 0);
  EXPECT_EQ(wizardTrace("verdict"), std::vector<int>{1});
  EXPECT_EQ(wizardTrace("page"), (std::vector<int>{5, 6}));
  EXPECT_TRUE(boxes().empty());
  EXPECT_EQ(machine_->sessionRequests(), restart);  // only run 1's
}

// A drive that did not take the firmware fails the verification: the run
// after the restart finds another revision.
TEST_F(WizardRun, VerificationOfADriveWithAnotherRevisionFails) {
  writeMachine("KQ26");
  const std::string wizard = std::string(kCaption) + "=";
  EXPECT_EQ(runOnFolder(wizard + "Finished", {"/ORVANECHECK", "0", "KQ27"}), 0);
  EXPECT_EQ(wizardTrace("verdict"), std::vector<int>{0});
}

// Cancel on the first page ends the program without touching the drive.
TEST_F(WizardRun, CancelOnWelcomeEndsTheProgram) {
  writeMachine("KQ26");
  const std::string wizard = std::string(kCaption) + "=";
  EXPECT_EQ(runOnFolder(wizard + "Cancel;Warning=Yes"), 0);
  EXPECT_EQ(wizardTrace("page"), std::vector<int>{1});
  EXPECT_EQ(boxes(), std::vector<std::string>{"Warning: Cancel the Firmware update ?"});
  EXPECT_TRUE(nextLogonArguments().empty());
}

}  // namespace
}  // namespace zeffra
