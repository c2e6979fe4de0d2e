// The device manager through the setup API and the configuration manager:
// the CD-ROM devices stopped and started again or removed, the present
// devices with their driver keys, a device's I/O ranges and the
// re-enumeration of a controller's children. Devices are named by their
// instance IDs.
#include "backends/win32/win32_seams.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <cfgmgr32.h>
#include <initguid.h>
#include <setupapi.h>

#include <algorithm>

namespace zeffra::backends::win32 {
using platform::DeviceChange;
namespace {

// The CD-ROM device interface class.
const GUID kCdromInterface = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

struct DeviceSet {
  HDEVINFO handle = INVALID_HANDLE_VALUE;
  ~DeviceSet() {
    if (handle != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(handle);
  }
  explicit operator bool() const { return handle != INVALID_HANDLE_VALUE; }
};

std::string instanceIdOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
  DWORD needed = 0;
  SetupDiGetDeviceInstanceIdW(set, &device, nullptr, 0, &needed);
  if (needed == 0) return {};
  std::wstring id(needed, L'\0');
  if (!SetupDiGetDeviceInstanceIdW(set, &device, id.data(), needed, &needed)) return {};
  id.resize(wcsnlen(id.c_str(), id.size()));
  return utf8(id);
}

// Calls `each` for every device of the set, in the set's order.
template <typename Each>
void forEachDevice(HDEVINFO set, Each each) {
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiEnumDeviceInfo(set, i, &device)) break;
    each(device);
  }
}

bool changeState(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD state) {
  SP_PROPCHANGE_PARAMS params{};
  params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
  params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
  params.StateChange = state;
  params.Scope = DICS_FLAG_CONFIGSPECIFIC;
  params.HwProfile = 0;  // the current profile
  if (!SetupDiSetClassInstallParamsW(set, &device, &params.ClassInstallHeader, sizeof params) ||
      !SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &device)) {
    return false;
  }
  SP_DEVINSTALL_PARAMS_W install{};
  install.cbSize = sizeof install;
  if (!SetupDiGetDeviceInstallParamsW(set, &device, &install)) return false;
  // A change that takes effect only after a restart has not been made.
  return (install.Flags & (DI_NEEDREBOOT | DI_NEEDRESTART)) == 0;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
  return text;
}

bool locate(const std::string& instanceId, DEVINST& node) {
  std::wstring id = wide(instanceId);
  if (id.empty()) return false;
  return CM_Locate_DevNodeW(&node, id.data(), CM_LOCATE_DEVNODE_NORMAL) == CR_SUCCESS;
}

}  // namespace

std::optional<std::vector<std::string>> Win32Devices::cdromDevices() {
  DeviceSet set{SetupDiGetClassDevsW(&kCdromInterface, nullptr, nullptr,
                                     DIGCF_PRESENT | DIGCF_PROFILE | DIGCF_DEVICEINTERFACE)};
  if (!set) return std::nullopt;
  std::vector<std::string> list;
  forEachDevice(set.handle, [&](SP_DEVINFO_DATA& device) {
    auto id = instanceIdOf(set.handle, device);
    if (!id.empty()) list.push_back(std::move(id));
  });
  return list;
}

bool Win32Devices::change(const std::string& device, DeviceChange change) {
  DeviceSet set{SetupDiCreateDeviceInfoList(nullptr, nullptr)};
  if (!set) return false;
  SP_DEVINFO_DATA data{};
  data.cbSize = sizeof data;
  if (!SetupDiOpenDeviceInfoW(set.handle, wide(device).c_str(), nullptr, 0, &data)) return false;
  return changeState(set.handle, data, change == DeviceChange::Stop ? DICS_STOP : DICS_START);
}

// The setup API and the configuration manager are part of every system
// this program runs on; the program links them.
bool Win32Devices::setupAvailable() { return true; }

// Every device with the CD-ROM interface, present or not, is removed with
// the system's remove function.
bool Win32Devices::removeCdromDevices() {
  DeviceSet set{SetupDiGetClassDevsW(&kCdromInterface, nullptr, nullptr, DIGCF_DEVICEINTERFACE)};
  if (!set) return false;
  forEachDevice(set.handle, [&](SP_DEVINFO_DATA& device) {
    SP_REMOVEDEVICE_PARAMS params{};
    params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
    params.Scope = DI_REMOVEDEVICE_GLOBAL;
    params.HwProfile = 0;
    if (SetupDiSetClassInstallParamsW(set.handle, &device, &params.ClassInstallHeader, sizeof params)) {
      SetupDiCallClassInstaller(DIF_REMOVE, set.handle, &device);
    }
  });
  return true;
}

std::optional<std::vector<platform::DeviceManager::DeviceNode>> Win32Devices::presentDevices() {
  DeviceSet set{SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES)};
  if (!set) return std::nullopt;
  std::vector<DeviceNode> list;
  forEachDevice(set.handle, [&](SP_DEVINFO_DATA& device) {
    DeviceNode node;
    node.instanceId = instanceIdOf(set.handle, device);
    if (node.instanceId.empty()) return;
    wchar_t key[256] = {};
    DWORD type = 0;
    DWORD size = 0;
    if (SetupDiGetDeviceRegistryPropertyW(set.handle, &device, SPDRP_DRIVER, &type, reinterpret_cast<BYTE*>(key),
                                          sizeof key - sizeof(wchar_t), &size) &&
        type == REG_SZ) {
      // Only what was written counts; the system writes the class GUID of
      // the key in lower case.
      node.driverKey = upper(utf8(key, wcsnlen(key, std::min<std::size_t>(size / sizeof(wchar_t), 255))));
    }
    list.push_back(std::move(node));
  });
  return list;
}

std::optional<std::vector<platform::DeviceManager::IoRange>> Win32Devices::ioRanges(const std::string& instanceId) {
  DEVINST node = 0;
  if (!locate(instanceId, node)) return std::nullopt;
  LOG_CONF config = 0;
  if (CM_Get_First_Log_Conf(&config, node, ALLOC_LOG_CONF) != CR_SUCCESS) return std::nullopt;
  std::vector<IoRange> ranges;
  RES_DES current = 0;
  RES_DES previous = config;
  // Bounded: a configuration lists a handful of ranges.
  for (int i = 0; i < 256; ++i) {
    if (CM_Get_Next_Res_Des(&current, previous, ResType_IO, nullptr, 0) != CR_SUCCESS) break;
    if (previous != config) CM_Free_Res_Des_Handle(previous);
    previous = current;
    ULONG size = 0;
    if (CM_Get_Res_Des_Data_Size(&size, current, 0) != CR_SUCCESS || size < sizeof(IO_DES)) break;
    std::vector<std::uint64_t> data((size + 7) / 8);
    if (CM_Get_Res_Des_Data(current, data.data(), size, 0) != CR_SUCCESS) break;
    const auto* io = reinterpret_cast<const IO_DES*>(data.data());
    if (io->IOD_Alloc_End >= io->IOD_Alloc_Base) ranges.push_back({io->IOD_Alloc_Base, io->IOD_Alloc_End});
  }
  if (previous != config) CM_Free_Res_Des_Handle(previous);
  CM_Free_Log_Conf_Handle(config);
  return ranges;
}

bool Win32Devices::reenumerate(const std::string& instanceId) {
  DEVINST node = 0;
  return locate(instanceId, node) && CM_Reenumerate_DevNode(node, 0) == CR_SUCCESS;
}

}  // namespace zeffra::backends::win32
