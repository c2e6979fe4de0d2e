#include "port/serial_chip_table.h"

#include <gtest/gtest.h>

#include <bit>

namespace zeffra {
namespace {

TEST(SerialChipTable, RowsAreConsistent) {
  for (std::size_t i = 0; i < kSerialChipTable.size(); ++i) {
    const auto& row = kSerialChipTable[i];
    SCOPED_TRACE(std::string(row.name));
    EXPECT_FALSE(row.name.empty());
    EXPECT_TRUE(row.size == 0 || std::has_single_bit(row.size));
    if (row.kind == SerialChipKind::Serial) {
      // An erase walk steps by the sector size: it must be there and fit.
      ASSERT_GT(row.sectorSize, 0u);
      EXPECT_EQ(chipSizeOf(row) % row.sectorSize, 0u);
    }
  }
  // The last row stands for an unknown chip and never matches.
  EXPECT_EQ(kSerialChipTable.back().maker, 0xFF);
  EXPECT_EQ(findSerialChip(0xFF, 0xFF), nullptr);
}

TEST(SerialChipTable, LookupTakesTheLastMatchingRow) {
  struct Case {
    std::uint8_t maker, device;
    std::string_view name;  // empty: none
  };
  const Case cases[] = {
      {0x7F, 0xAF, "MOSEL(V29C51002T)/SYNCMOS(F29C51002T)"},  // rows 50 and 75 match
      {0x12, 0x12, "M25P040/NX25P40/SA25F040"},
      {0x01, 0x14, "SPANSION(S25FL016A)"},
      {0x00, 0xFF, ""},  // an ID of FFh never matches
      {0x62, 0x08, ""},
  };
  for (const auto& c : cases) {
    const auto* row = findSerialChip(c.maker, c.device);
    EXPECT_EQ(row ? row->name : std::string_view(), c.name) << int(c.maker) << "/" << int(c.device);
  }
}

TEST(SerialChipTable, MakerChoosesTypeAndTypeChoosesOpcodes) {
  struct Case {
    std::uint8_t maker;
    SerialChipType type;
    std::uint8_t blockErase, chipErase;
    bool writeStatusEnable;
  };
  const Case cases[] = {
      {0xBF, SerialChipType::Sst, 0xD8, 0x60, true},      {0x1F, SerialChipType::Atmel, 0xD8, 0x62, false},
      {0xEF, SerialChipType::Winbond, 0xD8, 0xC7, false}, {0x9D, SerialChipType::Pmc, 0xD8, 0xC7, false},
      {0xC2, SerialChipType::Mxic, 0x20, 0xC7, false},    {0x20, SerialChipType::Generic, 0xD8, 0xC7, false},
      {0x01, SerialChipType::Spansion, 0xD8, 0xC7, false}, {0x62, SerialChipType::Generic, 0xD8, 0xC7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.maker));
    EXPECT_EQ(chipTypeOfMaker(c.maker), c.type);
    EXPECT_EQ(serialOpcode(SerialOp::BlockErase, c.type, nullptr, 0), c.blockErase);
    EXPECT_EQ(serialOpcode(SerialOp::ChipErase, c.type, nullptr, 0), c.chipErase);
    EXPECT_EQ(serialOpcode(SerialOp::EnableWriteStatus, c.type, nullptr, 0).has_value(), c.writeStatusEnable);
  }
  // Auto-increment: ADh for two SST rows and for any large chip.
  EXPECT_EQ(serialOpcode(SerialOp::AutoIncrement, SerialChipType::Sst, findSerialChip(0xBF, 0x43), 256 * kSerialKiB), 0xAF);
  EXPECT_EQ(serialOpcode(SerialOp::AutoIncrement, SerialChipType::Sst, findSerialChip(0xBF, 0x8D), 512 * kSerialKiB), 0xAD);
  EXPECT_EQ(serialOpcode(SerialOp::AutoIncrement, SerialChipType::Sst, findSerialChip(0xBF, 0x43), kSerialLargeChip), 0xAD);
  EXPECT_FALSE(serialOpcode(SerialOp::AutoIncrement, SerialChipType::Mxic, nullptr, 0));
  EXPECT_FALSE(serialOpcode(SerialOp::ChipErase, SerialChipType::None, nullptr, 0));
}

}  // namespace
}  // namespace zeffra
