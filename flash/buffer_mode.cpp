// Buffer mode 6/7: drives whose loader takes the image into a buffer with
// WRITE BUFFER mode 6, returns it with READ BUFFER mode 2, and programs it
// on WRITE BUFFER mode 7.
//
//   3Ch 01h 01h -- -- -- 00h 00h 40h       probe: a drive that answers it is not of this family
//   FDh F1h sig(4)                          the loader signature (or plain FDh F1h)
//   3Bh 06h 00h offset(3) length(3)         a block into the buffer, data out
//   3Ch 02h 00h offset(3) length(3)         the block back, data in
//   3Bh 07h 00h                             activate: program what the buffer holds
#include "drive/atapi_device.h"

#include "drive/cdb.h"
#include "flash/block_split.h"
#include "flash/flash_trace.h"
#include "flash/guard_bytes.h"
#include "flash/retry.h"

#include <cstring>

namespace zeffra {
namespace {

constexpr std::uint32_t kProbeLength = 64;
constexpr std::size_t kLargestImage = std::size_t{1} << 24;  // offsets are 24-bit

}  // namespace

bool AtapiDevice::SignatureCommand() {
  CdbBuilder b(0xFD);
  b.byte(1, 0xF1);
  for (std::size_t i = 0; i < kLoaderSignature.size(); ++i) b.byte(2 + i, kLoaderSignature[i]);
  return ExecuteCommand(b.build(), TransferDirection::None, 0);
}

bool AtapiDevice::PlainSignatureCommand() {
  return ExecuteCommand(CdbBuilder(0xFD).byte(1, 0xF1).build(), TransferDirection::None, 0);
}

bool AtapiDevice::IsBufferModeDrive() {
  bool family = false;
  const char* by = "readBuffer";
  if (ReadBufferData(0x01, 0x01, 0x00, kProbeLength, 0)) {
    family = false;
  } else if (SignatureCommand()) {
    family = true;
    by = "signature";
  } else {
    family = PlainSignatureCommand();
    by = "plainSignature";
  }
  traceFlash(*this, "bufferModeProbe", {{"bufferMode", family}, {"by", by}});
  return family;
}

bool AtapiDevice::BufferModeWrite(std::uint32_t offset, std::uint32_t length) {
  const Cdb cdb = CdbBuilder(0x3B).byte(1, 0x06).be24(3, offset).be24(6, length).build();
  return ExecuteCommand(cdb, TransferDirection::Out, length);
}

bool AtapiDevice::BufferModeRead(std::uint32_t offset, std::uint32_t length) {
  const Cdb cdb = CdbBuilder(0x3C).byte(1, 0x02).be24(3, offset).be24(6, length).build();
  return ExecuteCommand(cdb, TransferDirection::In, length);
}

bool AtapiDevice::BufferModeActivate() {
  return ExecuteCommand(CdbBuilder(0x3B).byte(1, 0x07).build(), TransferDirection::None, 0);
}

bool AtapiDevice::WriteBufferModeVerified(std::span<const std::uint8_t> image, std::uint32_t transferBlockSize) {
  if (!writeBuffer || !readBuffer) return false;
  if (image.empty() || image.size() > kLargestImage || transferBlockSize == 0 ||
      transferBlockSize > kTransferBufferSize) {
    traceFlash(*this, "refused", {{"reason", "the image or block size does not fit the buffer-mode commands"}});
    return false;
  }
  const auto blocks = splitBlocks(static_cast<std::uint32_t>(image.size()), transferBlockSize, SplitRule::ShortLastBlock);
  for (int pass = 1; pass <= kBufferModePasses; ++pass) {
    std::size_t j = 0;
    bool passOk = true;
    for (; j < blocks.size(); ++j) {
      const BlockPiece& block = blocks[j];
      const auto expected = image.subspan(block.offset, block.length);
      std::memcpy(writeBuffer.get(), expected.data(), block.length);
      int cycle = 1;
      bool matched = false;
      for (; cycle <= kBufferModeCycles && !matched; ++cycle) {
        if (!tryUpTo(kBufferModeCommandTries, [&] { return BufferModeWrite(block.offset, block.length); })) {
          traceFlash(*this, "bufferMode", {{"pass", pass}, {"block", j}, {"cycle", cycle}, {"result", "writeFailed"}});
          return false;
        }
        if (!tryUpTo(kBufferModeCommandTries, [&] { return BufferModeRead(block.offset, block.length); })) {
          traceFlash(*this, "bufferMode", {{"pass", pass}, {"block", j}, {"cycle", cycle}, {"result", "readFailed"}});
          return false;
        }
        matched = answered(block.length) && std::memcmp(readBuffer.get(), expected.data(), block.length) == 0;
      }
      if (!matched) {
        passOk = false;
        break;
      }
      if (cycle > 2) traceFlash(*this, "bufferMode", {{"pass", pass}, {"block", j}, {"cycles", cycle - 1}, {"result", "ok"}});
    }
    nlohmann::json line = {{"pass", pass}, {"blocks", blocks.size()}, {"blockSize", transferBlockSize},
                           {"result", okText(passOk)}};
    if (!passOk) line["mismatchedBlock"] = j;
    traceFlash(*this, "bufferModePass", std::move(line));
    if (passOk) return true;
  }
  return false;
}

bool AtapiDevice::FlashBufferMode(std::span<const std::uint8_t> image, std::uint32_t transferBlockSize) {
  if (!WriteBufferModeVerified(image, transferBlockSize)) return false;
  const bool ok = BufferModeActivate();
  traceFlash(*this, "commit", {{"bufferMode", true}, {"result", okText(ok)}});
  return ok;
}

}  // namespace zeffra
