// Port access and the CD-ROM devices on Linux, for the port-level engines.
//
// Port access is ioperm on the four legacy IDE channels (eight task-file
// ports and the control register at base + 206h each) and on the PCI
// configuration ports CF8h..CFFh: x86 only, and only for root (with the
// raw I/O capability). Any other port reads all ones and takes no write, so
// a request naming a port outside these ranges cannot fault the process.
//
// The CD-ROM devices are the SCSI CD-ROMs (sr) of sysfs: stopping one
// deletes its SCSI device, so the kernel lets go of the drive; starting it
// again rescans its host for that channel, target and lun.
#pragma once

#include "platform/devices.h"
#include "platform/port_io.h"

#include <string>

namespace zeffra::backends {

class LinuxPorts final : public platform::PortIo {
 public:
  bool open(std::string& error) override;
  std::uint32_t read(std::uint16_t port, platform::PortWidth width) override;
  void write(std::uint16_t port, std::uint32_t value, platform::PortWidth width) override;

  // Whether a port lies in the ranges asked for.
  static bool granted(std::uint16_t port, platform::PortWidth width);

 private:
  bool open_ = false;
};

class LinuxDevices final : public platform::DeviceManager {
 public:
  // `sysfs` is normally "/sys".
  explicit LinuxDevices(std::string sysfs = "/sys") : sysfs_(std::move(sysfs)) {}
  // The SCSI addresses "host:channel:target:lun" of the sr devices.
  std::optional<std::vector<std::string>> cdromDevices() override;
  bool change(const std::string& device, platform::DeviceChange change) override;

 private:
  std::string sysfs_;
};

}  // namespace zeffra::backends
