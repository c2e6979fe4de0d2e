#include "port/ata_primitives.h"

#include "port/serial_bounds.h"
#include "system/hi_timer.h"

#include <algorithm>
#include <cstring>

namespace zeffra {

namespace {
// The status bits (kBusy, kDataRequest, kError) are the task file's.
constexpr std::uint8_t kPacket = 0xA0;
constexpr std::uint8_t kDeviceReset = 0x08;
constexpr std::uint8_t kEnterFlash = 0x80;
constexpr std::uint8_t kEnterFlashKey = 0x2A;
constexpr std::uint8_t kLeaveFlash = 0x81;
constexpr std::uint8_t kMemoryRead = 0x00;
constexpr std::uint8_t kMemoryWrite = 0x01;
constexpr std::uint8_t kTransferCounts = 0x04;
constexpr std::uint8_t kTransfer = 0x05;
constexpr std::uint8_t kSignatureLow = 0x14;
constexpr std::uint8_t kSignatureHigh = 0xEB;

bool flashModeStatus(std::uint8_t s) { return s == 0x71 || s == 0x72 || s == 0x73; }
}  // namespace

AtaPrimitives::AtaPrimitives(TNtPort& kit) : kit_(kit) {}

void AtaPrimitives::setSelection(std::uint16_t base, AtaDriveSelect select) {
  base_ = base;
  select_ = select;
}

void AtaPrimitives::setFamily(std::uint16_t memoryOffset, CountLayout layout, std::uint8_t readyValue) {
  memoryOffset_ = memoryOffset;
  layout_ = layout;
  readyValue_ = readyValue;
}

std::uint8_t AtaPrimitives::ReadStatus() {
  auto w = window();
  select(w);
  return w.status();
}

bool AtaPrimitives::PacketCommand(std::uint16_t base, AtaDriveSelect driveSelect, const AtaCdb& cdb,
                                  AtaCommandOutcome& outcome, std::span<std::uint8_t> buffer, std::uint16_t byteLimit,
                                  PacketDirection direction) {
  setSelection(base, driveSelect);
  outcome = AtaCommandOutcome{};
  HiTimer timer;
  timer.Start(true);
  auto w = window();
  select(w);
  const auto expired = [&] { return timer.ElapsedSeconds() > timeoutSeconds_; };
  std::uint32_t moved = 0;

  enum class End { Good, Timeout, Error } end = End::Good;
  [&] {
    // Neither BSY nor DRQ before the command.
    while (w.status() & (kBusy | kDataRequest)) {
      if (expired()) {
        end = End::Timeout;
        return;
      }
      pollPause();
    }
    select(w);
    w.write(TaskRegister::Features, 0);
    w.write(TaskRegister::CylinderLow, static_cast<std::uint8_t>(byteLimit & 0xFF));
    w.write(TaskRegister::CylinderHigh, static_cast<std::uint8_t>(byteLimit >> 8));
    w.write(TaskRegister::Command, kPacket);
    // DRQ without BSY and ERR: the drive takes the command block.
    for (;;) {
      pollPause();
      select(w);
      if ((w.status() & (kBusy | kDataRequest | kError)) == kDataRequest) break;
      if (expired()) {
        end = End::Timeout;
        return;
      }
    }
    select(w);
    for (std::size_t i = 0; i < 12; i += 2) w.writeData(static_cast<std::uint16_t>(cdb[i] | (cdb[i + 1] << 8)));
    // The data phases.
    for (;;) {
      pollPause();
      while (w.status() & kBusy) {
        if (expired()) {
          end = End::Timeout;
          return;
        }
        pollPause();
      }
      select(w);
      const std::uint8_t status = w.status();
      if (status & kError) {
        end = End::Error;
        return;
      }
      if (!(status & kDataRequest)) return;
      select(w);
      const std::uint32_t count = w.read(TaskRegister::CylinderLow) | (w.read(TaskRegister::CylinderHigh) << 8);
      const bool toHost = w.read(TaskRegister::SectorCount) & 0x02;
      const std::uint32_t words = (count + 1) / 2;
      if (toHost) {
        for (std::uint32_t i = 0; i < words; ++i) {
          select(w);
          const std::uint16_t word = w.readData();
          if (direction != PacketDirection::In) continue;
          if (moved + 2 <= buffer.size()) {
            buffer[moved] = static_cast<std::uint8_t>(word & 0xFF);
            buffer[moved + 1] = static_cast<std::uint8_t>(word >> 8);
            moved += 2;
          } else if (moved < buffer.size()) {
            buffer[moved] = static_cast<std::uint8_t>(word & 0xFF);
            moved += 1;
          }
          // Past the capacity: read and discarded.
        }
      } else {
        std::uint32_t i = 0;
        if (direction == PacketDirection::Out) {
          for (; i < words && moved + 1 < buffer.size(); ++i) {
            select(w);
            w.writeData(static_cast<std::uint16_t>(buffer[moved] | (buffer[moved + 1] << 8)));
            moved += 2;
          }
        }
        for (; i < words; ++i) {
          select(w);
          w.writeData(0);  // the caller supplied less than the drive asks for
        }
      }
    }
  }();
  timer.Stop();
  outcome.lastCdb = cdb;
  outcome.elapsedSeconds = timer.TotalSeconds();
  switch (end) {
    case End::Good:
      outcome.status = 1;
      outcome.bytesTransferred = moved;
      outcome.timedOut = false;
      return true;
    case End::Timeout:
      ResetAndCheckSignature(base, driveSelect);
      outcome.timedOut = true;
      outcome.bytesTransferred = 0;
      outcome.status = 0;
      return false;
    case End::Error: {
      outcome.timedOut = false;
      outcome.bytesTransferred = 0;
      std::array<std::uint8_t, 18> sense{};
      AtaCommandOutcome senseOutcome;
      if (PacketCommand(base, driveSelect, kRequestSenseCdb, senseOutcome, sense, 18, PacketDirection::In)) {
        outcome.senseKey = sense[2] & 0x0F;
        outcome.asc = sense[12];
        outcome.ascq = sense[13];
        outcome.status = 2;
      } else {
        outcome.status = 0;
      }
      return false;
    }
  }
  return false;
}

bool AtaPrimitives::ResetAndCheckSignature(std::uint16_t base, AtaDriveSelect driveSelect) {
  setSelection(base, driveSelect);
  auto w = window();
  select(w);
  w.write(TaskRegister::Features, 0);
  w.write(TaskRegister::SectorCount, 0);
  w.write(TaskRegister::CylinderLow, 0);
  w.write(TaskRegister::CylinderHigh, 0);
  w.write(TaskRegister::Command, kDeviceReset);
  HiTimer timer;
  timer.WaitMilliseconds(kResetSettleMs);
  timer.Start(true);
  std::uint8_t status = w.status();
  while (status & kBusy) {
    select(w);
    if (w.read(TaskRegister::CylinderLow) == kSignatureLow && w.read(TaskRegister::CylinderHigh) == kSignatureHigh) return true;
    pollPause();
    if ((status & kDataRequest) || timer.ElapsedSeconds() > timeoutSeconds_) return false;
    status = w.status();
  }
  return w.read(TaskRegister::CylinderLow) == kSignatureLow && w.read(TaskRegister::CylinderHigh) == kSignatureHigh;
}

bool AtaPrimitives::InquiryAt(std::uint16_t base, AtaDriveSelect driveSelect, std::string& text) {
  timeoutSeconds_ = kProbeResetTimeoutSeconds;
  if (!ResetAndCheckSignature(base, driveSelect)) return false;
  timeoutSeconds_ = kProbeInquiryTimeoutSeconds;
  std::array<std::uint8_t, 96> data{};
  AtaCommandOutcome outcome;
  if (PacketCommand(base, driveSelect, kInquiryCdb, outcome, data, 96, PacketDirection::In)) {
    // Only what the drive sent counts; the rest reads as zero.
    const std::size_t got = std::min<std::size_t>(outcome.bytesTransferred, data.size());
    std::fill(data.begin() + static_cast<std::ptrdiff_t>(got), data.end(), 0);
    const char* p = reinterpret_cast<const char*>(data.data() + 8);
    text.assign(p, strnlen(p, kIdentityLength));
  } else if (outcome.timedOut) {
    text = kAbnormalDevice;
  } else {
    text.clear();
  }
  return true;
}

bool AtaPrimitives::TestUnitReady() {
  return PacketCommand(base_, select_, kTestUnitReadyCdb, outcome_, shared_, 0, PacketDirection::None);
}

bool AtaPrimitives::WaitUnitReady(double seconds, double pauseMs) {
  HiTimer timer;
  timer.Start(true);
  for (;;) {
    const bool good = TestUnitReady();
    const bool becoming = outcome_.status == 2 && ((outcome_.senseKey == 2 && outcome_.asc == 4) || outcome_.senseKey == 6);
    if (!becoming) return good;
    if (seconds > 0 && timer.ElapsedSeconds() >= seconds) return false;
    HiTimer pause;
    pause.WaitMilliseconds(pauseMs);
  }
}

void AtaPrimitives::UnlockFlashAccess() {
  PacketCommand(base_, select_, kUnlockCdb, outcome_, shared_, 0, PacketDirection::None);
}

bool AtaPrimitives::EnterFlashMode() {
  HiTimer timer;
  timer.WaitMilliseconds(kEnterFlashSettleMs);
  auto w = window();
  select(w);
  for (int i = 0; i < kEnterFlashTries; ++i) {
    w.write(TaskRegister::SectorNumber, kEnterFlashKey);
    w.write(TaskRegister::Command, kEnterFlash);
    timer.WaitMilliseconds(kEnterFlashPauseMs);
    if (flashModeStatus(w.status())) return true;
  }
  return false;
}

void AtaPrimitives::LeaveFlashMode() {
  auto w = window();
  select(w);
  if (flashModeStatus(w.status())) w.write(TaskRegister::Command, kLeaveFlash);
}

bool AtaPrimitives::WaitStatusValue(std::uint8_t value) {
  if (giveUp_ && timedOut_) return false;
  auto w = window();
  const bool reached = pollWithin(kStatusValueWait, [&] { return w.status() == value; });
  if (!reached) timedOut_ = true;
  return reached;
}

bool AtaPrimitives::MemoryWrite(std::uint16_t slot, std::uint8_t byte) {
  const auto address = static_cast<std::uint16_t>(slot + memoryOffset_);
  auto w = window();
  select(w);
  w.write(TaskRegister::CylinderLow, static_cast<std::uint8_t>(address & 0xFF));
  w.write(TaskRegister::CylinderHigh, static_cast<std::uint8_t>(address >> 8));
  w.write(TaskRegister::SectorNumber, byte);
  w.write(TaskRegister::Command, kMemoryWrite);
  return WaitStatusValue(readyValue_);
}

std::uint8_t AtaPrimitives::MemoryRead(std::uint16_t slot) {
  const auto address = static_cast<std::uint16_t>(slot + memoryOffset_);
  auto w = window();
  select(w);
  w.write(TaskRegister::CylinderLow, static_cast<std::uint8_t>(address & 0xFF));
  w.write(TaskRegister::CylinderHigh, static_cast<std::uint8_t>(address >> 8));
  w.write(TaskRegister::Command, kMemoryRead);
  if (!WaitStatusValue(readyValue_)) return 0xFF;
  return w.read(TaskRegister::SectorNumber);
}

bool AtaPrimitives::SetTransferCounts(std::uint16_t readCount, std::uint16_t writeCount) {
  auto w = window();
  select(w);
  switch (layout_) {
    case CountLayout::A:
      w.write(TaskRegister::Features, static_cast<std::uint8_t>(writeCount & 0xFF));
      w.write(TaskRegister::SectorCount, static_cast<std::uint8_t>(writeCount >> 8));
      w.write(TaskRegister::SectorNumber, 0);
      w.write(TaskRegister::CylinderLow, static_cast<std::uint8_t>(readCount & 0xFF));
      w.write(TaskRegister::CylinderHigh, static_cast<std::uint8_t>(readCount >> 8));
      break;
    case CountLayout::B:
      w.write(TaskRegister::Features, static_cast<std::uint8_t>(writeCount >> 8));
      w.write(TaskRegister::SectorCount, static_cast<std::uint8_t>(writeCount & 0xFF));
      w.write(TaskRegister::CylinderLow, static_cast<std::uint8_t>(readCount >> 8));
      w.write(TaskRegister::CylinderHigh, static_cast<std::uint8_t>(readCount & 0xFF));
      break;
    case CountLayout::None: return false;
  }
  w.write(TaskRegister::Command, kTransferCounts);
  return WaitStatusValue(readyValue_);
}

bool AtaPrimitives::ExecuteTransfer() {
  auto w = window();
  select(w);
  w.write(TaskRegister::Command, kTransfer);
  return WaitStatusValue(readyValue_);
}

}  // namespace zeffra
