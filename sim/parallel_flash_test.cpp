#include "sim/parallel_flash.h"

#include "sim/virtual_clock.h"

#include <gtest/gtest.h>

#include <set>

namespace zeffra::sim {
namespace {

using std::chrono::milliseconds;

// A chip on a drive's flash memory, with the host's bus cycles.
class Bus {
 public:
  explicit Bus(std::string_view part, ParallelChipFaults faults = {})
      : part_(*findParallelPart(part)),
        memory_(std::vector<std::uint8_t>(part_.size, 0xFF), 4096, clock_),
        chip_(part_, memory_, clock_, faults) {}

  void unlock(std::uint8_t command) {
    const bool alt = part_.unlock == UnlockAddresses::Alternate;
    chip_.write(alt ? 0xAAAA : 0x5555, 0xAA);
    chip_.write(alt ? 0x5555 : 0x2AAA, 0x55);
    chip_.write(alt ? 0xAAAA : 0x5555, command);
  }
  // Polls DQ6 until two reads agree; the number of reads.
  int toggleWait(std::uint32_t address) {
    int reads = 1;
    auto last = chip_.read(address);
    for (;;) {
      clock_.advance(std::chrono::microseconds(5));
      const auto now = chip_.read(address);
      ++reads;
      if ((now & 0x40) == (last & 0x40)) return reads;
      last = now;
    }
  }

  VirtualClock clock_;
  const ParallelChipPart& part_;
  FlashMemory memory_;
  ParallelFlashChip chip_;
};

TEST(ParallelChipParts, NamesAreUniqueAndSizesFitTheAddressLines) {
  std::set<std::string_view> names;
  for (const auto& p : kParallelChipParts) {
    EXPECT_TRUE(names.insert(p.name).second) << p.name;
    EXPECT_GE(p.size, 64u << 10) << p.name;
    EXPECT_LE(p.size, 1u << 20) << p.name;
    EXPECT_TRUE(p.deviceIdAddress == 1 || p.deviceIdAddress == 2) << p.name;
  }
}

// Every part answers the software ID with its own unlock addresses and
// ignores the other kind's.
TEST(ParallelFlashChip, SoftwareIdAnswersOnlyToThePartsOwnUnlockAddresses) {
  for (const auto& p : kParallelChipParts) {
    SCOPED_TRACE(std::string(p.name));
    Bus bus(p.name);
    const bool alt = p.unlock == UnlockAddresses::Alternate;
    // The other addressing: no ID mode, the array reads on.
    bus.chip_.write(alt ? 0x5555 : 0xAAAA, 0xAA);
    bus.chip_.write(alt ? 0x2AAA : 0x5555, 0x55);
    bus.chip_.write(alt ? 0x5555 : 0xAAAA, 0x90);
    EXPECT_EQ(bus.chip_.read(0), 0xFF);
    bus.unlock(0x90);
    EXPECT_EQ(bus.chip_.read(0), p.maker);
    EXPECT_EQ(bus.chip_.read(p.deviceIdAddress), p.device);
    bus.unlock(0xF0);
    EXPECT_EQ(bus.chip_.read(0), 0xFF);
  }
}

TEST(ParallelFlashChip, ByteProgramNeedsItsUnlockAndOnlyClearsBits) {
  Bus bus("SST39SF512");
  bus.chip_.write(0x100, 0x12);  // no unlock: nothing
  EXPECT_EQ(bus.chip_.read(0x100), 0xFF);
  bus.unlock(0xA0);
  bus.chip_.write(0x100, 0xF0);
  // While programming DQ7 is the complement of the data's bit 7.
  EXPECT_EQ(bus.chip_.read(0x100) & 0x80, 0x00);
  bus.toggleWait(0x100);
  EXPECT_EQ(bus.chip_.read(0x100), 0xF0);
  bus.unlock(0xA0);
  bus.chip_.write(0x100, 0x0F);
  bus.toggleWait(0x100);
  EXPECT_EQ(bus.chip_.read(0x100), 0x00);  // a 1 over a 0 stays 0
  EXPECT_EQ(bus.chip_.programmedBytes(), 2u);
}

TEST(ParallelFlashChip, ChipEraseTogglesWithDq7LowUntilDone) {
  Bus bus("M29W400BB");
  bus.unlock(0xA0);
  bus.chip_.write(0x10, 0x00);
  bus.toggleWait(0x10);
  bus.unlock(0x80);
  const bool alt = true;
  bus.chip_.write(alt ? 0xAAAA : 0x5555, 0xAA);
  bus.chip_.write(alt ? 0x5555 : 0x2AAA, 0x55);
  bus.chip_.write(alt ? 0xAAAA : 0x5555, 0x10);
  const auto first = bus.chip_.read(0);
  const auto second = bus.chip_.read(0);
  EXPECT_EQ(first & 0x80, 0);
  EXPECT_NE(first & 0x40, second & 0x40);
  EXPECT_GT(bus.toggleWait(0), 100);
  EXPECT_EQ(bus.chip_.read(0x10), 0xFF);
  EXPECT_EQ(bus.chip_.chipErases(), 1u);
}

TEST(ParallelFlashChip, PagePartsWriteWholePagesAndRefuseChipErase) {
  Bus bus("W29EE512");
  bus.unlock(0xA0);
  for (std::uint32_t i = 0; i < 128; ++i) bus.chip_.write(0x200 + i, static_cast<std::uint8_t>(i));
  // Data polling on the last byte.
  EXPECT_EQ(bus.chip_.read(0x27F) & 0x80, 0x80);  // 7Fh has bit 7 clear
  bus.toggleWait(0x27F);
  for (std::uint32_t i = 0; i < 128; ++i) ASSERT_EQ(bus.chip_.read(0x200 + i), i);
  // A page written again is erased first: bits come back.
  bus.unlock(0xA0);
  for (std::uint32_t i = 0; i < 128; ++i) bus.chip_.write(0x200 + i, 0xA5);
  bus.toggleWait(0x27F);
  EXPECT_EQ(bus.chip_.read(0x200), 0xA5);
  EXPECT_EQ(bus.chip_.pageWrites(), 2u);
  // No chip erase on a page part.
  bus.unlock(0x80);
  bus.unlock(0x10);
  EXPECT_EQ(bus.chip_.read(0x200), 0xA5);
  EXPECT_EQ(bus.chip_.chipErases(), 0u);
}

TEST(ParallelFlashChip, ABadPageWriteLeavesItsLastByteWrongForever) {
  Bus bus("W29EE512", {.badPageWrites = 1});
  for (int round = 0; round < 2; ++round) {
    bus.unlock(0xA0);
    for (std::uint32_t i = 0; i < 128; ++i) bus.chip_.write(i, 0x3C);
    bus.clock_.advance(milliseconds(100));
    EXPECT_EQ(bus.chip_.read(127) == 0x3C, round == 1) << round;
  }
}

}  // namespace
}  // namespace zeffra::sim
