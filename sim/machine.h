// A simulated machine: the virtual Windows the updater runs on. It is read
// from a folder holding machine.json and written back there when the program
// ends, so a second run sees what the first one did. Files under the
// machine's drive C: live in the folder's drive_c/ subfolder.
#pragma once

#include "platform/registry.h"
#include "platform/system_facts.h"
#include "sim/virtual_clock.h"
#include "sim/drive.h"
#include "sim/ide_channel.h"
#include "sim/device_nodes.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zeffra::sim {

struct WindowsRelease {
  platform::VersionInfo version;
  bool versionCall = true;          // the version query answers at all
  bool extendedVersionCall = true;  // it accepts the extended structure
  bool nativeSystemInfoCall = true;
  std::uint16_t processorArchitecture = platform::kProcessorArchitectureIntel;
  bool wow64Call = true;
  bool wow64 = false;
  int serverR2Metric = 0;
  std::string userLocale = "en-US";  // the user's default locale
};

struct UserFacts {
  bool securityFunctions = true;
  bool tokenOpens = true;
  std::vector<platform::TokenGroup> groups;
  bool shutdownPrivilege = true;
};

struct PowerFacts {
  bool queryWorks = true;
  // The query answers this many times, then fails (none: it keeps working).
  std::optional<std::uint32_t> failAfter;
  std::uint32_t queries = 0;  // answered or failed so far in this run
  platform::PowerStatus status{1, 1, 100};
};

struct Directories {
  std::string windows = "C:\\Windows";
  std::string system = "C:\\Windows\\System32";
  std::string temp = "C:\\Windows\\Temp\\";
};

struct ClockSettings {
  bool real = false;
  double scale = 1.0;
  bool highResolutionCounter = true;
};

struct SessionRequest {
  std::uint32_t flags = 0;
  bool accepted = false;
  bool operator==(const SessionRequest&) const = default;
};

// A program the shell was asked to start, and whether the machine found it.
// The machine runs none of them: it only keeps the record.
struct ShellStart {
  std::string file;
  std::string parameters;
  bool hidden = false;
  bool started = false;
  bool operator==(const ShellStart&) const = default;
};

// The registry of the machine. Keys are full paths with their root
// ("HKLM\SYSTEM\CurrentControlSet\Control\Session Manager"); key and value
// names compare case-insensitively and keep the case they were made with.
class RegistryStore {
 public:
  bool keyExists(const std::string& key) const;
  void createKey(const std::string& key);
  std::optional<platform::RegistryValue> read(const std::string& key, const std::string& name) const;
  bool write(const std::string& key, const std::string& name, const platform::RegistryValue& value);

  nlohmann::json toJson() const;
  // Throws MachineFileError naming the field.
  void loadJson(const nlohmann::json& value, const std::string& path);

  static std::string canonicalKey(const std::string& key);  // "HKEY_LOCAL_MACHINE\x" -> "HKLM\x"
  void clear();

 private:
  struct Key {
    std::string name;
    std::map<std::string, std::pair<std::string, platform::RegistryValue>> values;  // by lower-case name
  };
  mutable std::mutex mutex_;
  std::map<std::string, Key> keys_;  // by lower-case canonical path
};

// The machine's drive C: as files in the folder plus the writes of this run,
// applied to the folder when the machine is saved.
class FileStore {
 public:
  explicit FileStore(std::filesystem::path root = {}) : root_(std::move(root)) {}

  bool write(const std::string& path, std::vector<std::uint8_t> bytes);
  std::optional<std::vector<std::uint8_t>> read(const std::string& path) const;
  bool remove(const std::string& path);
  bool exists(const std::string& path) const;

  // Maps "C:\Windows\x" to the host path under the folder; nullopt for
  // other drives or for paths that climb out ("..").
  std::optional<std::filesystem::path> hostPath(const std::string& windowsPath) const;
  static bool isMachinePath(const std::string& path);  // starts with a drive letter

  void apply() const;  // writes the changes into the folder
  void setRoot(std::filesystem::path root) { root_ = std::move(root); }

  // Drive C:'s limits. In a read-only folder (or below it) no file can be
  // created, replaced or deleted. The free space, when set, is what writes
  // may take: a file that needs more is written as far as it fits and the
  // write fails, as on a full disk; replacing or deleting a file gives its
  // space back.
  void setReadOnlyFolders(std::vector<std::string> folders);
  std::vector<std::string> readOnlyFolders() const;
  void setFreeBytes(std::optional<std::uint64_t> bytes);
  // Files with the read-only attribute: they can be neither replaced nor
  // deleted. False when there is no such file.
  bool setReadOnlyFile(const std::string& path, bool readOnly);
  std::vector<std::string> readOnlyFiles() const;
  std::optional<std::uint64_t> freeBytes() const;

