// The CBh/CCh family: drives whose loader is reached through memory reads
// and writes (CCh/CBh 00h), a select with one of four codes, and program
// commands for two areas: the boot area (image bytes 0-7FFFh), after which
// the drive resets itself and its drive letter is gone for a while, and the
// main area, programmed at 30000h.
//
//   CCh 00h -- addr(3) -- len(2)               read memory, data in
//   CBh 00h -- addr(3) -- len(2)               write memory, data out
//   CBh 01h offset(4) len(3) kind              program: kind 01h boot area, 00h main area
//   CBh 02h -- -- -- -- -- 80h -- 01h          finish the boot area
//   CBh 02h -- n -- -- 01h                     step two
//   CBh 04h -- n -- -- 01h                     step four
//   CCh 01h s -- code(4) 01h                   select (s = 1 enter, 0 leave)
//   CCh 04h v(2) -- -- -- -- 80h -- 01h        the boot area's value
//   CCh 04h v(2) -- -- 1Bh                     the main area's value
#include "drive/atapi_device.h"

#include "drive/cdb.h"
#include "flash/block_split.h"
#include "flash/flash_trace.h"
#include "flash/guard_bytes.h"
#include "system/hi_timer.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace zeffra {
namespace {

constexpr std::uint32_t kConfigAddress = 0x020000;
constexpr std::uint16_t kConfigLength = 4096;
constexpr std::uint32_t kIdAddress = 0x010800;
constexpr std::uint16_t kIdLength = 4;
// Bytes of the configuration block cleared before programming.
constexpr std::size_t kConfigClearedBytes[] = {192, 704};
constexpr std::size_t kMainOnlyImage = 0x1B0008;
constexpr std::size_t kWholeImage = 0x1F0008;
constexpr std::uint32_t kBootAreaSize = 0x8000;
constexpr std::uint32_t kMainAreaAddress = 0x30000;
constexpr std::uint32_t kMainAreaSize = 0x1B0000;
constexpr std::uint8_t kFirstStep = 3;
constexpr std::uint8_t kLastStep = 29;
constexpr double kAfterBootAreaSeconds = 5;

bool steps(AtapiDevice& d, std::uint8_t step) {
  for (std::uint8_t n = kFirstStep; n <= kLastStep; ++n) {
    if (!d.CbStep(step, n)) {
      // `cbStep`, not `step`: that field names the line.
      traceFlash(d, "ccStep", {{"cbStep", step}, {"n", n}, {"result", "failed"}});
      return false;
    }
  }
  return true;
}

bool program(AtapiDevice& d, std::span<const std::uint8_t> data, std::uint32_t count, std::uint32_t blockSize,
             std::uint32_t base, bool bootArea) {
  for (const BlockPiece& piece : splitBlocks(count, blockSize, SplitRule::ShortLastBlock)) {
    std::memcpy(d.writeBuffer.get(), data.data() + piece.offset, piece.length);
    if (!d.CbProgram(base + piece.offset, piece.length, bootArea)) {
      traceFlash(d, "ccProgram", {{"bootArea", bootArea}, {"offset", base + piece.offset}, {"result", "failed"}});
      return false;
    }
  }
  return true;
}

}  // namespace

bool AtapiDevice::CcRead(std::uint32_t address, std::uint16_t length) {
  return ExecuteCommand(CdbBuilder(0xCC).be24(3, address).be16(7, length).build(), TransferDirection::In, length);
}

bool AtapiDevice::CbWrite(std::uint32_t address, std::uint16_t length) {
  return ExecuteCommand(CdbBuilder(0xCB).be24(3, address).be16(7, length).build(), TransferDirection::Out, length);
}

bool AtapiDevice::CbProgram(std::uint32_t offset, std::uint32_t length, bool bootArea) {
  const Cdb cdb = CdbBuilder(0xCB).byte(1, 0x01).be32(2, offset).be24(6, length).byte(9, bootArea ? 0x01 : 0x00).build();
  return ExecuteCommand(cdb, TransferDirection::Out, length);
}

bool AtapiDevice::CbFinish() {
  return ExecuteCommand(CdbBuilder(0xCB).byte(1, 0x02).byte(7, 0x80).byte(9, 0x01).build(), TransferDirection::None, 0);
}

bool AtapiDevice::CbStep(std::uint8_t step, std::uint8_t n) {
  return ExecuteCommand(CdbBuilder(0xCB).byte(1, step).byte(3, n).byte(6, 0x01).build(), TransferDirection::None, 0);
}

bool AtapiDevice::CcSelect(std::uint8_t s) {
  for (const auto& code : kCcSelectCodes) {
    CdbBuilder b(0xCC);
    b.byte(1, 0x01).byte(2, s).byte(8, 0x01);
    for (std::size_t i = 0; i < code.size(); ++i) b.byte(4 + i, code[i]);
    if (ExecuteCommand(b.build(), TransferDirection::None, 0)) return true;
  }
  traceFlash(*this, "ccSelect", {{"s", s}, {"result", "failed"}});
  return false;
}

