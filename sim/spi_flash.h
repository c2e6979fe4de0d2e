// A serial (SPI) flash chip on a drive controller's serial bus, as the
// controller's transfer buffer clocks bytes into it (sim/serial_controller.h),
// on top of the drive's one flash memory model (sim/flash_memory.h).
//
// One transfer is one chip-select cycle: the host clocks its bytes out (the
// opcode first), then clocks `readCount` bytes in. A byte clocked in while
// the chip has nothing to say reads FFh (the line is pulled high).
//
// What the chip understands (as the parts of its family do):
//   05h           status register, again for every byte clocked in: bit 0
//                 busy, bit 1 write enable, bits 2..5 block protection
//   06h / 04h     write enable / write disable (04h also ends auto-increment)
//   50h           enable write status (parts that need it): the next 01h may
//                 write the status register without 06h
//   01h s         write status: needs write enable (or 50h); sets the block
//                 protection bits
//   03h a a a     read from the address; 0Bh a a a x: fast read (one dummy)
//   02h a a a d.. page program: wraps within its 256-byte page; a part with
//                 auto-increment programming takes one byte only
//   AFh / ADh     auto-increment programming (the part's own opcode only):
//                 first with a three-byte address and one (AFh) or two
//                 (ADh, even address) data bytes, then the data alone; ended
//                 by 04h; while it runs the chip takes nothing but the
//                 opcode, 05h and 04h
//   block erase   the part's opcodes (D8h, 20h, 52h) with an address: the
//                 block that holds it
//   chip erase    the part's opcodes (C7h, 60h, 62h)
//   IDs           each part answers its own set of 90h, ABh, 15h and 9Fh:
//                 after a lead-in of clocked bytes (the address of 90h), its
//                 ID bytes, repeated or not
// Programming and erasing need write enable, which they clear, and refuse a
// part whose block protection bits are not all zero. While the chip is busy
// it answers 05h only; everything else is refused. Programming only clears
// bits (the flash memory model does it).
#pragma once

#include "platform/clock.h"
#include "sim/flash_memory.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <vector>

