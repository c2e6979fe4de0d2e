// Serial flash access: the controller's flash access mode of the drives
// whose firmware sits in an SPI chip (sim/spi_flash.h). In the mode the
// controller shows its family's ready value in the status register and
// takes these commands, with their operands in the task-file latch:
//   00h  memory read: cylinder high/low = address; the byte comes back in
//        sector number
//   01h  memory write: cylinder high/low = address, sector number = byte
//   04h  transfer counts: how many bytes of the transfer buffer go out to
//        the chip (write count) and how many come in (read count)
//   05h  transfer: bytes 0 .. write count - 1 of the transfer buffer are
//        clocked out to the chip in one chip-select cycle, the read count
//        bytes clocked in afterwards are stored from byte write count on
// The transfer buffer is the controller's memory from the family's offset:
//   72h  buffer at 8800h; counts: features/sector count = write count
//        bits 0..7/8..15, cylinder low/high = read count bits 0..7/8..15
//   73h  buffer at 0; counts: features/sector count = write count bits
//        8..15/0..7, cylinder low/high = read count bits 8..15/0..7
//   71h  a family without a serial transfer buffer: it shows 71h and takes
//        none of these commands
// While a command runs the status reads the ready value with BSY (80h)
// set, a microsecond for every byte it moves. A transfer that would run
// past the memory's end is refused. When the host leaves the mode after the
// chip was programmed or erased, the controller restarts from its flash.
#pragma once

#include "sim/ide_channel.h"
#include "sim/spi_flash.h"

#include <array>
#include <cstdint>
#include <vector>

namespace zeffra::sim {

class SerialFlashMode final : public FlashAccessMode {
 public:
  static constexpr std::size_t kMemorySize = 0x10000;

  SerialFlashMode(SimDrive& drive, SpiFlashChip& chip, platform::Clock& clock, std::uint8_t family);

  std::uint8_t readyStatus() const override { return family_; }
  std::uint8_t status() override;
  void registerWritten(TaskRegister reg, TaskFile& regs) override {
    (void)reg;
    (void)regs;
  }
  void command(std::uint8_t code, TaskFile& regs) override;
  void leave() override;

  // For tests.
  std::uint32_t transfers() const { return transfers_; }
  std::uint32_t refusedCommands() const { return refused_; }

 private:
  std::uint16_t offset() const { return family_ == 0x72 ? 0x8800 : 0; }

  SimDrive& drive_;
  SpiFlashChip& chip_;
  platform::Clock& clock_;
  std::uint8_t family_;
  std::vector<std::uint8_t> memory_ = std::vector<std::uint8_t>(kMemorySize, 0);
  std::uint16_t writeCount_ = 0;
  std::uint16_t readCount_ = 0;
  std::chrono::nanoseconds busyUntil_{0};
  std::uint32_t transfers_ = 0;
  std::uint32_t refused_ = 0;
  bool changedFlash_ = false;
};

}  // namespace zeffra::sim