bool AtapiDevice::CcValue(std::uint16_t v, bool bootArea) {
  CdbBuilder b(0xCC);
  b.byte(1, 0x04).be16(2, v);
  if (bootArea) {
    b.byte(7, 0x80).byte(9, 0x01);
  } else {
    b.byte(6, 0x1B);
  }
  return ExecuteCommand(b.build(), TransferDirection::None, 0);
}

bool AtapiDevice::IsCcDrive() { return CcRead(kConfigAddress, kConfigLength) && answered(kConfigLength); }

bool AtapiDevice::WriteBootArea(std::span<const std::uint8_t> image, std::uint32_t transferBlockSize) {
  if (!writeBuffer || image.size() < kBootAreaSize || transferBlockSize == 0 || transferBlockSize > kTransferBufferSize) {
    return false;
  }
  if (!program(*this, image, kBootAreaSize, transferBlockSize, 0, true)) return false;
  const auto v = static_cast<std::uint16_t>(image[kBootAreaSize - 2] << 8 | image[kBootAreaSize - 1]);
  if (!CcValue(v, true) || !steps(*this, 0x04) || !CbFinish()) {
    traceFlash(*this, "ccBootArea", {{"result", "failed"}});
    return false;
  }
  traceFlash(*this, "ccBootArea", {{"result", "ok"}});
  return true;
}

bool AtapiDevice::WriteMainArea(std::span<const std::uint8_t> data, std::uint32_t transferBlockSize) {
  const std::size_t size = data.size();
  // An 8-byte trailer after whole 64 KiB; the value of a longer area lies
  // 64 KiB before its trailer, so the area holds at least that much.
  if (!writeBuffer || size % 0x10000 != 8 || size < 0x10008 || transferBlockSize == 0 ||
      transferBlockSize > kTransferBufferSize) {
    traceFlash(*this, "refused", {{"reason", "the main area is not whole 64 KiB and an 8-byte trailer"}});
    return false;
  }
  const std::size_t at = size == kMainOnlyImage ? size - 8 : size - 0x10008;
  const auto v = static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
  const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(size - 8, kMainAreaSize));
  if (!program(*this, data, count, transferBlockSize, kMainAreaAddress, false)) return false;
  if (!CcValue(v, false) || !steps(*this, 0x04) || !steps(*this, 0x02)) {
    traceFlash(*this, "ccMainArea", {{"result", "failed"}});
    return false;
  }
  traceFlash(*this, "ccMainArea", {{"bytes", count}, {"result", "ok"}});
  return true;
}

bool AtapiDevice::FlashCc(std::span<const std::uint8_t> image, bool option5, std::uint32_t transferBlockSize) {
  const std::size_t size = image.size();
  traceFlash(*this, "cc", {{"imageSize", size}, {"bootArea", option5 && size == kWholeImage}});
  if (size != kMainOnlyImage && size != kWholeImage) {
    traceFlash(*this, "refused", {{"reason", "the image is neither 1B0008h nor 1F0008h bytes"}});
    return false;
  }
  if (!writeBuffer || !readBuffer || !CcRead(kConfigAddress, kConfigLength) || !answered(kConfigLength)) return false;
  std::memcpy(writeBuffer.get(), readBuffer.get(), kConfigLength);
  for (const std::size_t at : kConfigClearedBytes) writeBuffer[at] = 0;
  CbWrite(kConfigAddress, kConfigLength);  // the select and the programs that follow tell whether it took
  if (!CcRead(kIdAddress, kIdLength) || !CcSelect(1)) return false;

  if (option5 && size == kWholeImage) {
    const DRIVE_ENTRY* entry = CurrentEntry();
    const std::string letter =
        entry ? std::string(entry->rootPath, strnlen(entry->rootPath, sizeof entry->rootPath)).substr(0, 2) : std::string();
    if (!WriteBootArea(image, transferBlockSize)) return false;
    const bool back = letter.size() == 2 && RefindDrive(letter);
    traceFlash(*this, "refind", {{"drive", letter}, {"result", back ? "back" : "gone"}});
    if (!back) return false;
  }
  HiTimer wait;
  wait.WaitSeconds(kAfterBootAreaSeconds);
  if (!CcSelect(1)) return false;
  const auto main = size == kMainOnlyImage ? image : image.subspan(kMainAreaAddress);
  if (!WriteMainArea(main, transferBlockSize)) return false;
  const bool ok = CcSelect(0);
  traceFlash(*this, "commit", {{"cc", true}, {"result", okText(ok)}});
  return ok;
}

}  // namespace zeffra
