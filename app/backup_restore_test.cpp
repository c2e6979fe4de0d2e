// A backup made by zeffra-drives --backup, flashed back through the
// command line: the drive holds its old flash again, byte for byte, and
// reports its old revision; a backup changed since it was made is refused
// before anything is sent to a drive.
#include "app/main_window.h"
#include "app/program_run_fixture.h"

#include "flash/backup.h"
#include "sim/firmware_image.h"
#include "tools/packer.h"

#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace zeffra {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

constexpr std::size_t k256k = 256 << 10;

json driveWith(const std::string& revision, std::uint64_t seed) {
  return {{"letter", "D"},
          {"address", {{"port", 1}, {"path", 0}, {"target", 0}, {"lun", 0}}},
          {"firmware", {{"vendor", "VEXO"}, {"product", "DVD+-RW QX-3N4TR"}, {"revision", revision},
                        {"size", k256k}, {"seed", seed}}},
          {"vendorPage", {{"flags", 1}, {"encryption", 1}, {"key", "2B7E151628AED2A6ABF7158809CF4F3C"}}}};
}

class BackupRestore : public test::ProgramRun {
 protected:
  void SetUp() override {
    ProgramRun::SetUp();
    // One folder per process: ctest runs the tests of this file side by side.
    folder_ = fs::temp_directory_path() / ("zeffra-backup-restore-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // A package for this drive whose slot the firmware file replaces; option
    // 23 has the updater check the revision the drive reports afterwards.
    pack::PackageDescription d;
    d.tag = "restore";
    d.title = "Update";
    d.model = "VEXO DVD+-RW QX-3N4TR";
    d.options = "000000000100100000000010000211";
    d.scrambleSeed = 7;
    pack::SlotDescription slot;
    slot.image = Bytes(k256k, 0xFF);
    slot.newRevision = "KQ27";
    slot.rows = {{"KQ!!", "KQ~~", "VEXO    ", "DVD+-RW QX-3N4TR", ""}};
    d.slots = {slot};
    auto package = PackageDescriptor::over(bytes_);
    pack::fillPackage(*package, d);
  }
  void TearDown() override {
    ProgramRun::TearDown();
    fs::remove_all(folder_);
  }

  // The KQ26 drive backed up with the backup of zeffra-drives; its flash.
  Bytes backUpOldDrive(const std::string& path) {
    auto machine = sim::Machine::fromJson({{"drives", {driveWith("KQ26", 1)}}});
    sim::SimBackend backend(*machine);
    platform::ScopedBackend installed(backend);
    AtapiDevice device;
    EXPECT_TRUE(device.SelectDrive(0));
    std::string error;
    EXPECT_TRUE(backupDrive(device, path, error)) << error;
    platform::trace::clearCaptured();  // the program's run starts the trace
    return machine->drives.at(0)->flash();
  }

  Bytes flash() { return machine_->drives.at(0)->flash(); }

  static std::size_t scsiLines() {
    const auto& lines = platform::trace::captured();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [](const json& l) { return l.value("type", "") == "scsi"; }));
  }

  fs::path folder_;
};

TEST_F(BackupRestore, TheBackupFlashesBackAndTheDriveReportsItsOldRevision) {
  const std::string path = (folder_ / "kq26.bin").string();
  const Bytes old = backUpOldDrive(path);

  // The drive as the update left it: KQ27.
  const json machine = {{"drives", {driveWith("KQ27", 2)}}};
  EXPECT_EQ(runProgram(machine, "Warning=Yes;Information=OK;Error=OK", true, {path}), 0);
  EXPECT_EQ(flash(), old);
  EXPECT_EQ(std::string(main_->lblOldFW.caption), "KQ26");
  EXPECT_EQ(boxes().back(), "Information: Firmware has been updated successfully !");
}

TEST_F(BackupRestore, ABackupChangedSinceItWasMadeIsRefusedBeforeAnythingIsSent) {
  const std::string path = (folder_ / "kq26.bin").string();
  backUpOldDrive(path);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0x12345);
    f.put('\x5A');
  }

  const json machine = {{"drives", {driveWith("KQ27", 2)}}};
  const Bytes before = sim::Machine::fromJson(machine)->drives.at(0)->flash();
  runProgram(machine, "Warning=Yes;Information=OK;Error=OK", true, {path});
  EXPECT_TRUE(main_->stopped());
  EXPECT_EQ(scsiLines(), 0u);
  EXPECT_EQ(flash(), before);
  bool said = false;
  for (const auto& line : platform::trace::captured()) {
    if (line.dump().find("does not match") != std::string::npos) said = true;
  }
  EXPECT_TRUE(said) << "the refusal says why";
}

}  // namespace
}  // namespace zeffra
