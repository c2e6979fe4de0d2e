#include "port/chip_table.h"

#include <gtest/gtest.h>

#include <set>

namespace zeffra {
namespace {

TEST(FlashChipTable, TheFirstMatchWinsAndTheSentinelIsNeverChosen) {
  // The sentinel's IDs find nothing.
  EXPECT_EQ(findChipRow(0xFF, 0xFF), std::nullopt);
  EXPECT_EQ(kFlashChips[kNoChipRow].name, "Unknown Flash Memory");
  // Every row is found at itself or at an earlier row with the same IDs,
  // which shadows it; only row 27 is shadowed (by row 8).
  std::set<std::size_t> shadowed;
  for (std::size_t row = 0; row < kNoChipRow; ++row) {
    const auto found = findChipRow(kFlashChips[row].maker, kFlashChips[row].device);
    ASSERT_TRUE(found.has_value()) << row;
    EXPECT_LE(*found, row);
    if (*found != row) {
      shadowed.insert(row);
      EXPECT_EQ(kFlashChips[*found].maker, kFlashChips[row].maker);
    }
  }
  EXPECT_EQ(shadowed, std::set<std::size_t>{27});
  EXPECT_EQ(findChipRow(0x7F, 0xAF), 8u);
}

TEST(FlashChipTable, SizesArePowersOfTwoFromOneChipBlockUp) {
  for (const auto& row : kFlashChips) {
    EXPECT_TRUE(row.size >= 64 * KiB && row.size <= MiB && (row.size & (row.size - 1)) == 0) << row.name;
    EXPECT_FALSE(row.name.empty());
  }
  EXPECT_EQ(kFlashChips[16].method, ChipMethod::Page);
  EXPECT_EQ(kFlashChips[1].maker, 0x20);
  EXPECT_EQ(kFlashChips[1].device, 0xEF);
}

}  // namespace
}  // namespace zeffra
