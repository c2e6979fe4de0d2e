// The device manager, as far as the port-level engines need it: the
// system's CD-ROM devices, taken away from their drivers while an engine
// drives the channel by its registers and given back afterwards. (On
// Windows the setup API's property change, stop and start; on Linux the SCSI
// device deleted and its host rescanned.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zeffra::platform {

enum class DeviceChange { Stop, Start };

class DeviceManager {
 public:
  virtual ~DeviceManager() = default;

  // The present CD-ROM devices, by an identifier the manager understands;
  // nullopt when the device set cannot be built.
  virtual std::optional<std::vector<std::string>> cdromDevices() = 0;
  // False when the change failed or needs a restart of the machine.
  virtual bool change(const std::string& device, DeviceChange change) = 0;

  // ---- The serial engine's device manager control (TDevMgr). ----
  // Whether the setup API and the configuration manager can be used (on
  // Windows: setupapi.dll and cfgmgr32.dll load with their entry points).
  virtual bool setupAvailable() { return false; }
  // Removes every CD-ROM device node, present or not; false when the device
  // set cannot be built. Failures of single devices are not reported.
  virtual bool removeCdromDevices() { return false; }
  // The present devices of every class: instance ID and driver key (which
  // begins with the device's class GUID, braced and upper case); nullopt
  // when the list cannot be made.
  struct DeviceNode {
    std::string instanceId;
    std::string driverKey;
  };
  virtual std::optional<std::vector<DeviceNode>> presentDevices() { return std::nullopt; }
  // The I/O port ranges allocated to a device (first and last port); nullopt
  // when the device or its configuration cannot be found.
  struct IoRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };
  virtual std::optional<std::vector<IoRange>> ioRanges(const std::string& instanceId) {
    (void)instanceId;
    return std::nullopt;
  }
  // Asks the device's driver to enumerate its children again.
  virtual bool reenumerate(const std::string& instanceId) {
    (void)instanceId;
    return false;
  }
};

}  // namespace zeffra::platform
