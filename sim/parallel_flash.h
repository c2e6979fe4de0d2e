// A parallel flash chip on a drive controller's external bus, as the host
// reaches it through the controller's flash access mode: a JEDEC state
// machine over bus cycles (address, data) on top of the drive's one flash
// memory model (sim/flash_memory.h), which the drive's own loaders program
// directly.
//
// Cycles the chip understands (U1/U2 = 5555h/2AAAh, or AAAAh/5555h for a
// part with alternate unlock addresses; the address compare is exact on the
// low 16 bits):
//   AAh@U1 55h@U2 90h@U1   software ID: reads at 0 give the maker, at the
//                          part's device-ID address (1 or 2) the device
//   AAh@U1 55h@U2 F0h@U1   (or F0h anywhere) back to reading the array
//   AAh@U1 55h@U2 A0h@U1   byte program: the next write programs one byte
//                          (bits are only cleared); page parts load a page
//                          of 128 bytes instead and write it whole (the page
//                          is erased by the part itself) once 128 bytes are
//                          loaded or the host reads before that
//   AAh@U1 55h@U2 80h@U1 AAh@U1 55h@U2 10h@U1   chip erase (byte parts)
// A cycle out of order drops the sequence; a program cycle without its
// unlock does nothing. While the part works, a read returns the status
// byte: DQ7 the complement of the data's bit 7 (0 while erasing), DQ6
// toggling from read to read.
#pragma once

#include "sim/flash_memory.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zeffra::sim {

enum class ParallelWrite : std::uint8_t { Byte, Page };
enum class UnlockAddresses : std::uint8_t { Normal, Alternate };

struct ParallelChipPart {
  std::string_view name;
  std::uint8_t maker = 0;
  std::uint8_t device = 0;
  std::size_t size = 0;
  ParallelWrite write = ParallelWrite::Byte;
  UnlockAddresses unlock = UnlockAddresses::Normal;
  std::uint8_t deviceIdAddress = 1;
};

inline constexpr std::size_t kParallelPageSize = 128;

// The parts a machine file can put on a drive's flash bus.
inline constexpr std::array<ParallelChipPart, 12> kParallelChipParts{{
    {.name = "SST39VF080", .maker = 0xBF, .device = 0xD8, .size = 1u << 20},
    {.name = "M29W400BB", .maker = 0x20, .device = 0xEF, .size = 512u << 10,
     .unlock = UnlockAddresses::Alternate, .deviceIdAddress = 2},
    {.name = "SST39SF040", .maker = 0xBF, .device = 0xB7, .size = 512u << 10},
    {.name = "MX29F040", .maker = 0xC2, .device = 0xA4, .size = 512u << 10},
    {.name = "W29C040", .maker = 0xDA, .device = 0x46, .size = 512u << 10, .write = ParallelWrite::Page},
    {.name = "SST39SF010", .maker = 0xBF, .device = 0xB5, .size = 128u << 10},
    {.name = "AT29C010A", .maker = 0x1F, .device = 0xD5, .size = 128u << 10, .write = ParallelWrite::Page},
    {.name = "SST39SF512", .maker = 0xBF, .device = 0xB4, .size = 64u << 10},
    {.name = "AT49F512", .maker = 0x1F, .device = 0x03, .size = 64u << 10},
    {.name = "W29EE512", .maker = 0xDA, .device = 0xC8, .size = 64u << 10, .write = ParallelWrite::Page},
    {.name = "AT29C512", .maker = 0x1F, .device = 0x5D, .size = 64u << 10, .write = ParallelWrite::Page},
    // A part no updater knows.
    {.name = "XK28F512", .maker = 0x5A, .device = 0x3C, .size = 64u << 10},
}};

const ParallelChipPart* findParallelPart(std::string_view name);

// Faults of the part: page writes whose last byte comes out wrong (so data
// polling never sees it), the first `count` of them or all.
struct ParallelChipFaults {
  std::optional<std::uint32_t> badPageWrites;  // 0 or absent: none; UINT32_MAX: every one
};

class ParallelFlashChip {
 public:
  // `memory` is the drive's flash memory; addresses beyond the part's size
  // wrap, as the upper address lines are not connected.
  ParallelFlashChip(const ParallelChipPart& part, FlashMemory& memory, platform::Clock& clock,
                    ParallelChipFaults faults = {});

  const ParallelChipPart& part() const { return part_; }
  void write(std::uint32_t address, std::uint8_t data);
  std::uint8_t read(std::uint32_t address);

  // What the chip did, for tests.
  std::uint32_t programmedBytes() const { return programmedBytes_; }
  std::uint32_t pageWrites() const { return pageWrites_; }
  std::uint32_t chipErases() const { return chipErases_; }
  std::uint32_t ignoredCycles() const { return ignoredCycles_; }

  // The next program, page write or erase that starts never finishes: the
  // part stays at work (toggle bit toggling, DQ7 the complement of the
  // byte) for good and the array keeps what it held.
  void hangNextOperation() { hangNext_ = true; }
  bool hung() const { return hung_; }

 private:
  enum class State { Read, Unlock1, Unlock2, Id, Program, PageLoad, EraseSetup, EraseUnlock1, EraseUnlock2 };
  std::uint32_t wrap(std::uint32_t address) const { return static_cast<std::uint32_t>(address % part_.size); }
  bool working();
  std::uint8_t statusByte();
  void command(std::uint8_t code, State idle);
  void flushPage();

  const ParallelChipPart& part_;
  FlashMemory& memory_;
  platform::Clock& clock_;
  ParallelChipFaults faults_;
  State state_ = State::Read;
  bool idMode_ = false;
  bool toggle_ = false;
  std::uint8_t pollData_ = 0xFF;  // the byte being programmed (DQ7 polling)
  std::uint32_t pageBase_ = 0;
  std::vector<std::optional<std::uint8_t>> page_;
  std::chrono::nanoseconds busyUntil_{0};
  std::uint32_t stuckAddress_ = 0;  // the last byte loaded into the page
  std::uint32_t programmedBytes_ = 0;
  std::uint32_t pageWrites_ = 0;
  std::uint32_t chipErases_ = 0;
  std::uint32_t ignoredCycles_ = 0;
  bool hangNext_ = false;
  bool hung_ = false;
  bool hang(std::uint8_t pollData);
};

}  // namespace zeffra::sim
