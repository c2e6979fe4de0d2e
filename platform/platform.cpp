/*
 * Holds the current backend in one process-wide atomic pointer and forwards each free accessor to
 * it. backend() aborts with a message when nothing is installed. The optional seams default to
 * null implementations that answer as a machine lacking the facility would. ScopedBackend swaps a
 * backend in and restores the previous one when it is destroyed.
 */
#include "platform/platform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace zeffra::platform {
namespace {
// Not owned: install stores the caller's pointer, so the backend must outlive every accessor call
// made while it is installed.
std::atomic<Backend*> gBackend{nullptr};

// A machine without optical drives: no root is a CD-ROM and nothing opens.
class NoDrives final : public ScsiPassThrough {
 public:
  // An empty list rather than nullopt: the root list could be read and simply holds no drives.
  std::optional<std::vector<std::string>> driveRoots() override { return std::vector<std::string>{}; }
  DriveType driveType(const std::string&) override { return DriveType::NoRootDir; }
  OpenResult open(const std::string&) override { return {kInvalidDeviceHandle, kErrorFileNotFound}; }
  void close(DeviceHandle) override {}
  bool getAddress(DeviceHandle, ScsiAddress&, std::uint32_t& error) override {
    error = kErrorInvalidHandle;
    return false;
  }
  bool passThrough(DeviceHandle, PassThroughBlock&, std::uint32_t& error) override {
    error = kErrorInvalidHandle;
    return false;
  }
  bool queryStorageProperty(DeviceHandle, std::span<std::uint8_t, kStoragePropertyBufferSize>,
                            std::uint32_t& error) override {
    error = kErrorInvalidHandle;
    return false;
  }
};

// A machine without WNASPI32.
class NoAspi final : public AspiLayer {
 public:
  LoadResult load() override { return LoadResult::LibraryMissing; }
  void unload() override {}
  // Status sits in bits 8-15, so the shift gives 0xE300, with a host-adapter count of 0 in the low
  // byte.
  std::uint32_t getSupportInfo() override { return std::uint32_t{kSsNoAspi} << 8; }
  std::uint32_t sendCommand(SrbHeader& srb) override {
    // The status goes into the block as well as the return value, so callers that read SRB_Status
    // see the same answer.
    srb.SRB_Status = kSsNoAspi;
    return kSsNoAspi;
  }
  AspiEvent createEvent() override { return kNoEvent; }
  bool waitForEvent(AspiEvent, std::uint32_t) override { return false; }
  void closeEvent(AspiEvent) override {}
};
// A machine that never asks before it suspends.
class NoPowerEvents final : public PowerEvents {
 public:
  void setSuspendQueryHandler(SuspendQuery) override {}
  void holdSleep(bool) override {}
};
// A machine whose shell finds no program.
class NoShell final : public Shell {
 public:
  bool open(const std::string&, const std::string&, bool) override { return false; }
};
// A machine that grants no port access.
class NoPorts final : public PortIo {
 public:
  bool open(std::string& error) override {
    error = "this machine gives no access to I/O ports";
    return false;
  }
  bool canEverOpen() const override { return false; }
  // All ones, as PortIo promises for a read before a granted open().
  std::uint32_t read(std::uint16_t, PortWidth) override { return 0xFFFFFFFF; }
  void write(std::uint16_t, std::uint32_t, PortWidth) override {}
};
// A machine without a service control manager.
class NoServices final : public ServiceManager {
 public:
  bool available() override { return false; }
  bool create(const ServiceConfig&) override { return false; }
  bool exists(const std::string&) override { return false; }
  bool stop(const std::string&) override { return false; }
  bool remove(const std::string&) override { return false; }
  bool start(const std::string&) override { return false; }
};
// A machine whose device manager lists no CD-ROM device.
class NoDevices final : public DeviceManager {
 public:
  // nullopt rather than an empty list, so callers take the path for a device set that cannot be
  // built.
  std::optional<std::vector<std::string>> cdromDevices() override { return std::nullopt; }
  bool change(const std::string&, DeviceChange) override { return false; }
};
}  // namespace

PortIo& Backend::ports() {
  // A function-local static, built on first use and shared by every backend that does not override
  // ports(); the other defaults below work the same way.
  static NoPorts none;
  return none;
}

ServiceManager& Backend::services() {
  static NoServices none;
  return none;
}

DeviceManager& Backend::devices() {
  static NoDevices none;
  return none;
}

Shell& Backend::shell() {
  static NoShell none;
  return none;
}

PowerEvents& Backend::power() {
  static NoPowerEvents none;
  return none;
}

ScsiPassThrough& Backend::scsi() {
  static NoDrives none;
  return none;
}

AspiLayer& Backend::aspi() {
  static NoAspi none;
  return none;
}

void install(Backend* backend) { gBackend.store(backend); }
bool installed() { return gBackend.load() != nullptr; }

Backend& backend() {
  Backend* b = gBackend.load();
  // Every seam call passes through here, so a missing install is caught on first use rather than
  // as a null dereference.
  if (!b) {
    std::fputs("zeffra: no platform backend installed\n", stderr);
    std::abort();
  }
  return *b;
}

Clock& clock() { return backend().clock(); }
SystemFacts& facts() { return backend().facts(); }
Registry& registry() { return backend().registry(); }
Files& files() { return backend().files(); }
Session& session() { return backend().session(); }
ScsiPassThrough& scsi() { return backend().scsi(); }
AspiLayer& aspi() { return backend().aspi(); }
PowerEvents& power() { return backend().power(); }
Shell& shell() { return backend().shell(); }
PortIo& ports() { return backend().ports(); }
ServiceManager& services() { return backend().services(); }
DeviceManager& devices() { return backend().devices(); }

// exchange installs the new backend and returns the old one in one step. The destructor stores it
// back unconditionally, so ScopedBackends must end in reverse order of creation, and an install()
// made meanwhile is overwritten.
ScopedBackend::ScopedBackend(Backend& backend) : previous_(gBackend.exchange(&backend)) {}
ScopedBackend::~ScopedBackend() { gBackend.store(previous_); }

}  // namespace zeffra::platform
