/*
 * Runs the bus-cycle state machine of a parallel flash part over the drive's FlashMemory. write()
 * walks the unlock sequence through state_, and command() turns the third cycle into ID mode,
 * reset, byte program, page load or erase setup. Each program, page write or erase sets busyUntil_
 * from memory_.readyAt(); until the clock passes that time, read() returns the status byte and
 * write() ignores cycles. A page load is written out when full, when a byte of another page
 * arrives, or when the host reads. A pending hang makes the next operation one that never ends.
 */
#include "sim/parallel_flash.h"

#include <algorithm>
#include <limits>

namespace zeffra::sim {

// Linear search for an exact name match; nullptr if none matches.
const ParallelChipPart* findParallelPart(std::string_view name) {
  for (const auto& p : kParallelChipParts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

namespace {
constexpr std::uint8_t kUnlock1 = 0xAA;
constexpr std::uint8_t kUnlock2 = 0x55;
constexpr std::uint8_t kSoftwareId = 0x90;
constexpr std::uint8_t kResetToRead = 0xF0;
constexpr std::uint8_t kProgram = 0xA0;
constexpr std::uint8_t kEraseSetup = 0x80;
constexpr std::uint8_t kChipErase = 0x10;
}  // namespace

ParallelFlashChip::ParallelFlashChip(const ParallelChipPart& part, FlashMemory& memory, platform::Clock& clock,
                                     ParallelChipFaults faults)
    : part_(part), memory_(memory), clock_(clock), faults_(faults) {}

// A hung part works for good and writes nothing.
bool ParallelFlashChip::hang(std::uint8_t pollData) {
  // The request is used once; with busyUntil_ at its maximum and hung_ set, working() stays true
  // from then on.
  if (!hangNext_) return false;
  hangNext_ = false;
  hung_ = true;
  pollData_ = pollData;
  busyUntil_ = std::chrono::nanoseconds::max();
  return true;
}

bool ParallelFlashChip::working() {
  // Busy for good once hung, otherwise until the clock reaches the time the memory reported ready.
  return hung_ || clock_.now() < busyUntil_;
}

std::uint8_t ParallelFlashChip::statusByte() {
  // Each call flips DQ6, so two reads in a row differ while busy. Bit 3 is always set, and DQ7 is
  // the complement of bit 7 of pollData_. Example: pollData_ 7Fh gives 80h | 40h | 08h = C8h on
  // the first read.
  toggle_ = !toggle_;
  const std::uint8_t dq7 = static_cast<std::uint8_t>(~pollData_ & 0x80);
  return static_cast<std::uint8_t>(dq7 | (toggle_ ? 0x40 : 0x00) | 0x08);
}

std::uint8_t ParallelFlashChip::read(std::uint32_t address) {
  // A read ends a page load: the part starts writing what it has.
  if (state_ == State::PageLoad) flushPage();
  if (working()) return statusByte();
  // The upper lines are not decoded; on a 64 KiB part, 10005h reads 0005h.
  const std::uint32_t a = wrap(address);
  if (idMode_) {
    if (a == 0) return part_.maker;
    if (a == part_.deviceIdAddress) return part_.device;
    return 0x00;
  }
  if (a >= memory_.size()) return 0xFF;  // a part larger than the drive's image: erased above it
  return memory_.contents()[a];
}

void ParallelFlashChip::command(std::uint8_t code, State idle) {
  (void)idle;
  switch (code) {
    case kSoftwareId: idMode_ = true; state_ = State::Read; return;
    case kResetToRead: idMode_ = false; state_ = State::Read; return;
    case kProgram:
      // Page parts collect up to a page of bytes in page_ instead of programming one.
      state_ = part_.write == ParallelWrite::Page ? State::PageLoad : State::Program;
      page_.clear();
      return;
    case kEraseSetup: state_ = State::EraseSetup; return;
    default: ++ignoredCycles_; state_ = State::Read; return;
  }
}

void ParallelFlashChip::write(std::uint32_t address, std::uint8_t data) {
  const std::uint32_t full = wrap(address);
  // Unlock addresses are compared on the low 16 bits only, so 15555h also counts as 5555h.
  const std::uint16_t low = static_cast<std::uint16_t>(address & 0xFFFF);
  const bool alternate = part_.unlock == UnlockAddresses::Alternate;
  const std::uint16_t u1 = alternate ? 0xAAAA : 0x5555;
  const std::uint16_t u2 = alternate ? 0x5555 : 0x2AAA;

  if (working()) {
    ++ignoredCycles_;  // the part takes no cycle while it works
    return;
  }
  // F0h resets from any state, even mid-unlock, except while a program or page load takes it as
  // data.
  if (data == kResetToRead && state_ != State::Program && state_ != State::PageLoad) {
    idMode_ = false;
    state_ = State::Read;
    return;
  }
  switch (state_) {
    case State::Read:
    case State::Id:
      if (low == u1 && data == kUnlock1) {
        state_ = State::Unlock1;
      } else {
        ++ignoredCycles_;
      }
      return;
    case State::Unlock1:
      if (low == u2 && data == kUnlock2) {
        state_ = State::Unlock2;
      } else {
        ++ignoredCycles_;
        state_ = State::Read;
      }
      return;
    case State::Unlock2:
      if (low == u1) {
        command(data, State::Read);
      } else {
        ++ignoredCycles_;
        state_ = State::Read;
      }
      return;
    case State::Program: {
      // The state goes back to Read first, so each unlock programs one byte; a byte beyond the
      // memory is dropped.
      state_ = State::Read;
      if (full >= memory_.size()) return;
      if (hang(data)) return;
      const std::uint8_t byte[1] = {data};
      memory_.program(full, byte);
      ++programmedBytes_;
      pollData_ = data;
      busyUntil_ = memory_.readyAt();
      return;
    }
    case State::PageLoad: {
      // Example: full 27Fh gives base 200h and slot 7Fh.
      const std::uint32_t base = full - full % kParallelPageSize;
      if (page_.empty()) {
        pageBase_ = base;
        page_.assign(kParallelPageSize, std::nullopt);
      } else if (base != pageBase_) {
        // A byte of another page ends the load; the part writes the first.
        flushPage();
        // The byte that ended the load is not stored.
        return;
      }
      page_[full - base] = data;
      pollData_ = data;
      stuckAddress_ = full;
      // The part writes the page once all 128 slots hold a byte.
      if (std::all_of(page_.begin(), page_.end(), [](const auto& b) { return b.has_value(); })) flushPage();
      return;
    }
    case State::EraseSetup:
      state_ = (low == u1 && data == kUnlock1) ? State::EraseUnlock1 : State::Read;
      if (state_ == State::Read) ++ignoredCycles_;
      return;
    case State::EraseUnlock1:
      state_ = (low == u2 && data == kUnlock2) ? State::EraseUnlock2 : State::Read;
      if (state_ == State::Read) ++ignoredCycles_;
      return;
    case State::EraseUnlock2:
      state_ = State::Read;
      // Only byte parts erase the chip; on page parts the cycle is counted as ignored.
      if (low == u1 && data == kChipErase && part_.write == ParallelWrite::Byte) {
        if (hang(0xFF)) return;  // DQ7 reads 0 while erasing
        for (std::size_t i = 0; i < memory_.sectorCount(); ++i) memory_.eraseSector(i);
        ++chipErases_;
        pollData_ = 0xFF;
        busyUntil_ = memory_.readyAt();
      } else {
        ++ignoredCycles_;
      }
      return;
  }
}

// A page part erases the page and writes the bytes loaded; bytes not loaded
// come out erased. The write takes 5 ms.
void ParallelFlashChip::flushPage() {
  // The part returns to reading whether or not anything is written.
  state_ = State::Read;
  if (page_.empty() || pageBase_ >= memory_.size()) {
    page_.clear();
    return;
  }
  if (hang(pollData_)) {
    page_.clear();
    return;
  }
  // The page is cut at the end of the memory; slots never loaded are written as FFh.
  std::vector<std::uint8_t> bytes(std::min(kParallelPageSize, memory_.size() - pageBase_));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = page_[i].value_or(0xFF);
  bool bad = false;
  // UINT32_MAX is never counted down, so every page write goes bad; otherwise the count runs out.
  // With badPageWrites 1, only the first page is bad.
  if (faults_.badPageWrites && *faults_.badPageWrites > 0) {
    bad = true;
    if (*faults_.badPageWrites != std::numeric_limits<std::uint32_t>::max()) --*faults_.badPageWrites;
  }
  // The last loaded byte is stored as the complement of the polled data, so DQ7 polling never
  // matches it.
  if (bad && stuckAddress_ - pageBase_ < bytes.size()) bytes[stuckAddress_ - pageBase_] = static_cast<std::uint8_t>(~pollData_);
  // Every page write takes 5 ms; busyUntil_ follows the time the memory reports ready.
  memory_.writePage(pageBase_, bytes, std::chrono::milliseconds(5));
  page_.clear();
  ++pageWrites_;
  busyUntil_ = memory_.readyAt();
}

}  // namespace zeffra::sim
