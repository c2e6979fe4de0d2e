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

#include <algorithm>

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

  // The start-up's windows and the engine's port kit and scan steps, in the
  // order they happened, from the first window of the run on: "shown Please
  // wait...", "port kit ready", ... (the previous run's window going away
  // comes before).
  std::vector<std::string> startupSteps() const {
    std::vector<std::string> out;
    for (const auto& line : platform::trace::captured()) {
      const auto type = line.value("type", "");
      if (type == "window" && line.value("event", "") == "shown") {
        out.push_back("shown " + line.value("caption", ""));
      } else if (out.empty()) {
        continue;
      } else if (type == "window" && line.value("event", "") == "hidden") {
        out.push_back(line.value("event", "") + " " + line.value("caption", ""));
      } else if (type == "serial" && line.value("step", "") == "port kit") {
        out.push_back("port kit " + line.value("result", ""));
      } else if (type == "serial" && line.value("step", "") == "scan") {
        out.push_back("scan " + line.value("identity", ""));
      }
    }
    return out;
  }
};

nlohmann::json serialMachine() {
  return {{"drives",
           {{{"letter", "D"},
             {"firmware", {{"vendor", "VEXO"}, {"product", "DVD-RW SX-16"}, {"revision", "SA01"}, {"size", kImage}}}}}},
          {"ide",
           {{"positions",
             {{{"channel", "primary"}, {"position", "master"}, {"drive", 0}, {"flashAccess", "serial"}, {"family", 0x73},
               {"spiChip", "SST25LF020A"}}}}}}};
}

// The wait window is up, painted, while the port kit is prepared and the
// channels are scanned, and goes before anything else is shown: both when
// the scan finds the drive and when the kit cannot be made ready (its
// library cannot be written to a read-only system folder), where the
// start-up goes on to the no-drive dialog.
TEST_F(SerialUpdate, TheWaitWindowStandsWhileThePortsAreScanned) {
  usePackage(firmware("SB02"));
  struct Case {
    const char* name;
    bool kitWritable;
  };
  for (const Case c : {Case{"kit ready", true}, Case{"kit not ready", false}}) {
    SCOPED_TRACE(c.name);
    platform::trace::clearCaptured();
    auto machine = serialMachine();
    if (!c.kitWritable) machine["disk"] = {{"readOnly", {"C:\\Windows\\System32"}}};
    runProgram(machine, "Information=OK;Error=OK;Warning=OK;Close=OK", false);
    const auto steps = startupSteps();
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps[0], "shown Please wait...");
    if (c.kitWritable) {
      EXPECT_EQ(steps[1], "port kit ready");
      ASSERT_GE(steps.size(), 4u);
      EXPECT_EQ(steps[2].rfind("scan ", 0), 0u) << steps[2];
      const auto hidden = std::find(steps.begin(), steps.end(), "hidden Please wait...");
      ASSERT_NE(hidden, steps.end());
      // Every probe of the scan ran while the window stood.
      EXPECT_EQ(std::find_if(hidden, steps.end(), [](const std::string& s) { return s.rfind("scan ", 0) == 0; }),
                steps.end());
      EXPECT_EQ(main_->cboDrives.items.size(), 1u);
    } else {
      EXPECT_EQ(steps[1].rfind("port kit the port kit's library ", 0), 0u) << steps[1];
      EXPECT_EQ(steps[2], "hidden Please wait...");
      EXPECT_TRUE(main_->cboDrives.items.empty());
    }
    EXPECT_FALSE(app_->findWindow("Please wait..."));
  }
}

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
