/*
 * Implements FlashMemory. Each erase or program first range-checks, returning false with no byte
 * or busy time changed. It then alters bytes_ at once and calls occupy to move busyUntil_ forward
 * on the shared clock, so operations queue one after another.
 */
#include "sim/flash_memory.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>

namespace zeffra::sim {

FlashTiming FlashTiming::forSectorSize(std::size_t sectorSize) {
  FlashTiming t;
  // 4096 gives 25 ms and 65536 gives 16 × 25 = 400 ms. A 256-byte sector divides to 0 and is
  // raised to 25 ms. byteProgram keeps its default.
  t.sectorErase = std::chrono::milliseconds(25) * static_cast<std::int64_t>(std::max<std::size_t>(1, sectorSize / 4096));
  return t;
}

FlashMemory::FlashMemory(std::vector<std::uint8_t> contents, std::size_t sectorSize, platform::Clock& clock)
    : FlashMemory(std::move(contents), sectorSize, clock, FlashTiming::forSectorSize(sectorSize)) {}

FlashMemory::FlashMemory(std::vector<std::uint8_t> contents, std::size_t sectorSize, platform::Clock& clock,
                         FlashTiming timing)
    : bytes_(std::move(contents)), sectorSize_(sectorSize), clock_(&clock), timing_(timing) {
  // Contents of any length, empty included, are accepted. has_single_bit rejects sizes such as
  // 3000.
  if (sectorSize < kMinimumSectorSize || sectorSize > kMaximumSectorSize || !std::has_single_bit(sectorSize)) {
    throw std::invalid_argument("flash sector size " + std::to_string(sectorSize) +
                                " is not a power of two from 256 to 65536");
  }
}

// The busy time and the sector size stay as they were.
void FlashMemory::replace(std::vector<std::uint8_t> contents) { bytes_ = std::move(contents); }

void FlashMemory::occupy(std::chrono::nanoseconds duration) {
  // An idle part starts from now, and a busy one queues after busyUntil_. An erase of 25 ms
  // followed by 100 bytes at 10 us ends at 26 ms.
  busyUntil_ = std::max(busyUntil_, clock_->now()) + duration;
}

bool FlashMemory::busy() const { return clock_->now() < busyUntil_; }

bool FlashMemory::eraseSector(std::size_t index) {
  if (index >= sectorCount()) return false;
  const std::size_t first = index * sectorSize_;
  // The end is clamped for a short last sector. With 3 × 4096 + 100 bytes, sector 3 covers
  // 12288..12387.
  const std::size_t last = std::min(bytes_.size(), first + sectorSize_);
  std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(first), bytes_.begin() + static_cast<std::ptrdiff_t>(last),
            std::uint8_t{0xFF});
  occupy(timing_.sectorErase);
  return true;
}

bool FlashMemory::eraseSectors(std::size_t first, std::size_t count, std::chrono::nanoseconds duration) {
  // The check is written to avoid overflowing first + count. A count of 0 at first ==
  // sectorCount() passes and only adds `duration`.
  if (first > sectorCount() || sectorCount() - first < count) return false;
  const std::size_t begin = first * sectorSize_;
  const std::size_t end = std::min(bytes_.size(), (first + count) * sectorSize_);
  std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(begin), bytes_.begin() + static_cast<std::ptrdiff_t>(end),
            std::uint8_t{0xFF});
  occupy(duration);
  return true;
}

bool FlashMemory::program(std::size_t address, std::span<const std::uint8_t> data) {
  if (address > bytes_.size() || bytes_.size() - address < data.size()) return false;
  for (std::size_t i = 0; i < data.size(); ++i) bytes_[address + i] &= data[i];
  // Busy time grows with the byte count; an empty span adds none.
  occupy(timing_.byteProgram * static_cast<std::int64_t>(data.size()));
  return true;
}

bool FlashMemory::writePage(std::size_t address, std::span<const std::uint8_t> data, std::chrono::nanoseconds time) {
  if (address > bytes_.size() || bytes_.size() - address < data.size()) return false;
  std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(address));
  occupy(time);
  return true;
}

// This check runs before the early return below, so out-of-range data still fails even when empty.
bool FlashMemory::eraseAndProgram(std::size_t address, std::span<const std::uint8_t> data) {
  if (address > bytes_.size() || bytes_.size() - address < data.size()) return false;
  // The last-sector formula below needs at least one byte.
  if (data.empty()) return true;
  const std::size_t first = address / sectorSize_;
  // Data of 4096 bytes at 6144 gives sectors 1 to 2. Each erase and the program queue on the busy
  // time in turn.
  const std::size_t last = (address + data.size() - 1) / sectorSize_;
  for (std::size_t s = first; s <= last; ++s) eraseSector(s);
  return program(address, data);
}

}  // namespace zeffra::sim
