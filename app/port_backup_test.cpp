// Backups with the port-level engines through the whole program: with
// ZEFFRA_BACKUP the update keeps the drive's flash before the first flash
// step, and that backup flashes back through the command line (the drive
// reports its old revision, its flash byte for byte as before); a backup
// that cannot be made stops the job before anything is written; a backup
// changed since it was made is refused before anything is sent.
#include "app/main_window.h"
#include "app/program_run_fixture.h"

#include "flash/backup.h"
#include "sim/firmware_image.h"
#include "tools/packer.h"

#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace zeffra {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

constexpr const char* kSuccess = "Information: Firmware has been updated successfully !";
constexpr const char* kFailure = "Error: Unable to flash firmware. Please contact with your vendor !";

enum class Engine { KernelDriver, Serial };

struct EngineCase {
  const char* name;
  Engine engine;
  const char* chip;
  std::size_t size;  // the chip's, which the firmware fills
};

const EngineCase kEngines[] = {
    {"kernel driver", Engine::KernelDriver, "SST39SF010", 128 << 10},
    {"serial engine", Engine::Serial, "SST25LF020A", 256 << 10},
};

Bytes firmware(const EngineCase& c, const std::string& revision, std::uint64_t seed) {
  sim::FirmwareDescription d;
  d.identity.vendor = "VEXO    ";
  d.identity.product = "DVD-RW QX-P128  ";
  d.identity.revision = revision;
  d.size = c.size;
  d.seed = seed;
  return sim::makeFirmwareImage(d);
}

json machineFor(const EngineCase& c) {
  json drive = {{"letter", "D"},
                {"firmware", {{"vendor", "VEXO"}, {"product", "DVD-RW QX-P128"}, {"revision", "KQ26"}, {"size", c.size}}}};
  json position = c.engine == Engine::KernelDriver
                      ? json{{"channel", "secondary"}, {"position", "master"}, {"drive", 0}, {"chip", c.chip}}
                      : json{{"channel", "primary"}, {"position", "master"}, {"drive", 0}, {"flashAccess", "serial"},
                             {"family", 0x73}, {"spiChip", c.chip}};
  return {{"drives", {drive}}, {"ide", {{"positions", {position}}}}};
}

// ZEFFRA_BACKUP for one run.
class ScopedBackupVariable {
 public:
  explicit ScopedBackupVariable(const std::string& folder) { setenv(kBackupFolderVariable, folder.c_str(), 1); }
  ~ScopedBackupVariable() { unsetenv(kBackupFolderVariable); }
};

