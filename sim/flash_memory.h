// A flash memory part: bytes organised in equal sectors (the last one may be
// shorter), erased a sector at a time to FFh and programmed by clearing
// bits. Programming can only turn ones into zeros (new = old AND data): a 1
// programmed over a 0 stays 0, as on a real part, so data programmed over
// unerased contents comes out wrong and shows it.
//
// Every erase and program keeps the part busy for a while on the machine's
// clock. Operations issued while it is busy start when the previous one
// ends (the drive's loader issues them one after the other); a bus-cycle
// engine that polls the part asks busy() before its next command.
//
// The model knows nothing of drives: a drive's loader programs it directly,
// the port-level engines program it through bus cycles.
#pragma once

#include "platform/clock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zeffra::sim {

struct FlashTiming {
  std::chrono::nanoseconds sectorErase{std::chrono::milliseconds(25)};
  std::chrono::nanoseconds byteProgram{std::chrono::microseconds(7)};

  // 25 ms for every 4 KiB of the sector (at least 25 ms), 7 us a byte.
  static FlashTiming forSectorSize(std::size_t sectorSize);
};

class FlashMemory {
 public:
  static constexpr std::size_t kMinimumSectorSize = 256;
  static constexpr std::size_t kMaximumSectorSize = 0x10000;

  // `sectorSize` is a power of two from 256 to 64 KiB (std::invalid_argument
  // otherwise).
  FlashMemory(std::vector<std::uint8_t> contents, std::size_t sectorSize, platform::Clock& clock);
  FlashMemory(std::vector<std::uint8_t> contents, std::size_t sectorSize, platform::Clock& clock, FlashTiming timing);

  std::size_t size() const { return bytes_.size(); }
  std::size_t sectorSize() const { return sectorSize_; }
  std::size_t sectorCount() const { return (bytes_.size() + sectorSize_ - 1) / sectorSize_; }
  const std::vector<std::uint8_t>& contents() const { return bytes_; }

  // Puts another part's contents in (a chip swapped or written outside the
  // machine); no program cycle, no busy time.
  void replace(std::vector<std::uint8_t> contents);

  // Sets every byte of sector `index` to FFh. False when there is no such
  // sector (nothing happens).
  bool eraseSector(std::size_t index);
  // Sets `count` sectors from `first` to FFh as one operation that takes
  // `duration` (a part's block or chip erase over several sectors). False
  // when they are not all there (nothing happens).
  bool eraseSectors(std::size_t first, std::size_t count, std::chrono::nanoseconds duration);

  // Programs `data` at `address`: each byte becomes old AND new. False when
  // the range does not lie inside the part (nothing is programmed).
  bool program(std::size_t address, std::span<const std::uint8_t> data);

  // Erases every sector the range touches, then programs the range, as a
  // drive's loader writes a bank. False when the range does not lie inside
  // the part (nothing happens).
  bool eraseAndProgram(std::size_t address, std::span<const std::uint8_t> data);

  // A page part's page write: the part erases the page itself and writes it
  // whole, so the bytes are replaced; busy for `time`. False when the range
  // does not lie inside the part (nothing happens).
  bool writePage(std::size_t address, std::span<const std::uint8_t> data, std::chrono::nanoseconds time);

  // Whether an operation is still running, and when the last one ends.
  bool busy() const;
  std::chrono::nanoseconds readyAt() const { return busyUntil_; }

 private:
  void occupy(std::chrono::nanoseconds duration);

  std::vector<std::uint8_t> bytes_;
  std::size_t sectorSize_;
  platform::Clock* clock_;
  FlashTiming timing_;
  std::chrono::nanoseconds busyUntil_{0};
};

}  // namespace zeffra::sim
