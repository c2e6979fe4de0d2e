/*
 * Simulates an SPI flash chip on top of the drive's FlashMemory. transfer() handles one
 * chip-select cycle: it uses up the one-shot permission from 50h, runs the cycle through run(),
 * and tallies the opcode as accepted or refused. run() answers 05h even while busy, refuses
 * everything else while busy, and allows only the part's opcode and 04h during auto-increment. It
 * then tries the fixed opcodes, reads and the part's ID table, and, only with write enable, page
 * program, auto-increment programming and the part's erase table. program() and erase() check
 * bounds, consume a pending hang, and update the counters the controller compares to detect a
 * change to the flash.
 */
#include "sim/spi_flash.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace zeffra::sim {

const SpiChipPart* findSpiPart(std::string_view name) {
  for (const auto& p : kSpiChipParts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

namespace {
constexpr std::uint8_t kWriteStatus = 0x01;
constexpr std::uint8_t kPageProgram = 0x02;
constexpr std::uint8_t kRead = 0x03;
constexpr std::uint8_t kWriteDisable = 0x04;
constexpr std::uint8_t kReadStatus = 0x05;
constexpr std::uint8_t kWriteEnable = 0x06;
constexpr std::uint8_t kFastRead = 0x0B;
constexpr std::uint8_t kEnableWriteStatus = 0x50;
constexpr std::uint8_t kAutoIncrementByte = 0xAF;
constexpr std::uint8_t kAutoIncrementWord = 0xAD;
constexpr std::uint8_t kProtectionBits = 0x3C;
constexpr std::uint32_t kPage = 256;
}  // namespace

SpiFlashChip::SpiFlashChip(const SpiChipPart& part, FlashMemory& memory, platform::Clock& clock, SpiTiming timing)
    : part_(part), memory_(memory), clock_(clock), timing_(timing), protection_(part.protectedAtPowerOn) {
  for (const auto& e : part.erases) {
    // Whole-chip erases (size 0) and unused entries are skipped; for example, a 64 KiB block over
    // 4 KiB sectors passes.
    if (e.opcode && e.size && e.size % memory.sectorSize() != 0) {
      throw std::invalid_argument("the flash memory's sectors of " + std::to_string(memory.sectorSize()) +
                                  " bytes do not divide the " + std::string(part.name) + "'s erase blocks of " +
                                  std::to_string(e.size) + " bytes");
    }
  }
}

bool SpiFlashChip::busy() { return hung_ || clock_.now() < busyUntil_ || memory_.busy(); }

// A hung part stays busy for good and changes nothing; the operation counts
// as taken.
bool SpiFlashChip::hang() {
  if (!hangNext_) return false;
  hangNext_ = false;
  hung_ = true;
  return true;
}

std::uint8_t SpiFlashChip::statusRegister() {
  // Example: busy and write-enabled with protection 0Ch reads 0Fh.
  return static_cast<std::uint8_t>((busy() ? 0x01 : 0x00) | (writeEnabled_ ? 0x02 : 0x00) | protection_);
}

std::uint32_t SpiFlashChip::accepted(std::uint8_t opcode) const {
  auto it = accepted_.find(opcode);
  return it == accepted_.end() ? 0 : it->second;
}

std::uint32_t SpiFlashChip::refused(std::uint8_t opcode) const {
  auto it = refused_.find(opcode);
  return it == refused_.end() ? 0 : it->second;
}

std::uint32_t SpiFlashChip::address(std::span<const std::uint8_t> out) const {
  const std::uint32_t a = (std::uint32_t{out[1]} << 16) | (std::uint32_t{out[2]} << 8) | out[3];
  // A 24-bit address wraps at the part's size, so 040010h on a 256 KiB part addresses 000010h.
  return a % part_.size;
}

std::uint8_t SpiFlashChip::readByte(std::uint32_t address) const {
  const std::uint32_t a = address % part_.size;
  return a < memory_.size() ? memory_.contents()[a] : 0xFF;
}

bool SpiFlashChip::program(std::uint32_t address, std::span<const std::uint8_t> data) {
  // Written as a subtraction so that address + size cannot overflow; data that runs past the
  // memory is refused as a whole.
  if (address >= memory_.size() || memory_.size() - address < data.size()) return false;
  // The hang is taken only after the bounds check, and reports success while changing nothing.
  if (hang()) return true;
  if (!memory_.program(address, data)) return false;
  programmedBytes_ += static_cast<std::uint32_t>(data.size());
  return true;
}

bool SpiFlashChip::erase(std::uint32_t address, std::uint32_t size) {
  const std::size_t sector = memory_.sectorSize();
  if (hang()) return true;
  if (size == 0) {
    ++erases_;
    return memory_.eraseSectors(0, memory_.sectorCount(), timing_.chipErase);
  }
  // Rounds down to the start of the block; 12345h with 64 KiB blocks erases from 10000h.
  const std::uint32_t first = address / size * size;
  // Counted as done, but the erase counter stays unchanged.
  if (first >= memory_.size()) return true;  // above the drive's image: nothing there
  // A block that reaches past the memory's end is cut to the sectors that exist.
  const std::size_t count = std::min<std::size_t>(size / sector, memory_.sectorCount() - first / sector);
  ++erases_;
  return memory_.eraseSectors(first / sector, count, timing_.blockErase);
}

std::vector<std::uint8_t> SpiFlashChip::transfer(std::span<const std::uint8_t> out, std::size_t readCount) {
  std::vector<std::uint8_t> in(readCount, 0xFF);
  // A cycle with no bytes out is neither counted nor allowed to cancel a pending 50h.
  if (out.empty()) return in;
  const std::uint8_t opcode = out[0];
  // The 50h permission is taken before run(), so it lasts exactly one following cycle; a 50h cycle
  // sets it afresh for the next one.
  const bool statusEnabled = statusWriteEnabled_;
  statusWriteEnabled_ = false;
  if (run(out, readCount, in, statusEnabled)) {
    ++accepted_[opcode];
  } else {
    ++refused_[opcode];
  }
  return in;
}

// Carries out one cycle; false when the chip refuses it.
bool SpiFlashChip::run(std::span<const std::uint8_t> out, std::size_t readCount, std::vector<std::uint8_t>& in,
                       bool statusEnabled) {
  const std::uint8_t opcode = out[0];
  const std::size_t sent = out.size() - 1;  // bytes clocked after the opcode before the first one read
  // Status is answered before the busy check, so a host can poll it during a program or erase.
  if (opcode == kReadStatus) {
    const std::uint8_t s = statusRegister();
    std::fill(in.begin(), in.end(), s);
    return true;
  }
  if (busy()) return false;
  const std::uint8_t ownIncrement = part_.autoIncrement == SpiAutoIncrement::Byte   ? kAutoIncrementByte
                                    : part_.autoIncrement == SpiAutoIncrement::Word ? kAutoIncrementWord
                                                                                    : 0;
  // While auto-increment runs, only its own opcode and 04h get through (05h was handled above).
  if (autoIncrement_ && opcode != ownIncrement && opcode != kWriteDisable) return false;
  switch (opcode) {
    case kWriteEnable: writeEnabled_ = true; return true;
    case kWriteDisable:
      writeEnabled_ = false;
      autoIncrement_ = false;
      return true;
    case kEnableWriteStatus:
      if (!part_.enableWriteStatus) return false;
      statusWriteEnabled_ = true;
      return true;
    case kWriteStatus:
      // Needs at least one status byte after the opcode; only bits 2 to 5 are kept.
      if ((!writeEnabled_ && !statusEnabled) || sent < 1) return false;
      protection_ = out[1] & kProtectionBits;
      writeEnabled_ = false;
      busyUntil_ = clock_.now() + timing_.statusWrite;
      return true;
    default: break;
  }
  if (opcode == kRead || opcode == kFastRead) {
    // A fast read has one dummy byte after the three address bytes, so data starts one position
    // later.
    const std::size_t lead = opcode == kRead ? 3 : 4;
    if (sent < 3) return false;
    const std::uint32_t a = address(out);
    for (std::size_t i = 0; i < readCount; ++i) {
      const std::size_t position = sent + i;
      // Positions count bytes clocked after the opcode. Example: 03h plus 3 address bytes and 2
      // reads gives positions 3 and 4, data from a and a + 1. Positions inside the lead-in stay
      // FFh.
      if (position >= lead) in[i] = readByte(static_cast<std::uint32_t>(a + position - lead));
    }
    return true;
  }
  // The first matching ID entry answers. Example: M25P40 given ABh alone with 5 reads returns FFh
  // FFh FFh 12h 12h; given 9Fh with 5 reads it returns 20h 20h 13h FFh FFh, since that entry does
  // not repeat.
  for (const auto& id : part_.ids) {
    if (id.opcode == 0 || id.opcode != opcode) continue;
    for (std::size_t i = 0; i < readCount; ++i) {
      const std::size_t position = sent + i;
      if (position < id.leadIn) continue;
      const std::size_t k = position - id.leadIn;
      if (k < id.count || id.repeat) in[i] = id.bytes[k % id.count];
    }
    return true;
  }
  // Every program and erase below, including continuing auto-increment cycles, needs write enable.
  if (!writeEnabled_) return false;
  if (opcode == kPageProgram) {
    if (sent < 4 || protection_) return false;
    const std::uint32_t a = address(out);
    auto data = out.subspan(4);
    // out holds at least 5 bytes here, so one data byte always exists.
    if (ownIncrement) data = data.first(1);  // byte programming only
    std::vector<std::uint8_t> page(kPage, 0xFF);
    // Example: offset F0h with 20h bytes fills F0h–FFh and then 00h–0Fh. Since that wraps, the
    // range programmed is the whole page, with the untouched bytes left FFh; FFh clears no bits.
    const std::uint32_t offset = a % kPage;
    // Bytes past the page's end wrap to its start, the last ones win.
    std::vector<bool> touched(kPage, false);
    for (std::size_t i = 0; i < data.size(); ++i) {
      page[(offset + i) % kPage] = data[i];
      touched[(offset + i) % kPage] = true;
    }
    // Write enable is cleared even if program() then refuses the range.
    writeEnabled_ = false;
    const std::uint32_t base = a - offset;
    std::size_t first = kPage, last = 0;
    for (std::size_t i = 0; i < kPage; ++i) {
      if (touched[i]) {
        first = std::min(first, i);
        last = i;
      }
    }
    return program(static_cast<std::uint32_t>(base + first), std::span(page).subspan(first, last - first + 1));
  }
  if (opcode == ownIncrement && ownIncrement) {
    const std::size_t width = part_.autoIncrement == SpiAutoIncrement::Word ? 2 : 1;
    if (protection_) return false;
    std::uint32_t a = nextAddress_;
    std::span<const std::uint8_t> data;
    if (!autoIncrement_) {
      // The first cycle is the opcode, 3 address bytes and the data bytes (1 or 2).
      if (sent != 3 + width) return false;
      a = address(out);
      if (width == 2 && a % 2) return false;
      data = out.subspan(4);
    } else {
      // Later cycles carry only the opcode and the data; the address comes from nextAddress_.
      if (sent != width) return false;
      data = out.subspan(1);
    }
    // The whole unit must fit below the part's size, with no wrapping.
    if (a >= part_.size || part_.size - a < width) return false;
    if (!program(a, data)) return false;
    autoIncrement_ = true;
    nextAddress_ = static_cast<std::uint32_t>(a + width);
    return true;
  }
  for (const auto& e : part_.erases) {
    if (e.opcode == 0 || e.opcode != opcode) continue;
    if (protection_) return false;
    // Block erases need the three address bytes; chip erases (size 0) ignore them.
    if (e.size && sent < 3) return false;
    writeEnabled_ = false;
    return erase(e.size ? address(out) : 0, e.size);
  }
  // Unknown opcodes, and ones this part lacks, are refused.
  return false;
}

}  // namespace zeffra::sim
