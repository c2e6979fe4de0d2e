// TDevMgr: the serial engine's use of the device manager. It removes the
// system's CD-ROM devices before the engine drives the channels by their
// registers, lists the disk controllers of a setup class with their I/O
// ranges (which the engine probes besides the legacy channels), and asks
// them to enumerate their devices again when the engine ends.
#pragma once

#include "platform/devices.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zeffra {

// Setup classes, as their GUIDs.
inline constexpr std::string_view kCdromInterfaceClass = "{53F56308-B6BF-11D0-94F2-00A0C91EFB8B}";
inline constexpr std::string_view kIdeControllerClass = "{4D36E96A-E325-11CE-BFC1-08002BE10318}";
inline constexpr std::string_view kScsiAdapterClass = "{4D36E97B-E325-11CE-BFC1-08002BE10318}";

inline constexpr std::size_t kMaxClassDevices = 16;
inline constexpr std::size_t kMaxIoRanges = 8;
inline constexpr std::uint64_t kChannelPorts = 8;

struct DeviceRecord {
  std::string instanceId;  // the only property this program uses
};

struct IoRangeList {
  std::size_t count = 0;
  std::array<platform::DeviceManager::IoRange, kMaxIoRanges> ranges{};
};

class TDevMgr {
 public:
  explicit TDevMgr(platform::DeviceManager& devices);
  // The process's device manager.
  TDevMgr();

  bool Available() const { return available_; }

  bool RemoveCdromDevices();
  // The first 16 present devices whose driver key holds the class GUID.
  std::size_t ListClassDevices(std::string_view classGuid, std::vector<DeviceRecord>& records);
  // The device's 8-port I/O ranges (at most 8); true when there is one.
  bool GetIoRanges(const std::string& instanceId, IoRangeList& ranges);
  // Every controller of the IDE and SCSI classes; true when all succeeded.
  bool ReenumerateControllers();

 private:
  platform::DeviceManager& devices_;
  bool available_ = false;
};

}  // namespace zeffra
