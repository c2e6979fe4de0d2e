// The kernel-driver engine's parameter record: what a flash job hands to
// MtkDriver, by value.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zeffra {

struct MTKFLASH_PARAMETER {
  // The image, addressed from flash address 0, seen as 32 banks of 32,768
  // bytes: it must hold `length` bytes rounded up to a whole 128-byte block
  // (the worker's image copies are 1 MiB).
  std::uint8_t* image = nullptr;
  std::string dumpFile;  // the dump mode's target
  std::uint32_t length = 0;
  std::uint8_t writeFlag = 0;  // nonzero: write the image; zero: dump the flash into the file
  std::uint8_t keepFlag = 0;   // nonzero: keep the flash bytes of the region below
  std::uint32_t keepStart = 0;
  std::uint32_t keepLength = 0;
  // Called from the worker thread: percent done, and a status text.
  std::function<void(int percent)> progress;
  std::function<void(const std::string& text)> status;
};

}  // namespace zeffra
