#include "backends/linux/linux_backend.h"

#include "backends/linux/linux_ports.h"
#include "backends/linux/linux_scsi.h"

#include <sys/utsname.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace zeffra::backends {
using namespace platform;
namespace {

namespace fs = std::filesystem;

std::string readLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

class LinuxClock final : public Clock {
 public:
  std::chrono::nanoseconds now() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }
  void sleepFor(std::chrono::nanoseconds duration) override {
    if (duration.count() > 0) {
      std::this_thread::sleep_for(duration);
    } else {
      std::this_thread::yield();
    }
  }
  std::int64_t counterFrequency() override { return 1'000'000'000; }
  std::int64_t counterValue() override { return now().count() + 1; }
};

class LinuxFacts final : public SystemFacts {
 public:
  // Linux is reported as a member of the NT family (platform id 2) without
  // the extended version structure: the release code then falls back to the
  // product type in the registry, which Linux does not have, and comes out 0.
  std::optional<VersionInfo> version(bool extended) override {
    if (extended) return std::nullopt;
    VersionInfo v;
    v.platformId = 2;
    utsname u{};
    if (uname(&u) == 0) {
      v.majorVersion = static_cast<std::uint32_t>(std::atoi(u.release));
      const char* dot = std::strchr(u.release, '.');
      v.minorVersion = dot ? static_cast<std::uint32_t>(std::atoi(dot + 1)) : 0;
    }
    return v;
  }
  std::optional<std::uint16_t> nativeProcessorArchitecture() override { return processorArchitecture(); }
  std::uint16_t processorArchitecture() override {
#if defined(__x86_64__)
    return kProcessorArchitectureAmd64;
#else
    return kProcessorArchitectureIntel;
#endif
  }
  std::optional<bool> isWow64Process() override { return false; }
  int systemMetric(int) override { return 0; }
  bool securityFunctionsAvailable() override { return true; }
  // Root counts as a member of the Administrators group.
  std::optional<std::vector<TokenGroup>> tokenGroups() override {
    std::vector<TokenGroup> groups{{Sid{{0, 0, 0, 0, 0, 1}, {0}}, kSeGroupEnabled}};
    if (geteuid() == 0) groups.push_back({Sid{{0, 0, 0, 0, 0, 5}, {32, 544}}, kSeGroupEnabled});
    return groups;
  }
  std::optional<PowerStatus> powerStatus() override { return readPowerSupplies("/sys/class/power_supply"); }
  std::string userLocale() override {
    return windowsLocaleName(std::getenv("LC_ALL"), std::getenv("LC_COLLATE"), std::getenv("LANG"));
  }
  std::string programPath() override {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
  }
};

// Linux has no registry: every key is missing and nothing can be written.
class LinuxRegistry final : public Registry {
 public:
  bool keyExists(RegistryRoot, const std::string&) override { return false; }
  bool createKey(RegistryRoot, const std::string&) override { return false; }
  std::optional<RegistryValue> readValue(RegistryRoot, const std::string&, const std::string&) override {
    return std::nullopt;
  }
  bool writeValue(RegistryRoot, const std::string&, const std::string&, const RegistryValue&) override {
    return false;
  }
};

// The program's files go to one private temporary directory made with
// mkdtemp under $TMPDIR; the "system" and "windows" directories are folders
// inside it, so nothing outside it is ever written.
class LinuxFiles final : public Files {
 public:
  std::string systemDirectory() override { return folder("system"); }
  std::string windowsDirectory() override { return folder("windows"); }
  std::string tempDirectory() override { return base() + "/"; }
  bool writeFile(const std::string& path, std::span<const std::uint8_t> bytes) override {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The bytes may still sit in the stream's buffer: a full disk shows
    // only when they are flushed, at the close.
    out.close();
    return !out.fail();
  }
  std::optional<std::vector<std::uint8_t>> readFile(const std::string& path) override {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  bool deleteFile(const std::string& path) override {
    std::error_code ec;
    return fs::remove(path, ec);
  }
  bool fileExists(const std::string& path) override {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
  }

 private:
  std::string base() {
    std::lock_guard lock(mutex_);
    if (base_.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zeffra-XXXXXX";
      if (char* made = mkdtemp(pattern.data())) base_ = made;
    }
    return base_;
  }
  std::string folder(const char* name) {
    const std::string path = base() + "/" + name;
    std::error_code ec;
    fs::create_directories(path, ec);
    return path;
  }
  std::mutex mutex_;
  std::string base_;
};

// Restart and shut down through systemd's logind, via systemctl, run
// directly (no shell).
class LinuxSession final : public Session {
 public:
  bool enableShutdownPrivilege() override { return geteuid() == 0; }
  bool exitWindows(std::uint32_t flags) override {
    const char* verb = (flags & kEwxReboot) ? "reboot" : "poweroff";
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      execlp("systemctl", "systemctl", verb, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

// While an update runs, a block inhibitor on sleep and shutdown is held
// through systemd-inhibit (started directly, no shell); releasing it ends
// that child. Linux asks programs nothing before it suspends: the
// inhibitor is the veto.
class LinuxPower final : public PowerEvents {
 public:
  ~LinuxPower() override { holdSleep(false); }
  void setSuspendQueryHandler(SuspendQuery) override {}
  void holdSleep(bool hold) override {
    std::lock_guard lock(mutex_);
    if (hold && inhibitor_ <= 0) {
      const pid_t pid = fork();
      if (pid == 0) {
        execlp("systemd-inhibit", "systemd-inhibit", "--what=sleep:shutdown", "--mode=block", "--who=Zeffra",
               "--why=Drive firmware is being updated", "sleep", "infinity", static_cast<char*>(nullptr));
        _exit(127);
      }
      inhibitor_ = pid;
    } else if (!hold && inhibitor_ > 0) {
      kill(inhibitor_, SIGTERM);
      waitpid(inhibitor_, nullptr, 0);
      inhibitor_ = 0;
    }
  }

 private:
  std::mutex mutex_;
  pid_t inhibitor_ = 0;
};

// The battery flag as the power-status query of Windows reports it: one
// value per level, never two levels together. Windows calls the battery
// high above 66 %, low below 33 % and critical below 5 %; between 33 % and
// 66 % no level bit is set. While the battery charges, 8 is added to the
// level, as Windows does (a critical battery on the charger reads 12).
std::uint8_t batteryLevelFlag(int percent) {
  if (percent > 66) return 1;
  if (percent < 5) return 4;
  if (percent < 33) return 2;
  return 0;
}

}  // namespace

PowerStatus readPowerSupplies(const std::string& root) {
  PowerStatus status;
  status.acLineStatus = 255;
  status.batteryFlag = 128;  // no battery until one is found
  status.batteryLifePercent = 255;
  bool sawMains = false;
  bool mainsOnline = false;
  // Several batteries count as one, as Windows' composite battery does:
  // their mean charge (they are taken as of equal size).
  int batteries = 0;
  int knownCapacities = 0;
  int capacitySum = 0;
  bool charging = false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const auto type = readLine(entry.path() / "type");
    if (type == "Mains") {
      sawMains = true;
      mainsOnline = mainsOnline || readLine(entry.path() / "online") == "1";
    } else if (type == "Battery") {
      if (readLine(entry.path() / "present") == "0") continue;
      ++batteries;
      const auto capacityText = readLine(entry.path() / "capacity");
      if (!capacityText.empty()) {
        ++knownCapacities;
        capacitySum += std::clamp(std::atoi(capacityText.c_str()), 0, 100);
      }
      charging = charging || readLine(entry.path() / "status") == "Charging";
    }
  }
  if (batteries > 0) {
    if (knownCapacities == 0) {
      status.batteryFlag = 255;  // a battery of unknown charge
    } else {
      const int percent = capacitySum / knownCapacities;
      status.batteryLifePercent = static_cast<std::uint8_t>(percent);
      status.batteryFlag = static_cast<std::uint8_t>(batteryLevelFlag(percent) | (charging ? 8 : 0));
    }
  }
  if (sawMains) status.acLineStatus = mainsOnline ? 1 : 0;
  return status;
}

std::string windowsLocaleName(const char* lcAll, const char* lcCollate, const char* lang) {
  constexpr const char* kDefault = "en-US";
  const char* chosen = nullptr;
  for (const char* value : {lcAll, lcCollate, lang}) {
    if (value && *value) {
      chosen = value;
      break;
    }
  }
  if (!chosen) return kDefault;
  // language[_territory][.codeset][@modifier]
  std::string name = chosen;
  std::string modifier;
  if (const auto at = name.find('@'); at != std::string::npos) {
    modifier = name.substr(at + 1);
    name.resize(at);
  }
  if (const auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  if (name == "C" || name == "POSIX") return kDefault;
  std::string language = name.substr(0, name.find('_'));
  std::string territory = name.find('_') == std::string::npos ? std::string() : name.substr(name.find('_') + 1);
  const auto letters = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalpha(c); });
  };
  if (language.size() < 2 || language.size() > 3 || !letters(language)) return kDefault;
  if (!territory.empty() && (territory.size() != 2 || !letters(territory))) return kDefault;
  std::transform(language.begin(), language.end(), language.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::transform(territory.begin(), territory.end(), territory.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string out = language;
  // The modifiers that name a script; the others (such as "euro") do not
  // change the order.
  if (modifier == "latin") out += "-Latn";
  if (modifier == "cyrillic") out += "-Cyrl";
  if (!territory.empty()) out += "-" + territory;
  return out;
}

struct LinuxBackend::Seams {
  LinuxClock clock;
  LinuxFacts facts;
  LinuxRegistry registry;
  LinuxFiles files;
  LinuxSession session;
  LinuxScsi scsi;
  LinuxPower power;
  LinuxPorts ports;
  LinuxDevices devices;
};

LinuxBackend::LinuxBackend() : seams_(std::make_unique<Seams>()) {}
LinuxBackend::~LinuxBackend() = default;
Clock& LinuxBackend::clock() { return seams_->clock; }
SystemFacts& LinuxBackend::facts() { return seams_->facts; }
Registry& LinuxBackend::registry() { return seams_->registry; }
Files& LinuxBackend::files() { return seams_->files; }
Session& LinuxBackend::session() { return seams_->session; }
PowerEvents& LinuxBackend::power() { return seams_->power; }
ScsiPassThrough& LinuxBackend::scsi() { return seams_->scsi; }
PortIo& LinuxBackend::ports() { return seams_->ports; }
DeviceManager& LinuxBackend::devices() { return seams_->devices; }

}  // namespace zeffra::backends
