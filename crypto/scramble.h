// The package scrambles 1024 bytes of every firmware image with the slot's
// scramble table and a key byte; the flash worker undoes it before flashing.
// The transform is its own inverse, so the packaging tool scrambles with the
// same function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zeffra {

inline constexpr std::size_t kScrambleTableSize = 1024;

// image is the whole image (its size is the image size). For i = 0..1023 the
// byte at step * i + (table[i] & 3Fh), step = image size / 1024, is XORed with
// the low byte of scrambleKey when (i + 1) % 7 is 1 or 3, else with table[i].
// Positions at or beyond the image size are left alone.
void descramble(std::span<std::uint8_t> image,
                std::span<const std::uint8_t, kScrambleTableSize> table, std::int32_t scrambleKey);

// Same transform, named for the packaging side.
inline void scramble(std::span<std::uint8_t> image,
                     std::span<const std::uint8_t, kScrambleTableSize> table,
                     std::int32_t scrambleKey) {
  descramble(image, table, scrambleKey);
}

}  // namespace zeffra
