#include "crypto/scramble.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "crypto/test_util.h"

namespace zeffra {
namespace {

using test::Bytes;
using Table = std::array<std::uint8_t, kScrambleTableSize>;

Table randomTable(std::mt19937& rng) {
  Table t{};
  const Bytes b = test::randomBytes(rng, t.size());
  std::copy(b.begin(), b.end(), t.begin());
  return t;
}

// Applying the transform twice gives back the input, for large images, sizes
// that are not multiples of 1024, and small images (under 64 KiB the touched
// positions overlap, and under 64 bytes some fall beyond the end).
TEST(Scramble, IsItsOwnInverse) {
  const std::size_t sizes[] = {1048576, 1048580, 65536, 10000, 1000, 63, 1, 0};
  std::mt19937 rng(1024);
  for (std::size_t size : sizes) {
    const Table table = randomTable(rng);
    const Bytes original = test::randomBytes(rng, size);
    const auto key = static_cast<std::int32_t>(rng());
    Bytes image = original;
    scramble(image, table, key);
    if (size >= 1024) {
      EXPECT_NE(image, original) << "size " << size;
    }
    descramble(image, table, key);
    EXPECT_EQ(image, original) << "size " << size;
  }
}

// Which byte is touched and with what: with step 100 the positions do not
// overlap, so each XOR shows on its own.
TEST(Scramble, XorsTheKeyOnPhasesOneAndThreeOfSevenAndTheTableElsewhere) {
  Table table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    table[i] = static_cast<std::uint8_t>(0xc0 | (i % 64));  // offset i % 64; high bits masked off
  }
  Bytes image(1024 * 100, 0);
  descramble(image, table, 0x1234);

  const auto at = [&](std::size_t i) { return image[100 * i + i % 64]; };
  EXPECT_EQ(at(0), 0x34);   // (i + 1) % 7 == 1
  EXPECT_EQ(at(1), table[1]);
  EXPECT_EQ(at(2), 0x34);   // (i + 1) % 7 == 3
  EXPECT_EQ(at(3), table[3]);
  EXPECT_EQ(at(6), table[6]);  // (i + 1) % 7 == 0
  EXPECT_EQ(at(7), 0x34);
  EXPECT_EQ(at(9), 0x34);
  EXPECT_EQ(at(1023), table[1023]);  // 1024 % 7 == 2
  EXPECT_EQ(static_cast<std::size_t>(std::count_if(image.begin(), image.end(), [](std::uint8_t b) { return b != 0; })),
            kScrambleTableSize);
}

// The key byte is the low byte of the revision sum, which may be negative.
TEST(Scramble, UsesOnlyTheLowByteOfTheKey) {
  std::mt19937 rng(3);
  const Table table = randomTable(rng);
  const Bytes original = test::randomBytes(rng, 300000);
  Bytes a = original;
  Bytes b = original;
  Bytes c = original;
  descramble(a, table, 0x34);
  descramble(b, table, 0x7f1234);
  descramble(c, table, -204);  // 0xffffff34
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
}

}  // namespace
}  // namespace zeffra
