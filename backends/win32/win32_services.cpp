// The service control manager: every call opens the manager with full
// access first, as the port-level engines expect, and fails when that is
// refused (a user who is not an administrator).
#include "backends/win32/win32_seams.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace zeffra::backends::win32 {
namespace {

struct ServiceHandle {
  SC_HANDLE handle = nullptr;
  ~ServiceHandle() {
    if (handle) CloseServiceHandle(handle);
  }
  explicit operator bool() const { return handle != nullptr; }
};

SC_HANDLE openManager() { return OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS); }

// Runs `action` on the named service, opened with `access`; false when the
// manager or the service cannot be opened.
template <typename Action>
bool withService(const std::string& name, DWORD access, Action action) {
  ServiceHandle manager{openManager()};
  if (!manager) return false;
  ServiceHandle service{OpenServiceW(manager.handle, wide(name).c_str(), access)};
  if (!service) return false;
  return action(service.handle);
}

}  // namespace

bool Win32Services::available() {
  ServiceHandle manager{openManager()};
  return static_cast<bool>(manager);
}

bool Win32Services::create(const platform::ServiceConfig& config) {
  ServiceHandle manager{openManager()};
  if (!manager) return false;
  ServiceHandle service{CreateServiceW(manager.handle, wide(config.name).c_str(), wide(config.displayName).c_str(),
                                       SERVICE_ALL_ACCESS, config.type, config.startType, config.errorControl,
                                       wide(config.binaryPath).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr)};
  return static_cast<bool>(service);
}

bool Win32Services::exists(const std::string& name) {
  return withService(name, SERVICE_QUERY_STATUS, [](SC_HANDLE) { return true; });
}

bool Win32Services::stop(const std::string& name) {
  return withService(name, SERVICE_STOP, [](SC_HANDLE s) {
    SERVICE_STATUS status{};
    return ControlService(s, SERVICE_CONTROL_STOP, &status) != 0;
  });
}

bool Win32Services::remove(const std::string& name) {
  return withService(name, DELETE, [](SC_HANDLE s) { return DeleteService(s) != 0; });
}

bool Win32Services::start(const std::string& name) {
  return withService(name, SERVICE_START, [](SC_HANDLE s) { return StartServiceW(s, 0, nullptr) != 0; });
}

}  // namespace zeffra::backends::win32
