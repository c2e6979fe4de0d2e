// The serial engine end to end through the main window: a package with
// option 20, a drive whose firmware sits in an SPI chip behind its
// controller's serial flash access, the program started headless, Update
// clicked and the run to its end. The chip then holds the image, the drive
// reports the new revision from it, and the window lists the drive anew in
// the port form.
#include "app/main_window.h"
#include "app/program_run_fixture.h"

#include "sim/firmware_image.h"
#include "tools/packer.h"

#include <gtest/gtest.h>

namespace zeffra {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kImage = 32 << 10;

Bytes firmware(const std::string& revision) {
  sim::FirmwareDescription d;
  d.identity.product = "DVD-RW SX-16    ";
  d.identity.revision = revision;
  d.size = kImage;
  d.seed = 5;
  return sim::makeFirmwareImage(d);
}

class SerialUpdate : public test::ProgramRun {
 protected:
  void usePackage(const Bytes& image) {
    pack::PackageDescription d;
    d.tag = "serial";
    d.title = "Update";
    d.model = "VEXO DVD-RW SX-16";
    d.edition = 0;
    // Image count 1, close interval 2 s, enciphered images, register check
    // skipped; 13 keeps the window after the success box, 20 the serial engine.
    std::string digits = "000000000100000000000000000211";
    digits[12] = '1';
    digits[19] = '1';
    d.options = digits;
    d.scrambleSeed = 7;
    pack::SlotDescription slot;
    slot.image = image;
    slot.start = 0;
    slot.newRevision = "SB02";
    slot.kindTenth = 'B';
    slot.rows = {{"SA!!", "SA~~", "VEXO    ", "DVD-RW SX-16    ", ""}};
    d.slots = {slot};
    auto package = PackageDescriptor::over(bytes_);
    pack::fillPackage(*package, d);
  }
};

TEST_F(SerialUpdate, APackageWithOption20FlashesTheDrivesSpiChip) {
  const Bytes image = firmware("SB02");
  usePackage(image);
  const nlohmann::json machine = {
      {"drives",
       {{{"letter", "D"},
         {"firmware", {{"vendor", "VEXO"}, {"product", "DVD-RW SX-16"}, {"revision", "SA01"}, {"size", kImage}}}}}},
      {"ide",
       {{"positions",
         {{{"channel", "primary"}, {"position", "master"}, {"drive", 0}, {"flashAccess", "serial"}, {"family", 0x73},
           {"spiChip", "SST25LF020A"}}}}}}};
  EXPECT_EQ(runProgram(machine, "Information=OK;Error=OK", true), 0);
  EXPECT_EQ(boxes(), std::vector<std::string>{"Information: Firmware has been updated successfully !"});
  EXPECT_TRUE(machine_->drives.at(0)->flash() == image);
  EXPECT_EQ(machine_->drives.at(0)->identity()->identity.revision, "SB02");
  ASSERT_EQ(main_->cboDrives.items.size(), 1u);
  EXPECT_EQ(main_->cboDrives.items[0], "[01F0/A0] VEXO    DVD-RW SX-16    SB02");
}

}  // namespace
}  // namespace zeffra
