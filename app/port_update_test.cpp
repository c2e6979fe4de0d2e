// The kernel-driver engine from the main window: a package with option 11
// installs and opens the port driver, lists the drives found on the IDE
// channels, and Update flashes the selected drive's parallel flash chip
// through the controller's flash access mode; afterwards the drive reports
// the new revision read from its flash and the window lists it.
#include "app/main_window.h"
#include "app/program_run_fixture.h"

#include "platform/trace.h"
#include "sim/backend/sim_backend.h"
#include "sim/firmware_image.h"
#include "tools/packer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zeffra {
namespace {

constexpr std::size_t kFlashSize = 64 * 1024;
const char* const kSuccess = "Information: Firmware has been updated successfully !";

// Option digits: the image count 1, close interval 2 s, the images
// enciphered, the register check skipped; 11 the kernel-driver engine, 13
// the success box; plus the positions named.
std::string optionDigits(std::initializer_list<int> set) {
  std::string d = "000000000100000000000000000211";
  d[10] = '1';
  d[12] = '1';
  for (int p : set) d[static_cast<std::size_t>(p - 1)] = '1';
  return d;
}

nlohmann::json machineFile(const std::string& chip, nlohmann::json user = nlohmann::json::object()) {
  nlohmann::json file = {
      {"drives",
       {{{"letter", "D"},
         {"firmware", {{"vendor", "VEXO"}, {"product", "DVD+-RW QX-3N4TR"}, {"revision", "KQ26"}, {"size", kFlashSize}}}}}},
      {"ide",
       {{"chipset", "sis"},
        {"positions",
         {{{"channel", "secondary"}, {"position", "master"}, {"drive", 0}, {"chip", chip}},
          {{"channel", "secondary"}, {"position", "slave"}, {"disk", {{"model", "SIMDISK"}}}}}}}}};
  if (!user.empty()) file["user"] = user;
  return file;
}

class PortUpdate : public test::ProgramRun {
 protected:
  void usePackage(const std::string& digits) {
    pack::PackageDescription d;
    d.tag = "scenario";
    d.title = "Update";
    d.model = "VEXO DVD+-RW QX-3N4TR";
    d.edition = 0;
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
  std::vector<std::uint8_t> newImage_;
};

TEST_F(PortUpdate, Option11FlashesTheParallelChipAndTheDriveReportsTheNewRevision) {
  for (const char* chip : {"SST39SF512", "W29EE512"}) {
    SCOPED_TRACE(chip);
    usePackage(optionDigits({}));
    platform::trace::clearCaptured();
    EXPECT_EQ(runProgram(machineFile(chip), "", true), 0);
    EXPECT_EQ(boxes(), std::vector<std::string>{kSuccess});
    EXPECT_EQ(machine_->drives[0]->flash(), newImage_);
    EXPECT_EQ(machine_->drives[0]->identity()->identity.revision, "KQ27");
    ASSERT_EQ(main_->cboDrives.items.size(), 1u);
    EXPECT_NE(main_->cboDrives.items[0].find("KQ27"), std::string::npos) << main_->cboDrives.items[0];
    EXPECT_EQ(main_->cboDrives.items[0].substr(0, 7), " 1-0-0-");  // the secondary channel's master
    EXPECT_EQ(main_->pbar.max, 100);
    EXPECT_EQ(main_->mtkDriver->resultCode, 0);
    // The driver file was installed and the service made.
    EXPECT_EQ(machine_->services["MTK"]["running"], true);
    TearDown();
    SetUp();
  }
}

TEST_F(PortUpdate, AnUnknownChipFailsTheUpdateAndLeavesTheDrive) {
  usePackage(optionDigits({}));
  runProgram(machineFile("XK28F512"), "", true);
  EXPECT_EQ(boxes(), std::vector<std::string>{"Error: Unable to flash firmware. Please contact with your vendor !"});
  EXPECT_EQ(main_->mtkDriver->resultCode, 13);
  EXPECT_EQ(machine_->drives[0]->identity()->identity.revision, "KQ26");
}

// Without rights the port driver cannot be opened: with option 22 the rights
// check lets the program on, the engine lists no drive and the program ends
// with the no-match message.
TEST_F(PortUpdate, ADriverThatCannotBeOpenedListsNoDrive) {
  usePackage(optionDigits({22}));
  runProgram(machineFile("SST39SF512", {{"administrator", false}}), "", false);
  EXPECT_TRUE(main_->stopped());
  EXPECT_FALSE(main_->mtkDriver->opened());
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].substr(0, 7), "Error: ");
  EXPECT_EQ(machine_->drives[0]->identity()->identity.revision, "KQ26");
}

}  // namespace
}  // namespace zeffra
