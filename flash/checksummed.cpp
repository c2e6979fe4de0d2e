// The checksummed FAh family: the image is a 36-byte header the drive never
// sees, the payload, and a trailer with two 16-bit sums of the payload
// (little-endian): S, the plain sum, and R, the rotating sum (rotate right
// by one bit, then add the byte). The payload goes out in whole chunks of
// 16 384 bytes; a shorter tail is counted in the sums but not sent.
//
//   12h -- -- -- 64h                         INQUIRY, 100 bytes
//   FDh F1h sig(4)                           the loader signature opens the loader
//   FAh S(2) R(2) k 01h S(2) R(2) n          chunk k of n, 16 384 bytes out
#include "drive/atapi_device.h"

#include "drive/cdb.h"
#include "flash/flash_trace.h"

#include <cstring>

namespace zeffra {
namespace {

constexpr std::size_t kHeaderSize = 36;
constexpr std::size_t kTrailerSize = 4;
constexpr std::uint32_t kChunkSize = 16384;
constexpr std::size_t kMaxChunks = 255;  // the count is one byte

}  // namespace

bool AtapiDevice::ChecksummedWrite(std::uint16_t sum, std::uint16_t rotatingSum, std::uint8_t chunk,
                                   std::uint8_t chunks) {
  const Cdb cdb = CdbBuilder(0xFA)
                      .be16(1, sum)
                      .be16(3, rotatingSum)
                      .byte(5, chunk)
                      .byte(6, 0x01)
                      .be16(7, sum)
                      .be16(9, rotatingSum)
                      .byte(11, chunks)
                      .build();
  return ExecuteCommand(cdb, TransferDirection::Out, kChunkSize);
}

bool AtapiDevice::FlashChecksummed(std::span<const std::uint8_t> image) {
  if (!writeBuffer || image.size() < kHeaderSize + kTrailerSize) {
    traceFlash(*this, "refused", {{"reason", "the image is too short for a header and a trailer"}});
    return false;
  }
  const auto payload = image.subspan(kHeaderSize, image.size() - kHeaderSize - kTrailerSize);
  std::uint16_t sum = 0;
  std::uint16_t rotating = 0;
  for (const std::uint8_t b : payload) {
    sum = static_cast<std::uint16_t>(sum + b);
    rotating = static_cast<std::uint16_t>(((rotating >> 1) | (rotating << 15)) + b);
  }
  const auto trailer = image.last(kTrailerSize);
  const auto storedSum = static_cast<std::uint16_t>(trailer[0] | trailer[1] << 8);
  const auto storedRotating = static_cast<std::uint16_t>(trailer[2] | trailer[3] << 8);
  const std::size_t chunks = payload.size() / kChunkSize;
  traceFlash(*this, "checksummed",
             {{"imageSize", image.size()}, {"chunks", chunks}, {"sum", sum}, {"rotatingSum", rotating},
              {"trailerMatches", sum == storedSum && rotating == storedRotating}});
  if (sum != storedSum || rotating != storedRotating) {
    traceFlash(*this, "refused", {{"reason", "the image's trailer does not hold the sums of its payload"}});
    return false;
  }
  if (chunks == 0) {
    // Nothing would be sent, and the drive would keep its old firmware.
    traceFlash(*this, "refused", {{"reason", "the payload holds no whole chunk"}});
    return false;
  }
  if (chunks > kMaxChunks) {
    traceFlash(*this, "refused", {{"reason", "the payload has more chunks than the count byte holds"}});
    return false;
  }
  if (!Inquiry(false, false, 0, 100, 0) || !SignatureCommand()) {
    traceFlash(*this, "checksummedOpen", {{"result", "failed"}});
    return false;
  }
  for (std::size_t k = 0; k < chunks; ++k) {
    std::memcpy(writeBuffer.get(), payload.data() + k * kChunkSize, kChunkSize);
    if (!ChecksummedWrite(sum, rotating, static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(chunks))) {
      traceFlash(*this, "checksummedChunk", {{"chunk", k}, {"result", "failed"}});
      return false;
    }
  }
  traceFlash(*this, "commit", {{"checksummed", true}, {"chunks", chunks}, {"result", "ok"}});
  return true;
}

}  // namespace zeffra
