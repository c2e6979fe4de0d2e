// The legacy F2h command set: 128 KiB images for drives that report no flash
// identifier.
//
//   F2h 01h                                    enter the loader (not on drives
//                                              whose revision begins with "0")
//   F2h 03h offset(4) -- -- length+2(2)        a 4096-byte block and the 16-bit
//                                              sum of its bytes, low byte first
//   F2h 04h -- -- -- -- size(4) -- 01h         program the image
#include "drive/atapi_device.h"

#include "drive/cdb.h"
#include "flash/block_split.h"
#include "flash/flash_trace.h"
#include "flash/retry.h"

#include <cstring>

namespace zeffra {
namespace {

constexpr std::uint32_t kLegacyBlockSize = 4096;

}  // namespace

bool AtapiDevice::LegacyEnter() {
  return ExecuteCommand(CdbBuilder(0xF2).byte(1, 0x01).build(), TransferDirection::None, 0);
}

bool AtapiDevice::LegacyWriteBlock(std::uint32_t offset, std::span<const std::uint8_t> block) {
  if (!writeBuffer || block.size() + 2 > kTransferBufferSize) return false;
  std::uint16_t sum = 0;
  for (std::uint8_t b : block) sum = static_cast<std::uint16_t>(sum + b);
  std::memcpy(writeBuffer.get(), block.data(), block.size());
  writeBuffer[block.size()] = static_cast<std::uint8_t>(sum);
  writeBuffer[block.size() + 1] = static_cast<std::uint8_t>(sum >> 8);
  const auto length = static_cast<std::uint32_t>(block.size() + 2);
  const Cdb cdb = CdbBuilder(0xF2).byte(1, 0x03).be32(2, offset).be16(8, length).build();
  return ExecuteCommand(cdb, TransferDirection::Out, length);
}

bool AtapiDevice::LegacyCommit(std::uint32_t imageSize) {
  const Cdb cdb = CdbBuilder(0xF2).byte(1, 0x04).be32(6, imageSize).byte(11, 0x01).build();
  return ExecuteCommand(cdb, TransferDirection::None, 0);
}

bool AtapiDevice::FlashLegacy128k(std::span<const std::uint8_t> image) {
  const bool enters = currentRevision[0] != '0';
  traceFlash(*this, "legacy", {{"imageSize", image.size()}, {"enter", enters}});
  if (enters && !LegacyEnter()) {
    traceFlash(*this, "legacyEnter", {{"result", "failed"}});
    return false;
  }
  if (image.size() > 0xFFFFFFFFu) return false;
  const auto blocks = splitBlocks(static_cast<std::uint32_t>(image.size()), kLegacyBlockSize, SplitRule::WholeBlocksOnly);
  const bool sent = tryUpTo(kLegacyPasses, [&](int pass) {
    std::size_t j = 0;
    for (; j < blocks.size(); ++j) {
      if (!LegacyWriteBlock(blocks[j].offset, image.subspan(blocks[j].offset, blocks[j].length))) break;
    }
    const bool ok = j == blocks.size();
    nlohmann::json line = {{"pass", pass}, {"blocks", blocks.size()}, {"result", okText(ok)}};
    if (!ok) line["failedBlock"] = j;
    traceFlash(*this, "legacyPass", std::move(line));
    return ok;
  });
  if (!sent) return false;
  const bool ok = LegacyCommit(static_cast<std::uint32_t>(image.size()));
  traceFlash(*this, "commit", {{"legacy", true}, {"result", okText(ok)}});
  return ok;
}

}  // namespace zeffra
