// The pass-through path on Linux: SG_IO on the optical drives' /dev/sr*
// devices. A drive's root is its two-character drive name, a colon and its
// device path ("s0:/dev/sr0", see linuxDriveName); the name is what the
// drive list and its messages show where Windows shows "D:", the device
// path is what is opened (a bare device path is taken too). Its SCSI address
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

// The two characters that name /dev/srN in lists and messages, where
// Windows shows a drive letter and colon: "s" and N as a base-36 digit
// ("s0" to "s9", then "sa" to "sz" for sr10 to sr35); from sr36 on the
// first character moves on ("t0" is sr36), up to "zz" (sr287). Empty past
// that. Distinct drives get distinct names, and no name begins with "0"
// (the list would blank it) or is a letter and colon.
std::string linuxDriveName(unsigned number);

// The root of a device path: "s0:/dev/sr0" for "/dev/sr0"; empty when the
// path is no sr device or its number has no name.
std::string linuxRootOf(const std::string& devicePath);

// The device path a root names: what follows the name and colon of
// "s0:/dev/sr0", or the root itself when it is a bare path. Empty when the
// name does not belong to the device ("s1:/dev/sr0").
std::string devicePathOfRoot(const std::string& root);

// "sr0" for "/dev/sr0"; empty when the path is not an sr device of `devRoot`.
std::string srNameOf(const std::string& devRoot, const std::string& path);

// The SCSI address of a block device from sysfs; Length 0 when it cannot be
// read.
platform::ScsiAddress scsiAddressFromSysfs(const std::string& sysBlockRoot, const std::string& name);

// The storage bus type of a block device: 7 under a USB device, 2 under an
// ATA port, 1 otherwise.
std::uint32_t busTypeFromSysfs(const std::string& sysBlockRoot, const std::string& name);

}  // namespace zeffra::backends
