// The drive's vendor commands around a flash, other than the flash reads and
// the NVRAM write:
//
//   DFh 89h                  128 bytes in: a challenge, six 16-bit big-endian
//                            numbers in bytes 0-11 from the drive's seeded
//                            generator, the rest zero.
//   DFh 00h 0Ah 00h          128 bytes in, random; bytes 32 and 33 (k, high
//                            byte first) take part in the response.
//   DFh 00h 0Ah 01h          128 bytes out: the response in bytes 34 (high)
//                            and 35 (low). Wrong: 05h/26h/00h; without a
//                            challenge and k before it: 05h/2Ch/00h. Either
//                            way the challenge is used up.
//   DFh 00h 40h              the marker: no data, other bytes zero.
//   DFh 0Ah 00h 00h F0h 00h 00h 00h 00h 00h g0 g1
//                            the final command: accepted only with the
//                            drive's two guard bytes g0 g1, else 05h/24h/00h.
//
// The response, in 16-bit arithmetic modulo 65 536, with c0..c5 the
// challenge and k = byte 32 x 256 + byte 33:
//   s = k; for i in 0..5: s = rotl16(s, 3) ^ (c[i] + 9E37h x (i + 1));
//   response = s ^ 5A5Ah.
#pragma once

#include "sim/loader.h"

#include <array>
#include <random>

namespace zeffra::sim {

class PostFlashCommands {
 public:
  PostFlashCommands(std::uint64_t seed, std::array<std::uint8_t, 2> guardBytes);

  // Whether `cdb` is one of the commands above (DFh 89h, DFh 00h, DFh 0Ah).
  static bool handles(std::span<const std::uint8_t> cdb);
  LoaderAnswer execute(const LoaderCommand& command);
  // After a restart: no challenge pending.
  void reset();

  static std::uint16_t response(const std::array<std::uint16_t, 6>& challenge, std::uint16_t k);

 private:
  LoaderAnswer challenge();
  LoaderAnswer exchange(const LoaderCommand& command);

  std::mt19937_64 random_;
  std::array<std::uint8_t, 2> guard_;
  std::optional<std::array<std::uint16_t, 6>> challenge_;
  std::optional<std::uint16_t> k_;
};

}  // namespace zeffra::sim
