// Backups of drives of the port-level engines on simulated machines: a
// parallel chip read through the port driver's sector reads, an SPI chip
// read through the controller's transfer buffer; reads that fail half way
// or disagree (no file left behind); a chip the updater could not flash
// back.
#include "flash/backup_port.h"

#include "drive/test_machine.h"

#include "platform/platform.h"
#include "platform/trace.h"
#include "port/mtk_driver.h"
#include "port/port_driver.h"
#include "port/serial_driver.h"
#include "sim/backend/sim_backend.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace zeffra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t k64k = 64 << 10;
constexpr std::size_t k128k = 128 << 10;
constexpr std::size_t k256k = 256 << 10;

enum class Engine { KernelDriver, Serial };

// A drive on the secondary channel's master position (kernel-driver engine,
// parallel chip) or on the primary's master (serial engine, SPI chip); its
// firmware fills the chip.
json machineWith(Engine engine, const std::string& chip, std::size_t size, json windows = nullptr) {
  json drive = {{"letter", "D"},
                {"firmware", {{"vendor", "VEXO"}, {"product", "DVD-RW QX-P128"}, {"revision", "KQ26"}, {"size", size}}}};
  json position = engine == Engine::KernelDriver
                      ? json{{"channel", "secondary"}, {"position", "master"}, {"drive", 0}, {"chip", chip}}
                      : json{{"channel", "primary"}, {"position", "master"}, {"drive", 0}, {"flashAccess", "serial"},
                             {"family", 0x73}, {"spiChip", chip}};
  json file = {{"drives", {drive}}, {"ide", {{"positions", {position}}}}};
  if (!windows.is_null()) file["windows"] = windows;
  return file;
}

// The port driver with a fault: from the `failFrom`-th sector read on every
// one fails, or the `garble`-th comes back with one byte changed.
class FaultySectorReads final : public MtkDeviceIo {
 public:
  FaultySectorReads(std::unique_ptr<MtkDeviceIo> inner, std::optional<int> failFrom, std::optional<int> garble)
      : inner_(std::move(inner)), failFrom_(failFrom), garble_(garble) {}
  bool deviceControl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                     std::uint32_t& returned, std::uint32_t& error) override {
    if (code != *requestCode(MtkRequest::ReadOneSector).nt) return inner_->deviceControl(code, in, out, returned, error);
    ++reads_;
    if (failFrom_ && reads_ >= *failFrom_) {
      std::fill(out.begin(), out.end(), 0);  // status 0
      return true;
    }
    const bool ok = inner_->deviceControl(code, in, out, returned, error);
    if (garble_ && reads_ == *garble_) {
      std::uint8_t* destination = nullptr;
      std::memcpy(&destination, in.data() + kSectorReadDestinationAt, sizeof destination);
      destination[17] ^= 0x10;
    }
    return ok;
  }

 private:
  std::unique_ptr<MtkDeviceIo> inner_;
  std::optional<int> failFrom_;
  std::optional<int> garble_;
  int reads_ = 0;
};

// The machine's ports with a fault on the serial engine's path: after
// `stallAfter` reads of the data register the channel stays busy, or the
// `garble`-th read of it comes back with a bit changed.
class FaultyPorts final : public platform::PortIo {
 public:
  explicit FaultyPorts(platform::PortIo& inner) : inner_(inner) {}
  bool open(std::string& error) override { return inner_.open(error); }
  std::uint32_t read(std::uint16_t port, platform::PortWidth width) override {
    if (armed && port == 0x1F7 && stallAfter && dataReads_ >= *stallAfter) return 0x80;
    auto value = inner_.read(port, width);
    if (armed && port == 0x1F3 && ++dataReads_ == garble) value ^= 0x01;
    return value;
  }
  void write(std::uint16_t port, std::uint32_t value, platform::PortWidth width) override {
    inner_.write(port, value, width);
  }
  bool armed = false;
  std::optional<long> stallAfter;
  std::optional<long> garble;

 private:
  platform::PortIo& inner_;
  long dataReads_ = 0;
};

enum class Fault { None, FailsHalfWay, Inconsistent };

