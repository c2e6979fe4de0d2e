// The update from the main window on simulated machines: which drives are
// flashed, the tray and disc steps, the result and its exit code, the
// closing by edition. Each scenario checks the exit code, the boxes in
// order, what the machine was asked to do (restarts, suspend), and what the
// drives' flash holds afterwards.
#include "app/main_window.h"
#include "app/program_run_fixture.h"

#include "platform/session.h"
#include "platform/trace.h"
#include "sim/backend/sim_backend.h"
#include "sim/firmware_image.h"
#include "tools/packer.h"
#include "ui/application.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zeffra {
namespace {

constexpr std::size_t kFlashSize = 256 * 1024;

// Option digits: the image count 1, close interval 2 s, the images
// enciphered, the register check skipped; plus the positions named.
std::string optionDigits(std::initializer_list<int> set) {
  std::string d = "000000000100000000000000000211";
  for (int p : set) d[static_cast<std::size_t>(p - 1)] = '1';
  return d;
}

nlohmann::json drive(const char* letter, const char* revision, int target, nlohmann::json state = nlohmann::json::object(),
                     nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json d = {{"letter", letter},
                      {"address", {{"port", 1}, {"path", 0}, {"target", target}, {"lun", 0}}},
                      {"firmware",
                       {{"vendor", "VEXO"}, {"product", "DVD+-RW QX-3N4TR"}, {"revision", revision},
                        {"size", kFlashSize}, {"seed", target + 1}}},
                      {"state", state}};
  for (auto& [key, value] : extra.items()) d[key] = value;
  return d;
}

class Update : public test::ProgramRun {
 protected:
  // A package of one slot: KQ27 for the VEXO drive of revisions KQxx.
  void usePackage(int edition, const std::string& digits) {
    pack::PackageDescription d;
    d.tag = "scenario";
    d.title = "Update";
    d.model = "VEXO DVD+-RW QX-3N4TR";
    d.edition = static_cast<std::int8_t>(edition);
    d.options = digits;
    d.scrambleSeed = 7;
    pack::SlotDescription slot;
    sim::FirmwareDescription image;
    image.identity.revision = "KQ27";
    image.size = kFlashSize;
    image.seed = 99;
    newImage_ = sim::makeFirmwareImage(image);
    slot.image = newImage_;
    slot.start = 0;
    slot.newRevision = "KQ27";
    slot.rows = {{"KQ!!", "KQ~~", "VEXO    ", "DVD+-RW QX-3N4TR", ""}};
    d.slots = {slot};
    auto package = PackageDescriptor::over(bytes_);
    pack::fillPackage(*package, d);
  }

  int run(const nlohmann::json& machine, const std::string& answers, bool click,
          std::vector<std::string> arguments = {}, const std::function<void()>& whileUpdating = {}) {
    return runProgram(machine, answers, click, std::move(arguments), whileUpdating);
  }

  std::string revisionOf(std::size_t d) {
    const auto identity = sim::readDriveIdentity(machine_->drives.at(d)->flash());
    return identity ? identity->identity.revision : "?";
  }
  bool holdsNewImage(std::size_t d) { return machine_->drives.at(d)->flash() == newImage_; }

  int restarts() const {
    int n = 0;
    for (const auto& r : machine_->sessionRequests()) n += (r.flags & platform::kEwxReboot) ? 1 : 0;
    return n;
  }

  int jobsStarted() const {
    int n = 0;
    for (const auto& line : platform::trace::captured()) {
      n += line.value("type", "") == "update" && line.value("event", "") == "jobStarted";
    }
    return n;
  }

