// The pass-through path on Linux: SG_IO on the optical drives' /dev/sr*
// devices. A drive's root is its device path ("/dev/sr0"); its SCSI address
// comes from sysfs (host, channel, target and lun give port, path id,
// target and lun), its bus type from where sysfs places it (USB or ATA).
// Failures carry the Windows codes the callers test for: EACCES and EPERM
// give 5 (access denied), a command that runs out of time gives 121.
//
// Linux has no ASPI layer: the backend keeps the default layer, which
// reports WNASPI32 missing (Linux counts as the NT family, so it is never
// loaded anyway).
#pragma once

#include "platform/scsi.h"

#include <string>

namespace zeffra::backends {

class LinuxScsi final : public platform::ScsiPassThrough {
 public:
  // The roots of the device and sysfs trees (tests give their own).
  explicit LinuxScsi(std::string devRoot = "/dev", std::string sysBlockRoot = "/sys/class/block");

  std::optional<std::vector<std::string>> driveRoots() override;
  platform::DriveType driveType(const std::string& root) override;
  platform::OpenResult open(const std::string& root) override;
  void close(platform::DeviceHandle handle) override;
  bool getAddress(platform::DeviceHandle handle, platform::ScsiAddress& address, std::uint32_t& error) override;
  bool passThrough(platform::DeviceHandle handle, platform::PassThroughBlock& block, std::uint32_t& error) override;
  bool queryStorageProperty(platform::DeviceHandle handle, std::span<std::uint8_t, platform::kStoragePropertyBufferSize> buffer,
                            std::uint32_t& error) override;

 private:
  std::string nameOf(platform::DeviceHandle handle);

  std::string devRoot_;
  std::string sysBlockRoot_;
};

// The Windows error code for an errno value.
std::uint32_t windowsErrorOf(int errnoValue);

// "sr0" for "/dev/sr0"; empty when the path is not an sr device of `devRoot`.
std::string srNameOf(const std::string& devRoot, const std::string& path);

// The SCSI address of a block device from sysfs; Length 0 when it cannot be
// read.
platform::ScsiAddress scsiAddressFromSysfs(const std::string& sysBlockRoot, const std::string& name);

// The storage bus type of a block device: 7 under a USB device, 2 under an
// ATA port, 1 otherwise.
std::uint32_t busTypeFromSysfs(const std::string& sysBlockRoot, const std::string& name);

}  // namespace zeffra::backends
