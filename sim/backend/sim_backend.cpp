/*
 * Adapts a sim::Machine to the platform Backend seams. Each small Sim* class keeps a reference to
 * the one machine and answers its interface by reading or changing that machine's fields.
 * SimBackend builds one of each at construction in a heap-held Seams bundle and hands out
 * references to them, so every accessor returns the same object for the backend's lifetime. The
 * machine is borrowed and must outlive the backend. commit writes the machine back through save
 * and turns a thrown exception into an error string.
 */
#include "sim/backend/sim_backend.h"

#include "sim/backend/sim_ports.h"
#include "sim/backend/sim_scsi.h"

namespace zeffra::sim {
using namespace platform;
namespace {

// The machine keeps every registry key under one flat string, prefixed by its root: LocalMachine
// with "SOFTWARE\\X" gives "HKLM\\SOFTWARE\\X", and any other root gives "HKCU\\SOFTWARE\\X".
std::string rootedKey(RegistryRoot root, const std::string& path) {
  return std::string(root == RegistryRoot::LocalMachine ? "HKLM\\" : "HKCU\\") + path;
}

class SimFacts final : public SystemFacts {
 public:
  explicit SimFacts(sim::Machine& m) : m_(m) {}

  // Returns nothing when the machine has no version call, or when extended data is asked for and
  // the extended call is missing. The plain form zeroes service pack, suite mask and product type,
  // so only the extended query reports them.
  std::optional<VersionInfo> version(bool extended) override {
    const auto& w = m_.windows;
    if (!w.versionCall || (extended && !w.extendedVersionCall)) return std::nullopt;
    VersionInfo v = w.version;
    if (!extended) {
      v.servicePackMajor = v.servicePackMinor = v.suiteMask = 0;
      v.productType = 0;
    }
    return v;
  }
  // Unlike processorArchitecture below, this reports the machine's real architecture even under
  // WOW64.
  std::optional<std::uint16_t> nativeProcessorArchitecture() override {
    if (!m_.windows.nativeSystemInfoCall) return std::nullopt;
    return m_.windows.processorArchitecture;
  }
  std::uint16_t processorArchitecture() override {
    // A 32-bit process under WOW64 sees an x86 processor through the plain query.
    return m_.windows.wow64 ? kProcessorArchitectureIntel : m_.windows.processorArchitecture;
  }
  std::optional<bool> isWow64Process() override {
    if (!m_.windows.wow64Call) return std::nullopt;
    return m_.windows.wow64;
  }
  // Only the server R2 index has a machine value; every other index reads 0.
  int systemMetric(int index) override { return index == kSmServerR2 ? m_.windows.serverR2Metric : 0; }
  bool securityFunctionsAvailable() override { return m_.user.securityFunctions; }
  std::optional<std::vector<TokenGroup>> tokenGroups() override {
    if (!m_.user.tokenOpens) return std::nullopt;
    return m_.user.groups;
  }
  std::optional<PowerStatus> powerStatus() override {
    // The counter grows on every call, failed ones included. With failAfter 2, calls 0 and 1
    // answer and every call from n = 2 on fails.
    const auto n = m_.power.queries++;
    if (!m_.power.queryWorks || (m_.power.failAfter && n >= *m_.power.failAfter)) return std::nullopt;
    return m_.power.status;
  }
  std::string programPath() override { return m_.programPath; }
  std::string userLocale() override { return m_.windows.userLocale; }

 private:
  sim::Machine& m_;
};

class SimRegistry final : public Registry {
 public:
  explicit SimRegistry(sim::Machine& m) : m_(m) {}
  bool keyExists(RegistryRoot root, const std::string& path) override {
    return m_.registry.keyExists(rootedKey(root, path));
  }
  // The machine's createKey reports no result, so this always answers true.
  bool createKey(RegistryRoot root, const std::string& path) override {
    m_.registry.createKey(rootedKey(root, path));
    return true;
  }
  std::optional<RegistryValue> readValue(RegistryRoot root, const std::string& path, const std::string& name) override {
    return m_.registry.read(rootedKey(root, path), name);
  }
  bool writeValue(RegistryRoot root, const std::string& path, const std::string& name,
                  const RegistryValue& value) override {
    // Success is the machine's to decide; the test below expects a write into a key that does not
    // exist yet to fail.
    return m_.registry.write(rootedKey(root, path), name, value);
  }

