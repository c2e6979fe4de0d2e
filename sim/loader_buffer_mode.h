// The drive's side of buffer mode 6/7, spoken by drives without the
// download loader's READ BUFFER 01h:
//
//   FDh F1h  bytes 2-5 the loader signature (machine file "signature"):
//            the drive answers good, and so it does to the plain form with
//            bytes 2-11 zero. Any other bytes: 05h/24h/00h.
//   3Bh 06h  buffer 00h, bytes 3-5 offset, 6-8 length: the data goes into
//            the drive's buffer (as large as its flash) at the offset. No
//            data, or past the end of the buffer: 05h/24h/00h.
//   3Ch 02h  buffer 00h, same fields: the buffer's bytes back.
//   3Bh 07h  offset and length 0: program the buffer's bytes [0, end) into
//            the flash, where end is the end of what arrived, and restart.
//            Nothing received: 05h/2Ch/00h; a gap in [0, end): 05h/26h/00h
//            (nothing programmed, what arrived stays).
//   READ BUFFER mode 1 of buffer 01h (the download loader's read-back, by
//   which a host tells the families apart) and WRITE BUFFER mode 05h:
//   05h/24h/00h.
#pragma once

#include "sim/loader.h"

#include <array>

namespace zeffra::sim {

struct BufferModeSetup {
  std::size_t flashSize = 0;
  std::array<std::uint8_t, 4> signature{};
};

class BufferModeLoader {
 public:
  explicit BufferModeLoader(std::size_t flashSize);

  LoaderAnswer write(const LoaderCommand& command, const BufferModeSetup& setup);  // 3Bh
  LoaderAnswer read(const LoaderCommand& command, const BufferModeSetup& setup);   // 3Ch
  LoaderAnswer signature(const LoaderCommand& command, const BufferModeSetup& setup);  // FDh F1h
  void resize(std::size_t flashSize);
  // After a restart: nothing received.
  void reset();

 private:
  std::vector<std::uint8_t> buffer_;
  ByteRanges received_;
};

// FDh F1h as the signature families check it: bytes 2-5 the signature, or
// (when `plainToo`) bytes 2-11 all zero.
bool signatureMatches(std::span<const std::uint8_t> cdb, const std::array<std::uint8_t, 4>& signature, bool plainToo);

}  // namespace zeffra::sim