class PortBackup : public ::testing::Test {
 protected:
  PortBackup() {
    folder_ = fs::temp_directory_path() /
              ("zeffra-port-backup-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
               "-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    platform::trace::captureInMemory(true);
    platform::trace::clearCaptured();
  }
  ~PortBackup() override {
    serial_.reset();
    kernel_.reset();
    installed_.reset();
    backend_.reset();
    fs::remove_all(folder_);
    platform::trace::captureInMemory(false);
    platform::trace::clearCaptured();
  }

  // Backs up the machine's one drive through the engine; the outcome.
  bool backUp(Engine engine, const json& machine, Fault fault, const std::string& path, std::string& error,
              std::vector<int>* percents = nullptr) {
    serial_.reset();
    kernel_.reset();
    installed_.reset();
    backend_.reset();
    machine_ = sim::Machine::fromJson(machine);
    backend_ = std::make_unique<sim::SimBackend>(*machine_);
    installed_ = std::make_unique<platform::ScopedBackend>(*backend_);
    BackupProgress progress;
    if (percents) progress = [percents](int percent, const std::string&) { percents->push_back(percent); };
    const std::size_t half = machine["drives"][0]["firmware"]["size"].get<std::size_t>() / 2;
    if (engine == Engine::KernelDriver) {
      kernel_ = std::make_unique<MtkDriver>();
      EXPECT_TRUE(kernel_->InstallAndOpen());
      // Sector reads count twice per 256 bytes.
      const int halfReads = static_cast<int>(half / kFlashSector * 2);
      kernel_->attach(std::make_unique<FaultySectorReads>(
          std::make_unique<PortDriver>(platform::ports(), kernel_->isNT ? DriverFamily::Nt : DriverFamily::Win9x),
          fault == Fault::FailsHalfWay ? std::optional<int>(halfReads + 1) : std::nullopt,
          fault == Fault::Inconsistent ? std::optional<int>(halfReads + 1) : std::nullopt));
      return backupPortDrive(*kernel_, 2, path, error, progress);
    }
    ports_ = std::make_unique<FaultyPorts>(platform::ports());
    serial_ = std::make_unique<TSerialDriver>();
    NtPortSeams seams{*ports_, platform::registry(), platform::files(), platform::services(), platform::facts()};
    EXPECT_TRUE(serial_->Prepare(std::make_unique<TNtPort>(seams), std::make_unique<TDevMgr>()));
    serial_->Scan(true);
    // Every byte of a page is one read of the data register, each page read
    // twice; the chip's identification reads a few before: the 300th read
    // from the middle falls in the second read of the middle page.
    ports_->armed = true;
    if (fault == Fault::FailsHalfWay) ports_->stallAfter = static_cast<long>(half * 2 + 300);
    if (fault == Fault::Inconsistent) ports_->garble = static_cast<long>(half * 2 + 300);
    return backupSerialDrive(*serial_, 0, path, error, progress);
  }

  Bytes flash() const { return machine_->drives.at(0)->flash(); }

  std::vector<std::string> filesLeft() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename().string());
    return out;
  }

  static Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path folder_;
  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<sim::SimBackend> backend_;
  std::unique_ptr<platform::ScopedBackend> installed_;
  std::unique_ptr<FaultyPorts> ports_;
  std::unique_ptr<MtkDriver> kernel_;
  std::unique_ptr<TSerialDriver> serial_;
};