namespace zeffra::sim {

enum class SpiAutoIncrement : std::uint8_t { None, Byte /* AFh */, Word /* ADh */ };

struct SpiIdAnswer {
  std::uint8_t opcode = 0;    // 0: unused
  std::uint8_t leadIn = 0;    // bytes clocked after the opcode before the ID
  std::array<std::uint8_t, 3> bytes{};
  std::uint8_t count = 0;
  bool repeat = false;        // the ID bytes again and again, or FFh after them
};

struct SpiEraseOp {
  std::uint8_t opcode = 0;  // 0: unused
  std::uint32_t size = 0;   // the block it erases; 0: the whole chip
};

struct SpiChipPart {
  std::string_view name;
  std::uint32_t size = 0;
  std::array<SpiIdAnswer, 3> ids{};
  std::array<SpiEraseOp, 5> erases{};
  SpiAutoIncrement autoIncrement = SpiAutoIncrement::None;
  bool enableWriteStatus = false;   // takes 50h before 01h
  std::uint8_t protectedAtPowerOn = 0;  // block protection bits (status bits 2..5)
};

inline constexpr std::uint32_t kSpiKiB = 1024;

// The parts a machine file can put on a drive's serial bus.
inline constexpr std::array<SpiChipPart, 9> kSpiChipParts{{
    {.name = "M25P40",  // answers RES (ABh) with its one-byte signature and JEDEC 9Fh
     .size = 512 * kSpiKiB,
     .ids = {{{.opcode = 0xAB, .leadIn = 3, .bytes = {0x12}, .count = 1, .repeat = true},
              {.opcode = 0x9F, .bytes = {0x20, 0x20, 0x13}, .count = 3}}},
     .erases = {{{0xD8, 64 * kSpiKiB}, {0xC7, 0}}}},
    {.name = "LE25FW406",
     .size = 512 * kSpiKiB,
     .ids = {{{.opcode = 0x90, .leadIn = 3, .bytes = {0x62, 0x07}, .count = 2, .repeat = true}}},
     .erases = {{{0xD8, 64 * kSpiKiB}, {0xC7, 0}}}},
    {.name = "SST25LF020A",
     .size = 256 * kSpiKiB,
     .ids = {{{.opcode = 0x90, .leadIn = 3, .bytes = {0xBF, 0x43}, .count = 2, .repeat = true},
              {.opcode = 0xAB, .leadIn = 3, .bytes = {0xBF, 0x43}, .count = 2, .repeat = true}}},
     .erases = {{{0x20, 4 * kSpiKiB}, {0x52, 32 * kSpiKiB}, {0xD8, 64 * kSpiKiB}, {0x60, 0}, {0xC7, 0}}},
     .autoIncrement = SpiAutoIncrement::Byte,
     .enableWriteStatus = true,
     .protectedAtPowerOn = 0x0C},
    {.name = "SST25VF016B",
     .size = 2048 * kSpiKiB,
     .ids = {{{.opcode = 0x90, .leadIn = 3, .bytes = {0xBF, 0x41}, .count = 2, .repeat = true},
              {.opcode = 0xAB, .leadIn = 3, .bytes = {0xBF, 0x41}, .count = 2, .repeat = true},
              {.opcode = 0x9F, .bytes = {0xBF, 0x25, 0x41}, .count = 3}}},
     .erases = {{{0x20, 4 * kSpiKiB}, {0x52, 32 * kSpiKiB}, {0xD8, 64 * kSpiKiB}, {0x60, 0}, {0xC7, 0}}},
     .autoIncrement = SpiAutoIncrement::Word,
     .enableWriteStatus = true,
     .protectedAtPowerOn = 0x1C},
    {.name = "PM25LV040",
     .size = 512 * kSpiKiB,
     .ids = {{{.opcode = 0x90, .leadIn = 3, .bytes = {0x9D, 0x7E}, .count = 2, .repeat = true}}},
     .erases = {{{0x20, 4 * kSpiKiB}, {0xD8, 64 * kSpiKiB}, {0xC7, 0}}}},
    {.name = "W25B40",
     .size = 512 * kSpiKiB,
     .ids = {{{.opcode = 0x90, .leadIn = 3, .bytes = {0xEF, 0x32}, .count = 2, .repeat = true}}},
     .erases = {{{0x20, 4 * kSpiKiB}, {0xD8, 64 * kSpiKiB}, {0xC7, 0}}}},
    {.name = "MX25L4005",
     .size = 512 * kSpiKiB,
     .ids = {{{.opcode = 0x90, .leadIn = 3, .bytes = {0xC2, 0x12}, .count = 2, .repeat = true},
              {.opcode = 0xAB, .leadIn = 3, .bytes = {0x12}, .count = 1, .repeat = true},
              {.opcode = 0x9F, .bytes = {0xC2, 0x20, 0x13}, .count = 3}}},
     .erases = {{{0x20, 4 * kSpiKiB}, {0xD8, 64 * kSpiKiB}, {0x60, 0}, {0xC7, 0}}}},
    {.name = "S25FL016A",  // JEDEC 9Fh only
     .size = 2048 * kSpiKiB,
     .ids = {{{.opcode = 0x9F, .bytes = {0x01, 0x02, 0x14}, .count = 3}}},
     .erases = {{{0xD8, 64 * kSpiKiB}, {0x60, 0}, {0xC7, 0}}}},
    {.name = "AT25F2048",  // its own ID opcode 15h, after an address
     .size = 256 * kSpiKiB,
     .ids = {{{.opcode = 0x15, .leadIn = 3, .bytes = {0x1F, 0x63}, .count = 2, .repeat = true}}},
     .erases = {{{0x52, 64 * kSpiKiB}, {0x62, 0}}}},
}};

const SpiChipPart* findSpiPart(std::string_view name);

// How long the part is busy.
struct SpiTiming {
  std::chrono::nanoseconds statusWrite{std::chrono::milliseconds(10)};
  std::chrono::nanoseconds blockErase{std::chrono::milliseconds(60)};  // any block
  std::chrono::nanoseconds chipErase{std::chrono::milliseconds(400)};
};

class SpiFlashChip {
 public:
  // `memory` is the drive's flash memory. Addresses wrap at the part's size;
  // beyond the memory's end (a part larger than the drive's image) the chip
  // reads FFh and programs nothing. The memory's sector size must divide
  // the part's smallest erase block (std::invalid_argument otherwise).
  SpiFlashChip(const SpiChipPart& part, FlashMemory& memory, platform::Clock& clock, SpiTiming timing = {});

  const SpiChipPart& part() const { return part_; }

  // One chip-select cycle.
  std::vector<std::uint8_t> transfer(std::span<const std::uint8_t> out, std::size_t readCount);

  // What the chip did, for tests.
  std::uint8_t statusRegister();
  std::uint32_t accepted(std::uint8_t opcode) const;
  std::uint32_t refused(std::uint8_t opcode) const;
  std::uint32_t erases() const { return erases_; }
  std::uint32_t programmedBytes() const { return programmedBytes_; }

  // The next program or erase that starts never finishes: the status
  // register's busy bit stays set for good and the array keeps what it held.
  void hangNextOperation() { hangNext_ = true; }
  bool hung() const { return hung_; }

 private:
  bool busy();
  std::uint8_t readByte(std::uint32_t address) const;
  bool program(std::uint32_t address, std::span<const std::uint8_t> data);
  bool erase(std::uint32_t address, std::uint32_t size);
  bool run(std::span<const std::uint8_t> out, std::size_t readCount, std::vector<std::uint8_t>& in, bool statusEnabled);
  std::uint32_t address(std::span<const std::uint8_t> out) const;

  const SpiChipPart& part_;
  FlashMemory& memory_;
  platform::Clock& clock_;
  SpiTiming timing_;
  std::chrono::nanoseconds busyUntil_{0};
  bool writeEnabled_ = false;
  bool statusWriteEnabled_ = false;  // 50h just before
  std::uint8_t protection_ = 0;
  bool autoIncrement_ = false;
  std::uint32_t nextAddress_ = 0;
  std::map<std::uint8_t, std::uint32_t> accepted_;
  std::map<std::uint8_t, std::uint32_t> refused_;
  std::uint32_t erases_ = 0;
  std::uint32_t programmedBytes_ = 0;
  bool hangNext_ = false;
  bool hung_ = false;
  bool hang();
};

}  // namespace zeffra::sim
