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
//
// For the serial engine the device nodes are the PCI functions
// (bus/pci/devices, instance ID = the PCI address "0000:00:01.1"). IDE
// controllers (class 0101) carry the IDE controller class GUID in their
// driver key, RAID controllers (0104) the SCSI adapter class GUID, the
// others none. A device's I/O ranges are the I/O resources of its
// "resource" file (the BARs; a controller in compatibility mode shows the
// legacy channel ports there). Removing the CD-ROMs deletes every sr
// device; re-enumerating a controller rescans its SCSI hosts ("- - -"),
// and with them the hosts of CD-ROMs removed earlier, so that a drive on a
// controller of another class (SATA, USB) comes back as well.
#pragma once

#include "platform/devices.h"
#include "platform/port_io.h"

#include <set>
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
  LinuxDevices(const LinuxDevices&) = delete;
  LinuxDevices& operator=(const LinuxDevices&) = delete;
  // Rescans the hosts of CD-ROMs removed and not given back yet.
  ~LinuxDevices() override;
  // The SCSI addresses "host:channel:target:lun" of the sr devices.
  std::optional<std::vector<std::string>> cdromDevices() override;
  bool change(const std::string& device, platform::DeviceChange change) override;

  bool setupAvailable() override;
  bool removeCdromDevices() override;
  std::optional<std::vector<DeviceNode>> presentDevices() override;
  std::optional<std::vector<IoRange>> ioRanges(const std::string& instanceId) override;
  bool reenumerate(const std::string& instanceId) override;

 private:
  bool rescanHost(unsigned host);

  std::string sysfs_;
  // Hosts of CD-ROMs removed and not rescanned since.
  std::set<unsigned> removedHosts_;
};

}  // namespace zeffra::backends