 private:
  sim::Machine& m_;
};

class SimFiles final : public Files {
 public:
  explicit SimFiles(sim::Machine& m) : m_(m) {}
  std::string systemDirectory() override { return m_.directories.system; }
  std::string windowsDirectory() override { return m_.directories.windows; }
  std::string tempDirectory() override { return m_.directories.temp; }
  bool writeFile(const std::string& path, std::span<const std::uint8_t> bytes) override {
    return m_.files.write(path, {bytes.begin(), bytes.end()});
  }
  std::optional<std::vector<std::uint8_t>> readFile(const std::string& path) override { return m_.files.read(path); }
  bool deleteFile(const std::string& path) override { return m_.files.remove(path); }
  bool fileExists(const std::string& path) override { return m_.files.exists(path); }
  bool setReadOnly(const std::string& path, bool readOnly) override { return m_.files.setReadOnlyFile(path, readOnly); }

 private:
  sim::Machine& m_;
};

class SimSession final : public Session {
 public:
  explicit SimSession(sim::Machine& m) : m_(m) {}
  // Granted only when the user's token opens and the machine grants the shutdown privilege.
  bool enableShutdownPrivilege() override { return m_.user.tokenOpens && m_.user.shutdownPrivilege; }
  bool exitWindows(std::uint32_t flags) override {
    // The request is recorded with its flags and whether it was accepted, so tests can see refused
    // requests too.
    m_.recordSessionRequest({flags, m_.sessionAcceptsExit});
    return m_.sessionAcceptsExit;
  }

 private:
  sim::Machine& m_;
};

class SimPower final : public PowerEvents {
 public:
  explicit SimPower(sim::Machine& m) : m_(m) {}
  void setSuspendQueryHandler(SuspendQuery handler) override { m_.setSuspendQueryHandler(std::move(handler)); }
  void holdSleep(bool hold) override { m_.holdSleep(hold); }

 private:
  sim::Machine& m_;
};

class SimShell final : public Shell {
 public:
  explicit SimShell(sim::Machine& m) : m_(m) {}
  bool open(const std::string& file, const std::string& parameters, bool hidden) override {
    return m_.shellOpen(file, parameters, hidden);
  }

 private:
  sim::Machine& m_;
};

}  // namespace

// One instance of every seam, all built over the same machine. It is defined here so the header
// never needs the Sim* classes, which live in this file's anonymous namespace.
struct SimBackend::Seams {
  explicit Seams(sim::Machine& m)
      : facts(m), registry(m), files(m), session(m), scsi(m), aspi(m), power(m), shell(m), ports(m), services(m),
        devices(m) {}
  SimFacts facts;
  SimRegistry registry;
  SimFiles files;
  SimSession session;
  SimScsi scsi;
  SimAspi aspi;
  SimPower power;
  SimShell shell;
  SimPorts ports;
  SimServices services;
  SimDevices devices;
};

SimBackend::SimBackend(sim::Machine& machine) : machine_(machine), seams_(std::make_unique<Seams>(machine)) {}
// Defined here, where Seams is a complete type, as std::unique_ptr<Seams> needs for its deleter.
SimBackend::~SimBackend() = default;

SystemFacts& SimBackend::facts() { return seams_->facts; }
Registry& SimBackend::registry() { return seams_->registry; }
Files& SimBackend::files() { return seams_->files; }
Session& SimBackend::session() { return seams_->session; }
ScsiPassThrough& SimBackend::scsi() { return seams_->scsi; }
AspiLayer& SimBackend::aspi() { return seams_->aspi; }
PowerEvents& SimBackend::power() { return seams_->power; }
Shell& SimBackend::shell() { return seams_->shell; }
PortIo& SimBackend::ports() { return seams_->ports; }
ServiceManager& SimBackend::services() { return seams_->services; }
DeviceManager& SimBackend::devices() { return seams_->devices; }
// Returns a copy of the records, taken under the device manager's own mutex.
std::vector<std::pair<std::string, DeviceChange>> SimBackend::deviceChanges() const { return seams_->devices.changes(); }

// Any std::exception from save becomes the error text and a false result. Nothing else is written.
bool SimBackend::commit(std::string& error) {
  try {
    machine_.save();
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace zeffra::sim
