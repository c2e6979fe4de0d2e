// The seams of the Windows backend, one class per seam, declared without
// the system's headers: handles are kept as plain pointers. Only the files
// of this folder include this header.
#pragma once

#include "platform/aspi.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/files.h"
#include "platform/port_io.h"
#include "platform/power.h"
#include "platform/registry.h"
#include "platform/scsi.h"
#include "platform/services.h"
#include "platform/session.h"
#include "platform/shell.h"
#include "platform/system_facts.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zeffra::backends::win32 {

// UTF-8 and the system's UTF-16, both ways. Bytes that are not UTF-8 become
// the replacement character.
std::wstring wide(const std::string& text);
std::string utf8(const std::wstring& text);
std::string utf8(const wchar_t* text, std::size_t length);

class Win32Clock final : public platform::Clock {
 public:
  Win32Clock();
  std::chrono::nanoseconds now() override;
  void sleepFor(std::chrono::nanoseconds duration) override;
  std::int64_t counterFrequency() override;
  std::int64_t counterValue() override;

 private:
  std::int64_t frequency_ = 0;
};

class Win32Facts final : public platform::SystemFacts {
 public:
  std::optional<platform::VersionInfo> version(bool extended) override;
  std::optional<std::uint16_t> nativeProcessorArchitecture() override;
  std::uint16_t processorArchitecture() override;
  std::optional<bool> isWow64Process() override;
  int systemMetric(int index) override;
  bool securityFunctionsAvailable() override;
  std::optional<std::vector<platform::TokenGroup>> tokenGroups() override;
  std::optional<platform::PowerStatus> powerStatus() override;
  std::string programPath() override;
  std::string userLocale() override;
};

class Win32Registry final : public platform::Registry {
 public:
  bool keyExists(platform::RegistryRoot root, const std::string& path) override;
  bool createKey(platform::RegistryRoot root, const std::string& path) override;
  std::optional<platform::RegistryValue> readValue(platform::RegistryRoot root, const std::string& path,
                                                   const std::string& name) override;
  bool writeValue(platform::RegistryRoot root, const std::string& path, const std::string& name,
                  const platform::RegistryValue& value) override;
};

class Win32Files final : public platform::Files {
 public:
  std::string systemDirectory() override;
  std::string windowsDirectory() override;
  std::string tempDirectory() override;
  bool writeFile(const std::string& path, std::span<const std::uint8_t> bytes) override;
  std::optional<std::vector<std::uint8_t>> readFile(const std::string& path) override;
  bool deleteFile(const std::string& path) override;
  bool fileExists(const std::string& path) override;
  bool setReadOnly(const std::string& path, bool readOnly) override;
};

class Win32Session final : public platform::Session {
 public:
  bool enableShutdownPrivilege() override;
  bool exitWindows(std::uint32_t flags) override;
};

class Win32Shell final : public platform::Shell {
 public:
  bool open(const std::string& file, const std::string& parameters, bool hidden) override;
};

class Win32Ports final : public platform::PortIo {
 public:
  bool open(std::string& error) override;
  bool canEverOpen() const override { return false; }
  std::uint32_t read(std::uint16_t port, platform::PortWidth width) override;
  void write(std::uint16_t port, std::uint32_t value, platform::PortWidth width) override;
};

// The pass-through path. Only handles this object opened are used or
// closed: any other value is an invalid handle, so a stale or made-up
// number can never reach another handle of the process.
class Win32Scsi final : public platform::ScsiPassThrough {
 public:
  ~Win32Scsi() override;
  std::optional<std::vector<std::string>> driveRoots() override;
  platform::DriveType driveType(const std::string& root) override;
  platform::OpenResult open(const std::string& root) override;
  void close(platform::DeviceHandle handle) override;
  bool getAddress(platform::DeviceHandle handle, platform::ScsiAddress& address, std::uint32_t& error) override;
  bool passThrough(platform::DeviceHandle handle, platform::PassThroughBlock& block, std::uint32_t& error) override;
  bool queryStorageProperty(platform::DeviceHandle handle,
                            std::span<std::uint8_t, platform::kStoragePropertyBufferSize> buffer,
                            std::uint32_t& error) override;

 private:
  // The system handle of an open device, or null.
  void* handleOf(platform::DeviceHandle handle);

  std::mutex mutex_;
  std::set<platform::DeviceHandle> open_;
};

// WNASPI32 loaded at run time. The library's request blocks have their own
// packed layout: each request is copied into one of those, and a packet
// command that stays pending is watched by a thread of its own, which copies
// the answer back into the caller's block when the library signals it and
// only then signals the caller's event.
class Win32Aspi final : public platform::AspiLayer {
 public:
  Win32Aspi();
  ~Win32Aspi() override;
  LoadResult load() override;
  void unload() override;
  std::uint32_t getSupportInfo() override;
  std::uint32_t sendCommand(platform::SrbHeader& srb) override;
  platform::AspiEvent createEvent() override;
  bool waitForEvent(platform::AspiEvent event, std::uint32_t milliseconds) override;
  void closeEvent(platform::AspiEvent event) override;

 private:
  struct Pending;
  std::uint32_t execute(platform::SrbExecScsiCmd& srb);
  std::uint32_t abort(platform::SrbAbort& srb);
  void dropPending();
  bool knownEvent(platform::AspiEvent event);

  std::mutex mutex_;
  void* module_ = nullptr;
  void* supportInfo_ = nullptr;
  void* sendCommand_ = nullptr;
  int loads_ = 0;
  void* cancel_ = nullptr;  // set at the last unload: watchers stop
  std::map<platform::SrbExecScsiCmd*, std::unique_ptr<Pending>> pending_;
  std::set<platform::AspiEvent> events_;
};

// The suspend query and the hold on sleep and shutdown. The query comes as
// the power broadcast to the top-level windows; a message-only window gets
// no broadcasts, so the backend keeps a hidden top-level window of its own,
// made on the thread that installs the handler (the user-interface thread,
// whose message loop then delivers the query). While held, the system is
// kept from sleeping through a power request, and the same window refuses
// the end of the session with a reason that the shutdown screen shows.
class Win32Power final : public platform::PowerEvents {
 public:
  ~Win32Power() override;
  void setSuspendQueryHandler(SuspendQuery handler) override;
  void holdSleep(bool hold) override;

  // What the window answers (called by its window procedure).
  bool denySuspend();
  bool holding();

 private:
  void makeWindow();
  void destroyWindow();

  std::mutex mutex_;
  SuspendQuery handler_;
  void* window_ = nullptr;
  std::thread::id windowThread_;
  void* powerRequest_ = nullptr;
  bool held_ = false;
};

class Win32Services final : public platform::ServiceManager {
 public:
  bool available() override;
  bool create(const platform::ServiceConfig& config) override;
  bool exists(const std::string& name) override;
  bool stop(const std::string& name) override;
  bool remove(const std::string& name) override;
  bool start(const std::string& name) override;
};

class Win32Devices final : public platform::DeviceManager {
 public:
  std::optional<std::vector<std::string>> cdromDevices() override;
  bool change(const std::string& device, platform::DeviceChange change) override;
  bool setupAvailable() override;
  bool removeCdromDevices() override;
  std::optional<std::vector<DeviceNode>> presentDevices() override;
  std::optional<std::vector<IoRange>> ioRanges(const std::string& instanceId) override;
  bool reenumerate(const std::string& instanceId) override;
};

}  // namespace zeffra::backends::win32
