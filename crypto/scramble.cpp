/*
 * Undoes the package scrambling in place by XORing one byte into each of 1024 evenly spaced slots.
 */
#include "crypto/scramble.h"

namespace zeffra {

void descramble(std::span<std::uint8_t> image,
                std::span<const std::uint8_t, kScrambleTableSize> table, std::int32_t scrambleKey) {
  const auto key = static_cast<std::uint8_t>(scrambleKey & 0xff);
  const std::size_t step = image.size() / kScrambleTableSize;
  for (std::size_t i = 0; i < kScrambleTableSize; ++i) {
    // With a 102400-byte image the step is 100, so i = 5 with table[5] = C7h hits byte 500 + 7 =
    // 507.
    const std::size_t position = step * i + (table[i] & 0x3f);
    if (position >= image.size()) continue;
    const std::size_t phase = (i + 1) % 7;
    image[position] ^= (phase == 1 || phase == 3) ? key : table[i];
  }
}

}  // namespace zeffra
