// AtapiDevice: the drive command set — one operation per command, each a
// 12-byte command block on the current drive — and the tests that read
// their answers.
#include "drive/atapi_device.h"

#include <algorithm>
#include <cstring>

namespace zeffra {
namespace {

// Write v big-endian, most significant byte first; each wider helper writes its top byte and hands
// the rest to the narrower one, so put32(c, 5, 0x12345678) gives c[5..8] = 12 34 56 78. Bits above
// the width are dropped by the casts, not checked.
void put16(Cdb& c, std::size_t at, std::uint32_t v) {
  c[at] = static_cast<std::uint8_t>(v >> 8);
  c[at + 1] = static_cast<std::uint8_t>(v);
}
void put24(Cdb& c, std::size_t at, std::uint32_t v) {
  c[at] = static_cast<std::uint8_t>(v >> 16);
  put16(c, at + 1, v);
}
void put32(Cdb& c, std::size_t at, std::uint32_t v) {
  c[at] = static_cast<std::uint8_t>(v >> 24);
  put24(c, at + 1, v);
}

}  // namespace

// Any value without a case here yields "UNKNOWN".
const char* DriveKindName(int kind) {
  switch (kind) {
    case kDriveKindCdRom: return "CD-ROM";
    case kDriveKindDvdRom: return "DVD-ROM";
    case kDriveKindCdRw: return "CD-RW";
    case kDriveKindCombo: return "COMBO";
    case kDriveKindDvdMinusR: return "DVD-R";
    case kDriveKindDvdPlusR: return "DVD+R";
    case kDriveKindDvdPlusRw: return "DVD+RW";
    case kDriveKindDvdMinusRw: return "DVD-RW";
    case kDriveKindDvdPlusRPlusRw: return "DVD+R/+RW";
    case kDriveKindDvdMinusRMinusRw: return "DVD-R/-RW";
    case kDriveKindDvdDual: return "DVD DUAL";
    default: return "UNKNOWN";
  }
}

// Cdb{0x00} value-initialises the other 11 bytes, so this is opcode 00h and zeros, with no data
// phase; the result is ExecuteCommand's.
bool AtapiDevice::TestUnitReady() { return ExecuteCommand(Cdb{0x00}, TransferDirection::None, 0); }

// Byte 4 packs powerCondition in its high nibble (only its low four bits are kept), loadEject as
// bit 1 and start as bit 0; immed is bit 0 of byte 1. The three wrappers below differ only in the
// two low bits: both set loads, loadEject alone ejects, neither stops.
bool AtapiDevice::StartStopUnit(bool immed, std::uint8_t powerCondition, bool loadEject, bool start) {
  Cdb c{0x1B};
  c[1] = immed ? 0x01 : 0x00;
  c[4] = static_cast<std::uint8_t>((powerCondition & 0x0F) << 4 | (loadEject ? 0x02 : 0) | (start ? 0x01 : 0));
  return ExecuteCommand(c, TransferDirection::None, 0);
}

bool AtapiDevice::EjectTray() { return StartStopUnit(false, 0, true, false); }
bool AtapiDevice::LoadTray() { return StartStopUnit(false, 0, true, true); }
bool AtapiDevice::StopSpindle() { return StartStopUnit(false, 0, false, false); }

// persistent goes to bit 1 and prevent to bit 0 of byte 4; ctl is copied into byte 5 as given.
bool AtapiDevice::PreventAllowRemoval(bool prevent, bool persistent, std::uint8_t ctl) {
  Cdb c{0x1E};
  c[4] = static_cast<std::uint8_t>((persistent ? 0x02 : 0) | (prevent ? 0x01 : 0));
  c[5] = ctl;
  return ExecuteCommand(c, TransferDirection::None, 0);
}

// length is both the allocation byte 4 and the transfer size given to ExecuteCommand, so at most
// 255 bytes can be asked for.
bool AtapiDevice::Inquiry(bool cmdDt, bool evpd, std::uint8_t page, std::uint8_t length, std::uint8_t ctl) {
  Cdb c{0x12};
  c[1] = static_cast<std::uint8_t>((cmdDt ? 0x02 : 0) | (evpd ? 0x01 : 0));
  c[2] = page;
  c[4] = length;
  c[5] = ctl;
  return ExecuteCommand(c, TransferDirection::In, length);
}

// offset and length are 24-bit big-endian fields at bytes 3 and 6, and length is also the transfer
// size given to ExecuteCommand.
bool AtapiDevice::ReadBufferData(std::uint8_t mode, std::uint8_t bufferId, std::uint8_t ctl, std::uint32_t length,
                                 std::uint32_t offset) {
  Cdb c{0x3C};
  c[1] = mode;
  c[2] = bufferId;
  put24(c, 3, offset);
  put24(c, 6, length);
  c[9] = ctl;
  return ExecuteCommand(c, TransferDirection::In, length);
}

// Same layout as ReadBufferData, with opcode 3Bh and the data going out to the drive.
bool AtapiDevice::WriteBufferData(std::uint8_t mode, std::uint8_t bufferId, std::uint8_t ctl, std::uint32_t length,
                                  std::uint32_t offset) {
  Cdb c{0x3B};
  c[1] = mode;
  c[2] = bufferId;
  put24(c, 3, offset);
  put24(c, 6, length);
  c[9] = ctl;
  return ExecuteCommand(c, TransferDirection::Out, length);
}

// dbd sets bit 3 of byte 1; byte 2 holds pageControl in its top two bits and pageCode in its low
// six, so (1, 0x2A) gives 0x6A.
bool AtapiDevice::ModeSense10(bool dbd, std::uint8_t pageControl, std::uint8_t pageCode, std::uint16_t length,
                              std::uint8_t ctl) {
  Cdb c{0x5A};
  c[1] = dbd ? 0x08 : 0x00;
  c[2] = static_cast<std::uint8_t>((pageControl & 0x03) << 6 | (pageCode & 0x3F));
  put16(c, 7, length);
  c[9] = ctl;
  return ExecuteCommand(c, TransferDirection::In, length);
}

// rt keeps only its low two bits; feature is the 16-bit number at bytes 2-3 and length the 16-bit
// allocation length at bytes 7-8.
bool AtapiDevice::GetConfiguration(std::uint8_t rt, std::uint16_t feature, std::uint16_t length, std::uint8_t ctl) {
  Cdb c{0x46};
  c[1] = rt & 0x03;
  put16(c, 2, feature);
  put16(c, 7, length);
  c[9] = ctl;
  return ExecuteCommand(c, TransferDirection::In, length);
}

// polled sets bit 0 of byte 1 and notificationClass goes into byte 4 as given; length is a 16-bit
// field at bytes 7-8.
bool AtapiDevice::GetEventStatus(bool polled, std::uint8_t notificationClass, std::uint16_t length,
                                 std::uint8_t ctl) {
  Cdb c{0x4A};
  c[1] = polled ? 0x01 : 0x00;
  c[4] = notificationClass;
  put16(c, 7, length);
  c[9] = ctl;
  return ExecuteCommand(c, TransferDirection::In, length);
}

bool AtapiDevice::ReadDiscInformation(std::uint16_t length, std::uint8_t ctl) {
  Cdb c{0x51};
  put16(c, 7, length);
  c[9] = ctl;
  return ExecuteCommand(c, TransferDirection::In, length);
}

// function keeps only its low three bits; number is a 16-bit field at bytes 4-5, and no data
// moves.
bool AtapiDevice::CloseTrackSession(bool immed, std::uint8_t function, std::uint16_t number, std::uint8_t ctl) {
  Cdb c{0x5B};
  c[1] = immed ? 0x01 : 0x00;
  c[2] = function & 0x07;
  put16(c, 4, number);
  c[9] = ctl;
  return ExecuteCommand(c, TransferDirection::None, 0);
}

// Opcode DFh with 83h in byte 1; the transfer is fixed at 128 bytes whatever the selector, bank or
// offset.
bool AtapiDevice::VendorReadPage(std::uint8_t selector, std::uint8_t bank, std::uint16_t offset) {
  Cdb c{0xDF, 0x83};
  c[4] = selector;
  c[6] = bank;
  put16(c, 7, offset);
  return ExecuteCommand(c, TransferDirection::In, 128);
}

// Bytes 1-4 are fixed (03h, 00h, 00h, 01h) and address fills bytes 5-8; 128 bytes are asked for.
bool AtapiDevice::VendorReadMemory(std::uint32_t address) {
  Cdb c{0xDF, 0x03, 0x00, 0x00, 0x01};
  put32(c, 5, address);
  return ExecuteCommand(c, TransferDirection::In, 128);
}

// Same fixed prefix as VendorReadMemory but 04h in byte 1; value travels in byte 9 of the block
// itself, so there is no data phase.
bool AtapiDevice::VendorWriteMemory(std::uint32_t address, std::uint8_t value) {
  Cdb c{0xDF, 0x04, 0x00, 0x00, 0x01};
  put32(c, 5, address);
  c[9] = value;
  return ExecuteCommand(c, TransferDirection::None, 0);
}

// Tries the vendor page first. When that page counts and bytes 106-107 are not both FFh, the four
// bytes at 106-109 are moved to the start of readBuffer as the answer. Otherwise it falls back to
// command DFh 11h and succeeds when at least 4 bytes came and any received byte is nonzero.
bool AtapiDevice::ReadFlashId() {
  if (VendorInquiry()) {
    const std::uint8_t* rb = readBuffer.get();
    const unsigned length = static_cast<unsigned>(rb[104] << 8 | rb[105]);
    if (length >= 5 && !(rb[106] == 0xFF && rb[107] == 0xFF)) {
      std::memmove(readBuffer.get(), rb + 106, 4);
      return true;
    }
  }
  // VendorInquiry also fails on a null buffer, so this check keeps the fallback from running
  // without one.
  if (!readBuffer) return false;
  if (!ExecuteCommand(Cdb{0xDF, 0x11}, TransferDirection::In, 128) || !answered(4)) return false;
  // The count is capped at the 128 bytes asked for, so the scan stays inside what was requested
  // even if the count says more.
  const std::uint32_t n = std::min<std::uint32_t>(outcome.bytesTransferred, 128);
  return std::any_of(readBuffer.get(), readBuffer.get() + n, [](std::uint8_t b) { return b != 0; });
}

// ---------------------------------------------------------------- derived tests
//
// Each reads only bytes the drive sent (ExecuteCommand clears the buffer
// before, `outcome.bytesTransferred` says how many came): an answer that
// stops short of a byte a test reads is a negative answer.

bool AtapiDevice::IsTrayOpen() {
  // Polled status with class mask 10h and 8 bytes asked; the tray counts as open only when at
  // least 6 bytes came and bit 0 of byte 5 is set, so a failed or short answer reads as closed.
  if (!readBuffer) return false;
  return GetEventStatus(true, 0x10, 8, 0) && answered(6) && (readBuffer[5] & 0x01);
}

// WaitReady's own result is ignored; the answer is only whether the sense it leaves behind is key
// 02h with code 3Ah.
bool AtapiDevice::NoMedium() {
  WaitReady(30);
  return SenseIs(0x02, 0x3A);
}

// The header (8 bytes) and the feature's own header (4 bytes) must have come.
bool AtapiDevice::HasFeature(std::uint16_t feature) {
  if (!readBuffer) return false;
  // rt 2 asks for the one feature named. Bytes 2-3 are the low half of the header's data length
  // and bytes 8-9 the first descriptor's code, so a length of 12 with the code equal to feature
  // passes, and a length under 8 fails.
  if (!GetConfiguration(2, feature, 1024, 0) || !answered(12)) return false;
  const std::uint8_t* rb = readBuffer.get();
  const unsigned length = static_cast<unsigned>(rb[2] << 8 | rb[3]);
  const unsigned code = static_cast<unsigned>(rb[8] << 8 | rb[9]);
  return length >= 8 && code == feature;
}

bool AtapiDevice::IsSlotLoader() {
  // The descriptor starts at byte 8, so byte 11 is its additional length and byte 12 its first
  // data byte; answered(13) makes sure byte 12 came before it is compared.
  return HasFeature(0x0003) && answered(13) && readBuffer[11] > 1 && readBuffer[12] < 0x20;
}

int AtapiDevice::BackgroundFormatStatus() {
  // 4 means no answer, outside the 0-3 range that the two low bits of byte 7 can give.
  if (!readBuffer) return 4;
  if (!ReadDiscInformation(256, 0) || !answered(8)) return 4;
  return readBuffer[7] & 0x03;
}

int AtapiDevice::DriveKind() {
  ClearUnitAttention();
  if (!readBuffer) return kDriveKindUnknown;
  // Reads mode page 2Ah (42 bytes asked, at least 12 needed): bit 3 of byte 10 is dvdRead, and
  // bits 0 and 1 of byte 11 are the two write flags.
  if (!ModeSense10(false, 0, 0x2A, 42, 0) || !answered(12)) return kDriveKindUnknown;
  const bool dvdRead = readBuffer[10] & 0x08;
  const bool cdrWrite = readBuffer[11] & 0x01;
  const bool cdrwWrite = readBuffer[11] & 0x02;
  // The three early returns settle every mix except two: DVD read with CD-RW write, and CD-R write
  // with neither DVD read nor CD-RW write. Only those go on to the feature list.
  if (!cdrWrite && !dvdRead) return kDriveKindCdRom;
  if (dvdRead && !cdrwWrite) return kDriveKindDvdRom;
  if (cdrwWrite && !dvdRead) return kDriveKindCdRw;
  // rt 2 from feature 0000h; a failed or short answer (under 12 bytes) still counts the drive as a
  // combo.
  if (!GetConfiguration(2, 0x0000, 248, 0) || !answered(12)) return kDriveKindCombo;
  // The descriptors the feature announces, as far as the drive sent them.
  const std::uint32_t received = std::min<std::uint32_t>(outcome.bytesTransferred, 248);
  // Byte 11 is the additional length, so /4 gives its 4-byte entries, bounded by the bytes
  // received past 12. With 40 bytes received and byte 11 = 16, min(4, 7) = 4 entries at bytes
  // 12-27.
  const std::uint32_t descriptors = std::min<std::uint32_t>(readBuffer[11] / 4, (received - 12) / 4);
  int sum = 0;
  for (std::uint32_t i = 0; i < descriptors; ++i) {
    // Each entry starts at 12 + 4i with a 16-bit code; only its low byte, at 13 + 4i, is compared.
    switch (readBuffer[13 + 4 * i]) {
      case 0x11: sum += 1; break;
      case 0x13: sum += 2; break;
      case 0x1B: sum += 4; break;
      case 0x1A: sum += 8; break;
      default: break;
    }
  }
  // sum works as a bitmask: 1 with 2 gives 3, 4 with 8 gives 12, all four give 15. Other mixes,
  // such as 8 alone or 5, fall to the combo default.
  switch (sum) {
    case 1: return kDriveKindDvdMinusR;
    case 2: return kDriveKindDvdMinusRw;
    case 3: return kDriveKindDvdMinusRMinusRw;
    case 4: return kDriveKindDvdPlusR;
    case 12: return kDriveKindDvdPlusRPlusRw;
    case 15: return kDriveKindDvdDual;
    default: return kDriveKindCombo;
  }
}

}  // namespace zeffra
