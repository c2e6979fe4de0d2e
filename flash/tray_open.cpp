// The tray-open FAh family: one drive model that takes its firmware only
// while its tray is open (the worker opens the tray before and loads it
// after). The image ends in a printable text; its 32-bit big-endian words
// are summed to T, and it goes out in chunks of 16 384 bytes. The chunk
// buffer is not cleared between chunks: the last chunk, when shorter, goes
// out with the tail of the chunk before it.
//
//   F0h 00h guard(10)                         unlock, 32 bytes in (not checked)
//   FAh T(4) code 01h T(4) guard[9]           a chunk, 16 384 bytes out;
//                                             code 00h first, FFh between, 10h last
#include "drive/atapi_device.h"

#include "drive/cdb.h"
#include "flash/flash_trace.h"
#include "flash/guard_bytes.h"
#include "flash/worker.h"

#include <algorithm>
#include <cstring>

namespace zeffra {
namespace {

constexpr std::uint32_t kChunkSize = 16384;
constexpr std::size_t kTextTail = 16;
constexpr std::uint8_t kFirstChunk = 0x00;
constexpr std::uint8_t kMiddleChunk = 0xFF;
constexpr std::uint8_t kLastChunk = 0x10;

}  // namespace

bool AtapiDevice::UnlockTrayOpenLoader() {
  CdbBuilder b(0xF0);
  for (std::size_t i = 0; i < kUnlockGuard.size(); ++i) b.byte(2 + i, kUnlockGuard[i]);
  return ExecuteCommand(b.build(), TransferDirection::In, 32);
}

bool AtapiDevice::TrayOpenWrite(std::uint32_t sum, std::uint8_t chunkCode) {
  const Cdb cdb = CdbBuilder(0xFA)
                      .be32(1, sum)
                      .byte(5, chunkCode)
                      .byte(6, 0x01)
                      .be32(7, sum)
                      .byte(11, kUnlockGuard.back())
                      .build();
  return ExecuteCommand(cdb, TransferDirection::Out, kChunkSize);
}

bool FlashSpecialDrive(const STRUCT_THREAD_PARAMETER& job) {
  AtapiDevice& d = *job.device;
  if (!job.image || job.imageSize <= 0 || !d.writeBuffer) return false;
  const std::span<const std::uint8_t> image(job.image, static_cast<std::size_t>(job.imageSize));
  // The image ends in a text: its last 16 bytes are printable (20-126).
  const bool textTail = image.size() >= kTextTail && std::all_of(image.end() - kTextTail, image.end(), [](std::uint8_t b) {
                          return b >= 20 && b <= 126;
                        });
  if (!textTail) {
    traceFlash(d, "refused", {{"reason", "the image does not end in 16 printable bytes"}});
    return false;
  }
  d.UnlockTrayOpenLoader();  // the drive's answer decides nothing: the chunks will tell

  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 4 <= image.size(); i += 4) {
    sum += std::uint32_t{image[i]} << 24 | std::uint32_t{image[i + 1]} << 16 | std::uint32_t{image[i + 2]} << 8 |
           image[i + 3];
  }
  const std::size_t chunks = (image.size() + kChunkSize - 1) / kChunkSize;
  traceFlash(d, "trayOpenFlash", {{"imageSize", image.size()}, {"chunks", chunks}, {"sum", sum}});
  for (std::size_t k = 0; k < chunks; ++k) {
    const std::size_t from = k * kChunkSize;
    const std::size_t length = std::min<std::size_t>(kChunkSize, image.size() - from);
    // The rest of the buffer keeps what the chunk before left there.
    std::memcpy(d.writeBuffer.get(), image.data() + from, length);
    const std::uint8_t code = k == 0 ? kFirstChunk : k + 1 == chunks ? kLastChunk : kMiddleChunk;
    if (!d.TrayOpenWrite(sum, code)) {
      traceFlash(d, "trayOpenChunk", {{"chunk", k}, {"code", code}, {"result", "failed"}});
      return false;
    }
  }
  traceFlash(d, "commit", {{"trayOpen", true}, {"chunks", chunks}, {"result", "ok"}});
  return true;
}

}  // namespace zeffra
