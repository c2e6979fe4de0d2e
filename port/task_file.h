// A typed window onto one IDE channel's ports: the eight task-file
// registers at the base port and the device control / alternate status
// register at base + 206h, over the PortIo seam.
#pragma once

#include "platform/port_io.h"

#include <array>
#include <cstdint>

namespace zeffra {

enum class IdeChannel : std::uint8_t { Primary, Secondary, Tertiary, Quaternary };
enum class IdeDevice : std::uint8_t { Master, Slave };

inline constexpr std::array<std::uint16_t, 4> kChannelBase{0x1F0, 0x170, 0x1E8, 0x168};
inline constexpr std::uint8_t kSelectMaster = 0xA0;
inline constexpr std::uint8_t kSelectSlave = 0xB0;

// One of the eight positions: channel x 2 + device.
struct PortTableRow {
  std::uint16_t basePort;
  std::uint8_t driveSelect;
};
inline constexpr int kPositions = 8;
constexpr PortTableRow portTableRow(int position) {
  return {kChannelBase[static_cast<std::size_t>(position / 2)], position % 2 ? kSelectSlave : kSelectMaster};
}
// The position of a base port and drive select; -1 for another base.
constexpr int positionOf(std::uint16_t base, std::uint8_t driveSelect) {
  for (int c = 0; c < 4; ++c) {
    if (kChannelBase[static_cast<std::size_t>(c)] == base) return c * 2 + (driveSelect & 0x10 ? 1 : 0);
  }
  return -1;
}

enum class TaskRegister : std::uint16_t {
  Data = 0,
  Features = 1,  // error on read
  SectorCount = 2,
  SectorNumber = 3,
  CylinderLow = 4,
  CylinderHigh = 5,
  DriveHead = 6,
  Command = 7,  // status on read
};

inline constexpr std::uint16_t kControlBlockOffset = 0x206;
inline constexpr std::uint8_t kBusy = 0x80;
inline constexpr std::uint8_t kDataRequest = 0x08;
inline constexpr std::uint8_t kError = 0x01;
inline constexpr std::uint8_t kBusyOrDataRequest = kBusy | kDataRequest;

class TaskFileWindow {
 public:
  TaskFileWindow(platform::PortIo& io, std::uint16_t base) : io_(io), base_(base) {}

  std::uint16_t base() const { return base_; }
  std::uint8_t read(TaskRegister r) { return io_.inByte(port(r)); }
  void write(TaskRegister r, std::uint8_t v) { io_.outByte(port(r), v); }
  std::uint16_t readData() { return io_.inWord(base_); }
  void writeData(std::uint16_t v) { io_.outWord(base_, v); }
  std::uint8_t status() { return read(TaskRegister::Command); }
  std::uint8_t alternateStatus() { return io_.inByte(static_cast<std::uint16_t>(base_ + kControlBlockOffset)); }
  void deviceControl(std::uint8_t v) { io_.outByte(static_cast<std::uint16_t>(base_ + kControlBlockOffset), v); }

 private:
  std::uint16_t port(TaskRegister r) const { return static_cast<std::uint16_t>(base_ + static_cast<std::uint16_t>(r)); }
  platform::PortIo& io_;
  std::uint16_t base_;
};

}  // namespace zeffra