 private:
  static std::string key(const std::string& path);
  bool readOnly(const std::string& path) const;  // with mutex_ held
  mutable std::mutex mutex_;
  std::filesystem::path root_;
  std::vector<std::string> readOnlyFolders_;
  std::map<std::string, std::string> readOnlyFiles_;  // by key: the path as given
  std::optional<std::uint64_t> freeBytes_;
  // By lower-case path: the path as the program wrote it, and the bytes
  // (nullopt: deleted).
  std::map<std::string, std::pair<std::string, std::optional<std::vector<std::uint8_t>>>> changes_;
};

class Machine {
 public:
  Machine();

  // Reads folder/machine.json; throws MachineFileError with a message that
  // names the field at fault. Nothing in the folder is changed. The machine
  // runs on the clock ZEFFRA_CLOCK names when it is set (see fromJson).
  static std::unique_ptr<Machine> load(const std::filesystem::path& folder);
  // `clock`, when not empty, runs the machine on another clock than its file
  // says, for this run only (the file keeps its own): "virtual", "real" (real
  // time) or "real:<scale>" (0.001 to 1000 times faster than real time).
  // Anything else throws MachineFileError.
  static std::unique_ptr<Machine> fromJson(const nlohmann::json& file, const std::filesystem::path& folder = {},
                                           std::string_view clock = {});

  nlohmann::json toJson() const;
  // Writes machine.json (replacing it in one step) and the files of drive C:.
  // Throws std::runtime_error on I/O failure. Does nothing without a folder.
  void save() const;

  const std::filesystem::path& folder() const { return folder_; }
  platform::Clock& clock() { return *clock_; }
  // The clock the machine runs on: clockSettings unless overridden.
  const ClockSettings& runningClock() const { return runningClock_; }
  VirtualClock* virtualClock() { return dynamic_cast<VirtualClock*>(clock_.get()); }

  std::string name = "machine";
  ClockSettings clockSettings;
  WindowsRelease windows;
  UserFacts user;
  PowerFacts power;
  Directories directories;
  std::string programPath = "C:\\Zeffra\\zeffra.exe";
  bool sessionAcceptsExit = true;
  RegistryStore registry;
  FileStore files;
  nlohmann::json services = nlohmann::json::object();
  // The optical drives, in the order of the machine file, and the ASPI
  // layer (used on the Windows 9x family).
  std::vector<std::unique_ptr<SimDrive>> drives;
  AspiSettings aspi;
  // The legacy IDE channels and PCI configuration space that the port-level
  // engines reach by port I/O (sim/ide_channel.h), made on first use.
  IdeSettings ide;
  IdeBus& ideBus();
  // The device manager's nodes (sim/device_nodes.h); guarded by its mutex.
  DeviceManagerSettings deviceManager;
  std::mutex deviceManagerMutex;

  void recordSessionRequest(SessionRequest request);
  std::vector<SessionRequest> sessionRequests() const;

  // The shell's "open": a path is found when the file exists on drive C:, a
  // bare name in the program's folder, the system or the Windows directory;
  // "cmd.exe", the command interpreter, is always there. Records the start.
  bool shellOpen(const std::string& file, const std::string& parameters, bool hidden);
  std::vector<ShellStart> shellStarts() const;

  // Power events: the program's handler answers the machine's suspend
  // queries (true denies); every query and its answer is recorded.
  void setSuspendQueryHandler(std::function<bool()> handler);
  // Asks the program whether the machine may suspend, as the machine does
  // before it sleeps; true when the program denied it.
  bool deliverSuspendQuery();
  std::vector<bool> suspendQueryAnswers() const;  // true: denied
  // Whether the program holds off sleep and shutdown.
  void holdSleep(bool hold);
  bool sleepHeld() const;

 private:
  void resetClock();

  std::filesystem::path folder_;
  std::unique_ptr<platform::Clock> clock_;
  ClockSettings runningClock_;
  mutable std::mutex recordsMutex_;
  std::vector<SessionRequest> sessionRequests_;
  std::vector<ShellStart> shellStarts_;
  std::function<bool()> suspendQueryHandler_;
  std::vector<bool> suspendQueryAnswers_;
  bool sleepHeld_ = false;
  std::mutex ideMutex_;
  std::unique_ptr<IdeBus> ideBus_;
};

}  // namespace zeffra::sim
