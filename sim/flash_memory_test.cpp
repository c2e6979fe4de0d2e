/*
 * Tests FlashMemory on a VirtualClock. The cases cover AND programming, sector erase with a short
 * last sector, erase-and-program across two sectors, rejection of ranges outside the part, queued
 * busy time and sector-size validation.
 */
#include "sim/flash_memory.h"

#include "sim/virtual_clock.h"

#include <gtest/gtest.h>

namespace zeffra::sim {
namespace {

using namespace std::chrono_literals;

struct ProgramCase {
  const char* name;
  std::uint8_t before;
  std::uint8_t data;
  std::uint8_t after;
};

class FlashProgram : public ::testing::TestWithParam<ProgramCase> {};

// Programs one byte at 100 into a 4096-byte part filled with `before`.
TEST_P(FlashProgram, OnlyClearsBits) {
  VirtualClock clock;
  FlashMemory flash(std::vector<std::uint8_t>(4096, GetParam().before), 4096, clock);
  const std::uint8_t data[] = {GetParam().data};
  ASSERT_TRUE(flash.program(100, data));
  EXPECT_EQ(flash.contents()[100], GetParam().after);
  EXPECT_EQ(flash.contents()[101], GetParam().before) << "its neighbour is untouched";
}

// The mixed case is F0h AND 3Ch = 30h.
INSTANTIATE_TEST_SUITE_P(Cases, FlashProgram,
                         ::testing::Values(ProgramCase{"ErasedTakesTheData", 0xFF, 0x5A, 0x5A},
                                           ProgramCase{"OneOverZeroStaysZero", 0x00, 0xFF, 0x00},
                                           ProgramCase{"MixedIsTheAnd", 0xF0, 0x3C, 0x30}),
                         [](const auto& info) { return info.param.name; });

TEST(FlashMemory, EraseSetsOneSectorToFF) {
  VirtualClock clock;
  // 12388 bytes make four sectors; sector 1 covers 4096..8191.
  FlashMemory flash(std::vector<std::uint8_t>(3 * 4096 + 100, 0x00), 4096, clock);
  EXPECT_EQ(flash.sectorCount(), 4u) << "a short last sector";
  ASSERT_TRUE(flash.eraseSector(1));
  EXPECT_EQ(flash.contents()[4095], 0x00);
  EXPECT_EQ(flash.contents()[4096], 0xFF);
  EXPECT_EQ(flash.contents()[8191], 0xFF);
  EXPECT_EQ(flash.contents()[8192], 0x00);
  ASSERT_TRUE(flash.eraseSector(3));
  EXPECT_EQ(flash.contents().back(), 0xFF);
  EXPECT_EQ(flash.contents().size(), 3u * 4096 + 100);
  EXPECT_FALSE(flash.eraseSector(4));
}

TEST(FlashMemory, EraseAndProgramRewritesTheSectorsItTouches) {
  VirtualClock clock;
  FlashMemory flash(std::vector<std::uint8_t>(4 * 4096, 0x12), 4096, clock);
  const std::vector<std::uint8_t> data(4096, 0xA5);
  // The data covers 6144..10239. The erase of sector 2 also leaves 10240..12287 at FFh.
  ASSERT_TRUE(flash.eraseAndProgram(6144, data));  // half of sector 1, half of sector 2
  EXPECT_EQ(flash.contents()[4095], 0x12) << "sector 0 stays";
  EXPECT_EQ(flash.contents()[4096], 0xFF) << "the rest of a touched sector is erased";
  EXPECT_EQ(flash.contents()[6144], 0xA5);
  EXPECT_EQ(flash.contents()[10239], 0xA5);
  EXPECT_EQ(flash.contents()[10240], 0xFF);
  EXPECT_EQ(flash.contents()[12288], 0x12) << "sector 3 stays";
}

TEST(FlashMemory, RangesOutsideThePartChangeNothing) {
  VirtualClock clock;
  FlashMemory flash(std::vector<std::uint8_t>(4096, 0x00), 4096, clock);
  const std::vector<std::uint8_t> data(16, 0xFF);
  // 4090 + 16 passes the end of 4096, so nothing is programmed and no busy time is added.
  EXPECT_FALSE(flash.program(4090, data));
  EXPECT_FALSE(flash.eraseAndProgram(4090, data));
  EXPECT_EQ(flash.contents(), std::vector<std::uint8_t>(4096, 0x00));
  EXPECT_FALSE(flash.busy());
}

TEST(FlashMemory, OperationsKeepThePartBusyOneAfterTheOther) {
  VirtualClock clock;
  FlashMemory flash(std::vector<std::uint8_t>(2 * 4096, 0xFF), 4096, clock, FlashTiming{25ms, 10us});
  const auto start = clock.now();
  ASSERT_TRUE(flash.eraseSector(0));
  ASSERT_TRUE(flash.program(0, std::vector<std::uint8_t>(100, 0)));
  EXPECT_TRUE(flash.busy());
  // 25 ms of erase plus 100 bytes at 10 us each.
  EXPECT_EQ(flash.readyAt() - start, 25ms + 1000us) << "the program waits for the erase";
  clock.advance(26ms);
  // At 26 ms the clock equals readyAt, and busy() uses a strict less-than.
  EXPECT_FALSE(flash.busy());
}

TEST(FlashMemory, SectorSizeMustBeAPowerOfTwoInRange) {
  VirtualClock clock;
  // 3000 is not a power of two, 128 is below 256 and 0x20000 is above 64 KiB. Empty contents are
  // accepted.
  EXPECT_THROW(FlashMemory({}, 3000, clock), std::invalid_argument);
  EXPECT_THROW(FlashMemory({}, 128, clock), std::invalid_argument);
  EXPECT_THROW(FlashMemory({}, 0x20000, clock), std::invalid_argument);
  EXPECT_NO_THROW(FlashMemory({}, 0x10000, clock));
}

}  // namespace
}  // namespace zeffra::sim
