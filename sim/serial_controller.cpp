/*
 * Models a controller's serial flash access mode. status() shows the family's ready value, with
 * BSY while the clock is before the busy deadline. command() takes operands from the task file and
 * reads or writes a 64 KiB memory, latches transfer counts, or clocks part of that memory through
 * the SPI chip under the drive's flash bus lock. Each accepted command moves the busy deadline,
 * and commands that arrive before it passes are refused and counted. leave() restarts the
 * controller only if a transfer programmed or erased the chip.
 */
#include "sim/serial_controller.h"

#include "sim/drive.h"

namespace zeffra::sim {

namespace {
// Busy time grows by this much for every byte a command moves.
constexpr std::chrono::nanoseconds kPerByte = std::chrono::microseconds(1);
}

SerialFlashMode::SerialFlashMode(SimDrive& drive, SpiFlashChip& chip, platform::Clock& clock, std::uint8_t family)
    : drive_(drive), chip_(chip), clock_(clock), family_(family) {}

std::uint8_t SerialFlashMode::status() {
  return clock_.now() < busyUntil_ ? static_cast<std::uint8_t>(family_ | kStatusBusy) : family_;
}

void SerialFlashMode::command(std::uint8_t code, TaskFile& regs) {
  // Family 71h, or any other value, takes none of the commands; each one only counts as refused.
  if (family_ != 0x72 && family_ != 0x73) {
    ++refused_;
    return;
  }
  if (clock_.now() < busyUntil_) {
    ++refused_;
    return;
  }
  // A 16-bit address is always inside the 64 KiB memory.
  const std::uint16_t address = static_cast<std::uint16_t>(regs[TaskRegister::CylinderLow] | (regs[TaskRegister::CylinderHigh] << 8));
  switch (code) {
    case 0x00:
      regs[TaskRegister::SectorNumber] = memory_[address];
      busyUntil_ = clock_.now() + kPerByte;
      return;
    case 0x01:
      memory_[address] = regs[TaskRegister::SectorNumber];
      busyUntil_ = clock_.now() + kPerByte;
      return;
    case 0x04:
      if (family_ == 0x72) {
        writeCount_ = static_cast<std::uint16_t>(regs[TaskRegister::Features] | (regs[TaskRegister::SectorCount] << 8));
        readCount_ = address;
      } else {
        writeCount_ = static_cast<std::uint16_t>((regs[TaskRegister::Features] << 8) | regs[TaskRegister::SectorCount]);
        readCount_ = static_cast<std::uint16_t>((regs[TaskRegister::CylinderLow] << 8) | regs[TaskRegister::CylinderHigh]);
      }
      busyUntil_ = clock_.now() + kPerByte;
      return;
    case 0x05: {
      const std::size_t begin = offset();
      // Computed in size_t, so 16-bit counts cannot wrap. For family 72h, 8800h + 10h + 77F0h =
      // 10000h fits, but one byte more is refused; a zero write count is refused because there
      // would be no opcode.
      if (begin + writeCount_ + readCount_ > kMemorySize || writeCount_ == 0) {
        ++refused_;
        return;
      }
      const auto out = std::span(memory_).subspan(begin, writeCount_);
      std::vector<std::uint8_t> in;
      {
        auto lock = drive_.lockFlashBus();
        // Comparing the chip's counters before and after shows whether this transfer changed the
        // flash, which leave() relies on.
        const auto erasesBefore = chip_.erases();
        const auto programmedBefore = chip_.programmedBytes();
        in = chip_.transfer(out, readCount_);
        if (chip_.erases() != erasesBefore || chip_.programmedBytes() != programmedBefore) changedFlash_ = true;
      }
      if (!in.empty()) in[0] = deliver(in[0]);
      // The bytes read in land right after the bytes sent out, from offset + write count.
      std::copy(in.begin(), in.end(), memory_.begin() + static_cast<std::ptrdiff_t>(begin + writeCount_));
      ++transfers_;
      // The deadline covers every byte moved in both directions.
      busyUntil_ = clock_.now() + kPerByte * static_cast<std::int64_t>(writeCount_ + readCount_);
      return;
    }
    default: ++refused_; return;
  }
}

void SerialFlashMode::leave() {
  // Leaving ends any pending busy time at once.
  busyUntil_ = {};
  if (!changedFlash_) return;
  changedFlash_ = false;
  drive_.controllerReset();  // the controller starts again from its flash
}

}  // namespace zeffra::sim
