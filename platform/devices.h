// The device manager, as far as the port-level engines need it: the
// system's CD-ROM devices, taken away from their drivers while an engine
// drives the channel by its registers and given back afterwards. (On
// Windows the setup API's property change, stop and start; on Linux the SCSI
// device deleted and its host rescanned.)
#pragma once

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
};

}  // namespace zeffra::platform