// The whole chip, byte for byte, with a side file that says which engine
// read it, how, from which chip and where the drive sits.
TEST_F(PortBackup, SavesTheWholeChipThroughTheEnginesOwnFlashAccess) {
  struct Case {
    const char* name;
    Engine engine;
    const char* chip;
    std::size_t size;
    const char* readCommand;
    const char* chipName;
    json port;
    json address;
    json windows = nullptr;
  };
  const Case cases[] = {
      {"kernel driver, parallel chip", Engine::KernelDriver, "SST39SF010", k128k, "portDriverSectorRead",
       "SST(SST39SF010)", {{"channel", "secondary"}, {"base", "170h"}, {"position", "master"}},
       {{"adapter", 1}, {"pathId", 0}, {"target", 0}, {"lun", 0}}},
      // The 9x driver has no one-sector read: a byte per request there.
      {"kernel driver on 9x", Engine::KernelDriver, "SST39SF010", k128k, "portDriverByteRead", "SST(SST39SF010)",
       {{"channel", "secondary"}, {"base", "170h"}, {"position", "master"}},
       {{"adapter", 1}, {"pathId", 0}, {"target", 0}, {"lun", 0}}, testing::windows98()},
      {"serial engine, SPI chip", Engine::Serial, "SST25LF020A", k256k, "serialFastRead", "SST(25LF020A)",
       {{"channel", "primary"}, {"base", "1F0h"}, {"position", "master"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder_ / (std::string(c.chip) + ".bin");
    std::string error;
    std::vector<int> percents;
    ASSERT_TRUE(
        backUp(c.engine, machineWith(c.engine, c.chip, c.size, c.windows), Fault::None, path.string(), error, &percents))
        << error;
    const Bytes image = readFile(path);
    EXPECT_EQ(image.size(), c.size);
    EXPECT_EQ(image, flash());
    std::ifstream in(path.string() + ".json");
    const json side = json::parse(in);
    EXPECT_EQ(side["format"], "zeffra-flash-backup");
    EXPECT_EQ(side["engine"], c.engine == Engine::KernelDriver ? "kernelDriver" : "serial");
    EXPECT_EQ(side["readCommand"], c.readCommand);
    EXPECT_EQ(side["chip"], c.chipName);
    EXPECT_EQ(side["flashSize"], c.size);
    EXPECT_EQ(side["revision"], "KQ26");
    EXPECT_EQ(side["drive"]["product"], "DVD-RW QX-P128");
    EXPECT_EQ(side["drive"]["port"], c.port);
    if (c.address.is_null()) {
      EXPECT_FALSE(side["drive"].contains("address"));
    } else {
      EXPECT_EQ(side["drive"]["address"], c.address);
    }
    EXPECT_EQ(side["sha256"], sha256Hex(image));
    EXPECT_FALSE(checkBackupSideFile(image, side.dump()));
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    // Nothing was written to the chip.
    EXPECT_EQ(machine_->drives.at(0)->identity()->identity.revision, "KQ26");
    fs::remove(path);
    fs::remove(path.string() + ".json");
  }
}

// A read that fails half way, two reads of the same bytes that differ, a
// chip of a size the updater could not flash back: a clear error and no file
// left behind, not even a file of that name that was there before.
TEST_F(PortBackup, AFailedBackupLeavesNoFileBehind) {
  struct Case {
    const char* name;
    Engine engine;
    const char* chip;
    std::size_t size;
    Fault fault;
    const char* says;
  };
  const Case cases[] = {
      {"kernel driver, read fails half way", Engine::KernelDriver, "SST39SF010", k128k, Fault::FailsHalfWay,
       "the read of the 256 flash bytes at 010000h failed"},
      {"kernel driver, reads differ", Engine::KernelDriver, "SST39SF010", k128k, Fault::Inconsistent,
       "two reads of the 256 flash bytes at 010000h differ"},
      {"kernel driver, 64 KiB chip", Engine::KernelDriver, "SST39SF512", k64k, Fault::None,
       "holds 65536 bytes, not a size the updater can flash back"},
      {"serial engine, read fails half way", Engine::Serial, "SST25LF020A", k256k, Fault::FailsHalfWay,
       "the read of the 256 flash bytes at 020000h failed"},
      {"serial engine, reads differ", Engine::Serial, "SST25LF020A", k256k, Fault::Inconsistent,
       "two reads of the 256 flash bytes at 020000h differ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder_ / "old.bin";
    {
      std::ofstream earlier(path, std::ios::binary);
      earlier << "an earlier file";
    }
    std::string error;
    EXPECT_FALSE(backUp(c.engine, machineWith(c.engine, c.chip, c.size), c.fault, path.string(), error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    // The earlier file stays as it was; no partial files.
    EXPECT_EQ(filesLeft(), std::vector<std::string>{"old.bin"});
    EXPECT_EQ(readFile(path).size(), std::string("an earlier file").size());
    EXPECT_EQ(machine_->drives.at(0)->identity()->identity.revision, "KQ26");
    fs::remove(path);
  }
}

}  // namespace
}  // namespace zeffra
