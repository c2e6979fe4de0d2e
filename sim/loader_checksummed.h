// The drive's side of the checksummed FAh family:
//
//   FDh F1h  bytes 2-5 the loader signature (machine file "signature"),
//            bytes 6-11 zero: opens the loader. Anything else, the plain
//            form included: 05h/24h/00h.
//   FAh      bytes 1-2 S, 3-4 R, 5 chunk index k, 6 = 01h, 7-8 S again,
//            9-10 R again, 11 chunk count n; 16 384 bytes out: chunk k of
//            the payload, at k x 16 384.
//
// The drive cannot recompute S and R: the host holds back a payload tail
// shorter than a chunk, which the sums count. It checks what it can: the
// two copies agree, and S, R and n stay the same over one transfer; k runs
// 0, 1, ... n - 1 without a gap (chunk 0 starts a transfer afresh); n
// chunks fit its flash. A chunk that breaks a rule: 05h/24h/00h, and the
// transfer is dropped. Before the loader is open: 05h/2Ch/00h. After chunk
// n - 1 the drive programs the n x 16 384 bytes at address 0 and restarts
// (which closes the loader).
#pragma once

#include "sim/loader.h"

#include <array>

namespace zeffra::sim {

inline constexpr std::uint32_t kChecksummedChunk = 16384;

class ChecksummedLoader {
 public:
  explicit ChecksummedLoader(std::size_t flashSize);

  LoaderAnswer signature(const LoaderCommand& command, const std::array<std::uint8_t, 4>& signature);  // FDh F1h
  LoaderAnswer write(const LoaderCommand& command);                                                  // FAh
  void resize(std::size_t flashSize);
  void reset();

 private:
  std::vector<std::uint8_t> buffer_;
  bool open_ = false;
  bool transfer_ = false;  // a transfer is under way
  std::uint32_t sums_ = 0;  // S << 16 | R of the transfer
  std::uint8_t count_ = 0;
  std::uint8_t next_ = 0;
};

}  // namespace zeffra::sim