  std::vector<std::uint8_t> newImage_;
};

const char* const kSuccess = "Information: Firmware has been updated successfully !";
const char* const kReboot =
    "Reboot Warning: Your computer needs to be rebooted.\nA reboot is necessary, and that all data should be saved.";
const char* const kFailure = "Error: Unable to flash firmware. Please contact with your vendor !";

TEST_F(Update, AutomaticModeFlashesEveryMatchedDriveWithItsOwnCopy) {
  usePackage(0, optionDigits({7, 8, 13}));
  const nlohmann::json machine = {
      {"drives", {drive("D", "KQ26", 0), drive("E", "KQ25", 1), drive("F", "KQ26", 2)}}};
  EXPECT_EQ(run(machine, "Information=OK", false), 0);
  EXPECT_EQ(jobsStarted(), 3);
  EXPECT_EQ(boxes(), std::vector<std::string>{kSuccess});
  for (std::size_t d = 0; d < 3; ++d) EXPECT_TRUE(holdsNewImage(d)) << d;
  // Three private copies, none of them the package's own bytes.
  const auto a = main_->images.jobImage(0), b = main_->images.jobImage(1), c = main_->images.jobImage(2);
  EXPECT_NE(a.data(), b.data());
  EXPECT_NE(b.data(), c.data());
  EXPECT_EQ(restarts(), 0);
  EXPECT_FALSE(machine_->sleepHeld());
}

// A drive that already has the package's revision is skipped; with no drive
// left and option 8 the program ends without a box.
TEST_F(Update, Option17SkipsTheSameRevision) {
  struct Case {
    int edition;
    int exitCode;
  } cases[] = {{0, 1638}, {8, 1638}, {10, 259}};
  for (const auto& c : cases) {
    SetUp();
    usePackage(c.edition, optionDigits({7, 8, 17}));
    EXPECT_EQ(run({{"drives", {drive("D", "KQ27", 0)}}}, "", false), c.exitCode) << c.edition;
    EXPECT_TRUE(boxes().empty()) << c.edition;
    EXPECT_EQ(jobsStarted(), 0);
    EXPECT_EQ(revisionOf(0), "KQ27");
    TearDown();
  }
}

TEST_F(Update, EditionOneSameRevisionShowsMostUpdateAndEnds) {
  usePackage(1, optionDigits({16}));
  EXPECT_EQ(run({{"drives", {drive("D", "KQ27", 0)}}}, "", true), 0);
  EXPECT_EQ(boxes(), std::vector<std::string>{"Firmware Updater: This DVD drive does not need update."});
  EXPECT_TRUE(main_->stopped());
  EXPECT_EQ(jobsStarted(), 0);
  EXPECT_FALSE(holdsNewImage(0));
}

// The disc and tray check of step A in its situations.
TEST_F(Update, DiscAndTrayCheck) {
  const std::string removeDisc = "Warning: Please remove the disc.";
  const std::string locked =
      "Warning: Disc detected in drive. Unable to eject the disc , maybe locked by other program\n\n"
      "Please remove the disc manually.";
  const std::string pushTray = "Warning: Please push the tray in.";
  struct Case {
    const char* name;
    nlohmann::json state;
    nlohmann::json extra;
    std::vector<std::string> boxes;
  } cases[] = {
      {"disc ejects", {{"medium", "dvd-rom"}, {"discTakenOnEject", true}}, {}, {removeDisc, kSuccess}},
      // The whole check runs again after the box: the second eject works.
      {"disc locked once",
       {{"medium", "dvd-rom"}, {"discTakenOnEject", true}, {"ejectRefusals", 1}},
       {},
       {locked, removeDisc, kSuccess}},
      {"empty slot loader", {{"medium", "none"}}, {{"hardware", {{"loader", "slot"}}}}, {kSuccess}},
      {"tray stays open once", {{"tray", "open"}, {"trayStaysOpen", 1}}, {}, {pushTray, kSuccess}},
      {"background format", {{"medium", "dvd+rw"}, {"backgroundFormat", 2}, {"tray", "closed"}}, {}, {kSuccess}},
  };
  for (const auto& c : cases) {
    SetUp();
    // Edition 2's step C loops like step A; the background format is stopped
    // whatever the edition.
    const bool format = std::string(c.name) == "background format";
    usePackage(format ? 6 : 0, optionDigits({4, 13}));
    EXPECT_EQ(run({{"drives", {drive("D", "KQ26", 0, c.state, c.extra)}}}, "Warning=OK;Information=OK", true), 0)
        << c.name;
    EXPECT_EQ(boxes(), c.boxes) << c.name;
    EXPECT_TRUE(holdsNewImage(0)) << c.name;
    if (format) {
      EXPECT_EQ(machine_->drives[0]->settings().state.backgroundFormat, 1) << c.name;
    }
    EXPECT_TRUE(sleepHeldDuringUpdate_) << c.name;
    TearDown();
  }
}

TEST_F(Update, StayClosedWithADiscFailsWithoutOpeningTheTray) {
  usePackage(10, optionDigits({4, 13}));
  EXPECT_EQ(run({{"drives", {drive("D", "KQ26", 0, {{"medium", "dvd-rom"}, {"discTakenOnEject", true}})}}}, "", true,
                {"/STAYCLOSED"}),
            259);
  EXPECT_EQ(boxes(), std::vector<std::string>{kFailure});
  EXPECT_EQ(jobsStarted(), 1);
  EXPECT_FALSE(machine_->drives[0]->settings().state.trayOpen);
  EXPECT_NE(machine_->drives[0]->settings().state.medium, sim::Medium::None);
  EXPECT_FALSE(holdsNewImage(0));
}

// Two workers give one report; a failure of either gives the failure box,
// and in edition 0 the exit code stays 0.
TEST_F(Update, TwoWorkersOneReport) {
  const nlohmann::json refuse = {{"faults", {{{"command", "3B"}, {"effect", "sense"}, {"sense", "03/0C/00"}}}}};
  struct Case {
    int failing;  // -1 none
    std::vector<std::string> boxes;
  } cases[] = {{-1, {kSuccess}}, {0, {kFailure}}, {1, {kFailure}}};
  for (const auto& c : cases) {
    SetUp();
    usePackage(0, optionDigits({7, 8, 13}));
    const nlohmann::json machine = {
        {"drives",
         {drive("D", "KQ26", 0, nlohmann::json::object(), c.failing == 0 ? refuse : nlohmann::json::object()),
          drive("E", "KQ26", 1, nlohmann::json::object(), c.failing == 1 ? refuse : nlohmann::json::object())}}};
    EXPECT_EQ(run(machine, "Information=OK;Error=OK", false), 0) << c.failing;
    EXPECT_EQ(jobsStarted(), 2);
    EXPECT_EQ(boxes(), c.boxes) << c.failing;
    for (std::size_t d = 0; d < 2; ++d) EXPECT_EQ(holdsNewImage(d), static_cast<int>(d) != c.failing) << c.failing;
    EXPECT_FALSE(machine_->sleepHeld());
    TearDown();
  }
}

// The closing by edition and options after a successful update.
TEST_F(Update, ClosingAndRestart) {
  struct Case {
    const char* name;
    int edition;
    std::initializer_list<int> options;
    const char* answers;
    int exitCode;
    std::vector<std::string> boxes;
    int restarts;
  } cases[] = {
      {"edition 10 forces the restart question", 10, {6, 13}, "Information=OK;Reboot Warning=Later", 3010,
       {kSuccess, kReboot}, 0},
      {"edition 0 restarts at once", 0, {6, 13}, "Information=OK", 0, {kSuccess}, 1},
      {"edition 0 unattended closes the question and restarts", 0, {6, 13, 14, 25}, "", 0,
       {kSuccess, kReboot}, 1},
      {"edition 8 unattended returns 3010 without restart", 8, {6, 13, 25}, "", 3010,
       {kSuccess, kReboot}, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    usePackage(c.edition, optionDigits(c.options));
    EXPECT_EQ(run({{"drives", {drive("D", "KQ26", 0)}}}, c.answers, true), c.exitCode) << c.name;
    EXPECT_EQ(boxes(), c.boxes) << c.name;
    EXPECT_EQ(restarts(), c.restarts) << c.name;
    EXPECT_TRUE(holdsNewImage(0)) << c.name;
    TearDown();
  }
}

// A suspend query while the drive is flashed is denied with its box; once
// the result is in the machine may sleep again.
TEST_F(Update, SuspendIsDeniedOnlyWhileTheUpdateRuns) {
  usePackage(0, optionDigits({13}));
  bool denied = false;
  EXPECT_EQ(run({{"drives", {drive("D", "KQ26", 0)}}}, "Warning=OK;Information=OK", true, {},
                [&] { denied = machine_->deliverSuspendQuery(); }),
            0);
  EXPECT_TRUE(denied);
  EXPECT_EQ(boxes(), (std::vector<std::string>{"Warning: Firmware is updating, all power change events are denied !",
                                               kSuccess}));
  EXPECT_TRUE(holdsNewImage(0));
  EXPECT_FALSE(machine_->sleepHeld());
  EXPECT_FALSE(machine_->deliverSuspendQuery());
  EXPECT_EQ(machine_->suspendQueryAnswers(), (std::vector<bool>{true, false}));
}

TEST_F(Update, WithoutOption8TheWindowIsReadyForAnotherUpdate) {
  usePackage(0, optionDigits({13}));
  EXPECT_EQ(run({{"drives", {drive("D", "KQ26", 0)}}}, "Information=OK", true), 0);
  EXPECT_EQ(boxes(), std::vector<std::string>{kSuccess});
  EXPECT_TRUE(main_->cmdUpdate.enabled);
  EXPECT_TRUE(main_->cmdClose.enabled);
  EXPECT_EQ(std::string(main_->lblOldFW.caption), "KQ27");
  EXPECT_NE(main_->cboDrives.items.at(0).find("KQ27"), std::string::npos);
  EXPECT_TRUE(main_->updatedOnce);
  EXPECT_FALSE(main_->updating);
  EXPECT_TRUE(holdsNewImage(0));
  // The machine may sleep again.
  EXPECT_FALSE(machine_->deliverSuspendQuery());
}

}  // namespace
}  // namespace zeffra
