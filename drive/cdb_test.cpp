/*
 * Checks CdbBuilder in both places it runs. Static asserts show that a block with a bad field
 * stops being a constant expression. A table compares built blocks byte for byte with expected
 * arrays. A death test passes positions and values through volatile variables, so the same
 * refusals happen at run time and abort with the builder's message.
 */
#include "drive/cdb.h"

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

namespace zeffra {
namespace {

// True when the block Make builds is a constant expression, so a builder
// that refuses a field at compile time is seen here without a failing build.
template <auto Make>
concept BuildsAtCompileTime = requires { typename std::integral_constant<std::uint8_t, Make()[0]>; };

// be24 at 9 fills bytes 9, 10 and 11 exactly, the last place a three-byte field fits, and 0xFFFFFF
// is the largest 24-bit value, so this block must still build.
static_assert(BuildsAtCompileTime<[] { return CdbBuilder(0x3B).be24(9, 0xFFFFFF).build(); }>);
// At 10 a three-byte field would need bytes 10 to 12; width 3 is more than 12 - 10 = 2, so put
// reaches fieldOutOfRange.
static_assert(!BuildsAtCompileTime<[] { return CdbBuilder(0x3B).be24(10, 1).build(); }>,
              "a field past byte 11 must not compile");
// 0x10000 >> 16 is 1, not 0, so the width check refuses it.
static_assert(!BuildsAtCompileTime<[] { return CdbBuilder(0x3B).be16(2, 0x10000).build(); }>,
              "a value too large for its field must not compile");
// at 12 equals kSize, so the first half of the position test refuses it before the width is looked
// at.
static_assert(!BuildsAtCompileTime<[] { return CdbBuilder(0x3B).byte(12, 0).build(); }>);

struct CdbCase {
  const char* what;
  Cdb built;
  Cdb expected;
};

const CdbCase kCases[] = {
    {"download write with bank",
     CdbBuilder(0x3B).byte(1, 0x05).byte(2, 0x01).be24(3, 0x012345).be24(6, 0x1000).byte(9, 0x7F).byte(10, 3).build(),
     {0x3B, 0x05, 0x01, 0x01, 0x23, 0x45, 0x00, 0x10, 0x00, 0x7F, 0x03, 0x00}},
    {"legacy block write: 32-bit offset, 16-bit length",
     CdbBuilder(0xF2).byte(1, 0x03).be32(2, 0x0001F000).be16(8, 4096 + 2).build(),
     {0xF2, 0x03, 0x00, 0x01, 0xF0, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00, 0x00}},
    {"legacy commit: a field may end at byte 11",
     CdbBuilder(0xF2).byte(1, 0x04).be32(6, 131072).byte(11, 0x01).build(),
     {0xF2, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01}},
    {"largest values of every width",
     CdbBuilder(0xFF).byte(1, 0xFF).be16(2, 0xFFFF).be24(4, 0xFFFFFF).be32(7, 0xFFFFFFFF).build(),
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
    {"opcode alone leaves every other byte zero", CdbBuilder(0x00).build(), {}},
    {"a later field overwrites an earlier one",
     CdbBuilder(0xDF).be32(6, 0x11223344).byte(7, 0xAA).build(),
     {0xDF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0xAA, 0x33, 0x44, 0x00, 0x00}},
};

TEST(CdbBuilder, PutsBigEndianFieldsAtTheirPositions) {
  for (const CdbCase& c : kCases) {
    EXPECT_EQ(c.built, c.expected) << c.what;
  }
}

TEST(CdbBuilderDeathTest, RefusesAtRunTimeWhatDoesNotFit) {
  // Values that reach the builder at run time, as offsets and lengths do.
  volatile std::size_t at10 = 10;
  // big is 2^24, one past the 24-bit limit; big >> 16 is 256, too large for one byte, and big << 8
  // is 2^32, too large for be32.
  volatile std::uint64_t big = 0x1000000;
  // at10 - 1 is 9, where be32 would need bytes 9 to 12; at10 + 2 is 12, one past the block.
  const std::function<void()> bad[] = {
      [&] { (void)CdbBuilder(0x3B).be24(at10, 0).build(); },
      [&] { (void)CdbBuilder(0x3B).be32(at10 - 1, 0).build(); },
      [&] { (void)CdbBuilder(0x3B).byte(at10 + 2, 0).build(); },
      [&] { (void)CdbBuilder(0x3B).be24(3, big).build(); },
      [&] { (void)CdbBuilder(0x3B).byte(9, big >> 16).build(); },
      [&] { (void)CdbBuilder(0x3B).be32(2, big << 8).build(); },
  };
  for (const auto& build : bad) {
    EXPECT_DEATH(build(), "CdbBuilder: (field past byte 11|value too large for its field)");
  }
}

}  // namespace
}  // namespace zeffra
