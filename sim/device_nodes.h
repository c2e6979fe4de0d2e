// The device nodes of the simulated Windows' device manager, as the serial
// engine's device manager control sees them: CD-ROM devices, IDE and SCSI
// controllers with their allocated I/O port ranges. In the machine file:
//   "deviceManager": {
//     "setupApi": true,      // false: setupapi.dll and cfgmgr32.dll cannot be loaded
//     "nodes": [
//       {"instanceId": "PCIIDE\\IDECHANNEL\\4&1", "class": "ide",
//        "io": [[53248, 53255], [53256, 53259]], "present": true},
//       {"instanceId": "IDE\\CDROMVEXO\\5&2", "class": "cdrom"}]}
// "class" is "cdrom", "ide", "scsi" or another class GUID in braces. The
// updater's changes come back in the file: "removed" on removed CD-ROM
// nodes, and "reenumerated" (a count) on controllers.
#pragma once

#include "sim/field_reader.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zeffra::sim {

struct DeviceNode {
  std::string instanceId;
  std::string classGuid;  // braced, upper case
  bool present = true;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> io;
  bool removed = false;
  std::uint32_t reenumerated = 0;
};

struct DeviceManagerSettings {
  bool setupApi = true;
  std::vector<DeviceNode> nodes;
};

inline constexpr const char* kCdromClassGuid = "{53F56308-B6BF-11D0-94F2-00A0C91EFB8B}";
inline constexpr const char* kIdeClassGuid = "{4D36E96A-E325-11CE-BFC1-08002BE10318}";
inline constexpr const char* kScsiClassGuid = "{4D36E97B-E325-11CE-BFC1-08002BE10318}";

DeviceManagerSettings parseDeviceManager(const nlohmann::json& value, const std::string& path);
nlohmann::json deviceManagerToJson(const DeviceManagerSettings& settings);

}  // namespace zeffra::sim
