// The drive's side of the CBh/CCh family. Its loader works on memory: a
// configuration block of 4096 bytes at 020000h (bytes 192 and 704 guard
// the boot and the main area: while not 0 the area is write-protected),
// the flash identifier at 010800h, and a program buffer as large as the
// flash. The flash holds a boot area at 0-7FFFh and the main area at
// 30000h-1DFFFFh; the drive reads its identification from the main area.
//
//   CCh 00h  bytes 3-5 address, 7-8 length: read the configuration block
//            or the identifier (data in). Elsewhere: 05h/24h/00h.
//   CBh 00h  the same fields, data out: write into the configuration block.
//   CCh 01h  byte 2 s, bytes 4-7 a select code (machine file
//            "selectCodes"), byte 8 = 01h. s = 1 enters the loader, s = 0
//            leaves it (and restarts the drive after a programmed main
//            area). A code the drive was not given, or s not 0/1: 05h/24h/00h.
//   CBh 01h  bytes 2-5 offset, 6-8 length, byte 9 01h boot area (offset +
//            length within 8000h) or 00h main area (within 30000h-1E0000h);
//            data out into the program buffer. Not selected: 05h/2Ch/00h;
//            area protected: 07h/27h/00h.
//   CCh 04h  bytes 2-3 v; bytes 7 = 80h, 9 = 01h: the boot area's value, which
//            must equal the area's last two bytes (big-endian), after the whole
//            boot area arrived; byte 6 = 1Bh: the main area's value, after the
//            whole main area arrived (the drive keeps it; the image's
//            trailer it comes from is never sent).
//   CBh 04h  byte 3 n, byte 6 = 01h: step four, n = 3, 4, ... 29 in turn
//            after a value.
//   CBh 02h  bytes 7 = 80h, 9 = 01h: finish the boot area after step four 29:
//            program it, then reset: the drive is gone from the machine
//            (its drive letter with it) for "resetSeconds", then starts
//            again, out of the loader.
//            byte 3 n, byte 6 = 01h: step two, n = 3 ... 29 after the main
//            area's step four 29; at 29 the main area is programmed.
// A step, value or finish out of this order: 05h/2Ch/00h, and the sequence
// starts over. The loader's commands are served while a unit attention is
// pending (they neither report nor clear it).
#pragma once

#include "sim/loader.h"

#include <array>

namespace zeffra::sim {

inline constexpr std::uint32_t kCcConfigAddress = 0x020000;
inline constexpr std::uint32_t kCcConfigSize = 4096;
inline constexpr std::uint32_t kCcIdAddress = 0x010800;
inline constexpr std::uint32_t kCcBootAreaSize = 0x8000;
inline constexpr std::uint32_t kCcMainAreaAddress = 0x30000;
inline constexpr std::uint32_t kCcMainAreaEnd = 0x1E0000;

struct CcSetup {
  std::size_t flashSize = 0;
  std::array<std::uint8_t, 4> id{};
  std::vector<std::array<std::uint8_t, 4>> selectCodes;
  double resetSeconds = 10;
};

class CcLoader {
 public:
  CcLoader(std::size_t flashSize, std::uint64_t seed);

  LoaderAnswer cb(const LoaderCommand& command, const CcSetup& setup);  // CBh
  LoaderAnswer cc(const LoaderCommand& command, const CcSetup& setup);  // CCh
  void resize(std::size_t flashSize);
  // After a restart: out of the loader; the configuration block stays.
  void reset();
  std::uint16_t mainValue() const { return mainValue_; }

 private:
  enum class Stage { None, BootFour, BootFinish, MainFour, MainTwo, MainDone };
  LoaderAnswer step(std::uint8_t kind, std::uint8_t n, Stage expected, Stage next);
  LoaderAnswer outOfOrder();

  std::vector<std::uint8_t> config_;
  std::vector<std::uint8_t> buffer_;
  ByteRanges bootReceived_;
  ByteRanges mainReceived_;
  bool selected_ = false;
  Stage stage_ = Stage::None;
  std::uint8_t nextStep_ = 3;
  std::uint16_t mainValue_ = 0;
};

}  // namespace zeffra::sim
