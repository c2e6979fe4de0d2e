// The drive's side of the tray-open FAh family (the "DVD RW QX-K770B"
// model): it takes firmware only while its tray is open.
//
//   F0h 00h  bytes 2-11 the unlock guard (machine file "unlockGuard"); 32
//            bytes in. Opens the loader. Another guard: 05h/24h/00h.
//   FAh      bytes 1-4 T, 5 chunk code, 6 = 01h, 7-10 T again, 11 the
//            guard's last byte; 16 384 bytes out, chunk c at c x 16 384.
//            Code 00h starts a transfer at chunk 0; FFh and 10h continue it
//            with the same T; 10h is the last chunk.
//
// With the tray closed, or before the unlock: 05h/2Ch/00h. A field that
// does not fit (copies of T differ, byte 6 or 11 wrong, an unknown code,
// past the flash): 05h/24h/00h; a continuation without a transfer or with
// another T: 05h/2Ch/00h. Either drops the transfer.
//
// T is the 32-bit sum of the image's big-endian words. The drive does not
// know the image's length: the last chunk is always 16 384 bytes, its end
// holding whatever the host's buffer held. It accepts the transfer when the
// words from address 0 up to some point inside the last chunk sum to T; a
// last chunk (10h) for which no such point exists: 05h/26h/00h. A transfer
// of one chunk (00h alone) is checked the same way when the tray closes.
// When the tray closes after an accepted transfer, the drive programs every
// chunk it received at address 0 and restarts; the loader locks again.
#pragma once

#include "sim/loader.h"

#include <array>

namespace zeffra::sim {

inline constexpr std::uint32_t kTrayOpenChunk = 16384;

class TrayOpenLoader {
 public:
  explicit TrayOpenLoader(std::size_t flashSize);

  LoaderAnswer unlock(const LoaderCommand& command, const std::array<std::uint8_t, 10>& guard, bool trayOpen);  // F0h
  LoaderAnswer write(const LoaderCommand& command, const std::array<std::uint8_t, 10>& guard, bool trayOpen);   // FAh
  // The tray has closed: program an accepted transfer.
  LoaderAnswer trayClosed();
  void resize(std::size_t flashSize);
  void reset();

 private:
  bool sumReached(std::size_t chunks) const;

  std::vector<std::uint8_t> buffer_;
  bool unlocked_ = false;
  bool transfer_ = false;
  bool accepted_ = false;
  std::uint32_t sum_ = 0;
  std::size_t chunks_ = 0;
};

}  // namespace zeffra::sim
