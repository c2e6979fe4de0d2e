// The drive's side of the legacy F2h command set, spoken by older drives
// that report no flash identifier:
//
//   F2h 01h  enter the loader; no data.
//   F2h 03h  a block: bytes 2-5 its flash offset (32-bit big-endian), bytes
//            8-9 the block length + 2; data out: the block, then the 16-bit
//            sum of its bytes, low byte first. A wrong sum: 05h/26h/00h.
//   F2h 04h  bytes 6-9 the image size, byte 11 = 01h: program [0, size)
//            and restart (as a download-mode commit does).
//
// A drive running the code in its boot block (its revision begins with
// "0") is in the loader already: F2h 01h is accepted there and changes
// nothing, and blocks are taken without it. Any other drive refuses blocks
// and the commit before F2h 01h with 05h/2Ch/00h (command sequence error);
// the restart after a commit leaves the loader again.
//
// Other refusals: a subcommand it does not have, a length field below 3 or
// not matching the data sent, a block outside the flash: 05h/24h/00h; a
// commit with byte 11 not 01h, a size of 0 or larger than the flash, or a
// size whose bytes did not all arrive since the last commit: 05h/24h/00h.
#pragma once

#include "sim/loader.h"

namespace zeffra::sim {

struct LegacySetup {
  bool inLoader = false;  // the drive runs its boot block's code
  std::size_t flashSize = 0;
};

class LegacyLoader {
 public:
  explicit LegacyLoader(std::size_t flashSize);

  LoaderAnswer execute(const LoaderCommand& command, const LegacySetup& setup);  // F2h
  void resize(std::size_t flashSize);
  // After a restart: out of the loader, nothing received.
  void reset();

 private:
  LoaderAnswer block(const LoaderCommand& command, const LegacySetup& setup);
  LoaderAnswer commit(const LoaderCommand& command, const LegacySetup& setup);

  std::vector<std::uint8_t> buffer_;
  ByteRanges received_;
  bool entered_ = false;
};

}  // namespace zeffra::sim