class PortBackupRun : public test::ProgramRun {
 protected:
  void SetUp() override {
    ProgramRun::SetUp();
    // One folder per process: ctest runs the tests of this file side by side.
    folder_ = fs::temp_directory_path() / ("zeffra-port-backup-run-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    ProgramRun::TearDown();
    fs::remove_all(folder_);
  }

  // A package of the engine that takes the drive to KQ27: option 11 (the
  // kernel-driver engine) or 20 (the serial engine), 13 the success box.
  void usePackage(const EngineCase& c) {
    pack::PackageDescription d;
    d.tag = "port-backup";
    d.title = "Update";
    d.model = "VEXO DVD-RW QX-P128";
    d.edition = 0;
    std::string digits = "000000000100000000000000000211";
    digits[12] = '1';
    digits[c.engine == Engine::KernelDriver ? 10 : 19] = '1';
    d.options = digits;
    d.scrambleSeed = 7;
    pack::SlotDescription slot;
    newImage_ = firmware(c, "KQ27", 99);
    slot.image = newImage_;
    slot.start = 0;
    slot.newRevision = "KQ27";
    slot.rows = {{"KQ!!", "KQ~~", "VEXO    ", "DVD-RW QX-P128  ", ""}};
    d.slots = {slot};
    auto package = PackageDescriptor::over(bytes_);
    pack::fillPackage(*package, d);
  }

  Bytes flash() const { return machine_->drives.at(0)->flash(); }
  std::string revision() const { return machine_->drives.at(0)->identity()->identity.revision; }

  // Trace lines in order: the backup's and the first write of the flash.
  static std::ptrdiff_t firstLine(const std::function<bool(const json&)>& fits) {
    const auto& lines = platform::trace::captured();
    const auto at = std::find_if(lines.begin(), lines.end(), fits);
    return at == lines.end() ? -1 : at - lines.begin();
  }
  static bool isBackupLine(const json& l) { return l.value("step", "") == "backupBeforeFlash"; }
  // "Updating ..." comes before the first page or block is written.
  static bool isFirstWrite(const json& l) {
    return (l.value("type", "") == "serial" && l.value("status", "") == "Updating ...") ||
           (l.value("type", "") == "kernelDriver" && l.value("step", "") == "status" && l.value("text", "") == "Updating ...");
  }
  // Any request to the drive's registers of a port-level engine.
  static bool reachedThePorts(const json& l) {
    const auto type = l.value("type", "");
    return type == "serial" || type == "kernelDriver" || type == "ports";
  }

  fs::path folder_;
  Bytes newImage_;
};

// Update with ZEFFRA_BACKUP: the backup holds the old flash and was made
// before the first write; the update goes on to KQ27. The backup then goes
// back through the command line: the drive holds its old flash byte for
// byte and reports KQ26. A copy of the backup changed since is refused
// before any port is touched.
TEST_F(PortBackupRun, TheBackupBeforeAnUpdateFlashesBackToTheOldRevision) {
  for (const auto& c : kEngines) {
    SCOPED_TRACE(c.name);
    usePackage(c);
    platform::trace::clearCaptured();
    auto machine = sim::Machine::fromJson(machineFor(c));
    const Bytes old = machine->drives.at(0)->flash();
    {
      ScopedBackupVariable variable((folder_ / "kept").string());
      EXPECT_EQ(runOn(std::move(machine), "", true), 0);
    }
    EXPECT_EQ(boxes(), std::vector<std::string>{kSuccess});
    EXPECT_EQ(flash(), newImage_);
    EXPECT_EQ(revision(), "KQ27");
    const auto backupAt = firstLine(isBackupLine);
    ASSERT_GE(backupAt, 0);
    EXPECT_EQ(platform::trace::captured()[static_cast<std::size_t>(backupAt)]["result"], "ok");
    EXPECT_LT(backupAt, firstLine(isFirstWrite));
    const std::string backup = platform::trace::captured()[static_cast<std::size_t>(backupAt)]["file"];
    EXPECT_EQ(fs::path(backup).parent_path(), folder_ / "kept");
    std::ifstream image(backup, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(image), std::istreambuf_iterator<char>()), old);
    std::ifstream sideIn(backup + ".json");
    EXPECT_EQ(json::parse(sideIn)["revision"], "KQ26");

    // A changed copy: refused before the engine reaches a port.
    const std::string changed = (folder_ / "changed.bin").string();
    fs::copy_file(backup, changed, fs::copy_options::overwrite_existing);
    fs::copy_file(backup + ".json", changed + ".json", fs::copy_options::overwrite_existing);
    {
      std::fstream f(changed, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(0x1234);
      f.put('\x5A');
    }
    app_.reset();  // the last run's engine goes (and gives the channels back) first
    platform::trace::clearCaptured();
    runOn(std::move(machine_), "Warning=Yes;Information=OK;Error=OK", true, {changed});
    EXPECT_TRUE(main_->stopped());
    EXPECT_EQ(firstLine(reachedThePorts), -1);
    EXPECT_EQ(flash(), newImage_);

    app_.reset();
    platform::trace::clearCaptured();
    EXPECT_EQ(runOn(std::move(machine_), "Warning=Yes;Information=OK;Error=OK", true, {backup}), 0);
    EXPECT_EQ(flash(), old);
    EXPECT_EQ(revision(), "KQ26");
    EXPECT_EQ(boxes().back(), kSuccess);
    TearDown();
    SetUp();
  }
}

// A backup that cannot be made (its folder cannot be created; the drive's
// chip is of a size the updater could not flash back): the job writes
// nothing, the run reports a flash failure, and the trace says why.
TEST_F(PortBackupRun, NoBackupNoFlash) {
  struct Case {
    EngineCase engine;
    bool folderBlocked;
    const char* reason;
  };
  const Case cases[] = {
      {kEngines[0], true, "no backup, so no flash: cannot create the backup folder"},
      {kEngines[1], true, "no backup, so no flash: cannot create the backup folder"},
      {{"kernel driver, 64 KiB chip", Engine::KernelDriver, "SST39SF512", 64 << 10}, false,
       "no backup, so no flash: the drive's flash chip holds 65536 bytes, not a size the updater can flash back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine.name);
    usePackage(c.engine);
    platform::trace::clearCaptured();
    {
      std::ofstream file(folder_ / "a-file");
      file << "not a folder";
    }
    auto machine = sim::Machine::fromJson(machineFor(c.engine));
    const Bytes old = machine->drives.at(0)->flash();
    {
      ScopedBackupVariable variable((c.folderBlocked ? folder_ / "a-file" / "backups" : folder_ / "kept").string());
      runOn(std::move(machine), "Error=OK", true);
    }
    EXPECT_EQ(boxes(), std::vector<std::string>{kFailure});
    EXPECT_EQ(flash(), old);
    EXPECT_EQ(revision(), "KQ26");
    EXPECT_EQ(firstLine(isFirstWrite), -1);
    const auto backupAt = firstLine(isBackupLine);
    ASSERT_GE(backupAt, 0);
    const json line = platform::trace::captured()[static_cast<std::size_t>(backupAt)];
    EXPECT_EQ(line["result"], "failed");
    EXPECT_NE(line.value("reason", "").find(c.reason), std::string::npos) << line.dump();
    if (c.engine.engine == Engine::KernelDriver) {
      EXPECT_NE(main_->mtkDriver->resultCode, 0);
    }
    // Nothing of a backup is left.
    if (!c.folderBlocked) {
      EXPECT_TRUE(fs::is_empty(folder_ / "kept"));
    }
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace zeffra
