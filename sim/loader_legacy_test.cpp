// The legacy F2h set from the host's side: raw command blocks.
#include "sim/test_host.h"

#include <gtest/gtest.h>

namespace zeffra::sim {
namespace {

using test::Bytes;
using test::kGood;

constexpr std::uint32_t kImage = 0x20000;
constexpr std::uint32_t kBlock = 4096;
constexpr Sense kInvalidField{0x05, 0x24, 0x00};
constexpr Sense kInvalidParameter{0x05, 0x26, 0x00};
constexpr Sense kSequence{0x05, 0x2C, 0x00};
constexpr Sense kInvalidOpcode{0x05, 0x20, 0x00};

class Legacy : public ::testing::Test, public test::Host {
 protected:
  void makeLegacy(Bytes flash) {
    DriveSettings s;
    s.loader.family = LoaderFamily::Legacy;
    // The drive reports no flash identifier, as a drive of the legacy family does.
    s.hardware.flashId.reset();
    make(s, std::move(flash));
  }
  Sense enter() { return in({0xF2, 0x01}).sense(); }
  // The block, then the 16-bit sum of its bytes, low byte first.
  Sense block(std::uint32_t offset, const Bytes& bytes, int sumError = 0) {
    std::uint16_t sum = 0;
    for (auto b : bytes) sum = static_cast<std::uint16_t>(sum + b);
    // The error is added after summing, so 1 spoils the low byte and 100h spoils only the high
    // one.
    sum = static_cast<std::uint16_t>(sum + sumError);
    Bytes data = bytes;
    data.push_back(static_cast<std::uint8_t>(sum));
    data.push_back(static_cast<std::uint8_t>(sum >> 8));
    // The length field counts the two sum bytes: a 4096-byte block sends 4098, which is 1002h, in
    // bytes 8-9.
    const auto n = static_cast<std::uint32_t>(data.size());
    return out({0xF2, 0x03, static_cast<std::uint8_t>(offset >> 24), static_cast<std::uint8_t>(offset >> 16),
                static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset), 0, 0,
                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
               data)
        .sense();
  }
  Sense commit(std::uint32_t size, std::uint8_t byte11 = 0x01) {
    return in({0xF2, 0x04, 0, 0, 0, 0, static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
               static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), 0, byte11})
        .sense();
  }
  Sense allBlocks(const Bytes& image) {
    for (std::uint32_t at = 0; at < image.size(); at += kBlock) {
      // Stops at the first refusal. kImage is 32 whole blocks, so every slice stays inside the
      // image.
      const auto s = block(at, Bytes(image.begin() + at, image.begin() + at + kBlock));
      if (!(s == kGood)) return s;
    }
    return kGood;
  }
};

// One drive through the whole path: refusals before entering, then bad sums and bounds, then a
// commit whose restart brings in the new revision and leaves the loader.
TEST_F(Legacy, EnterWriteWithSumsCommitAndRestart) {
  makeLegacy(test::image("KQ26", kImage));
  const auto next = test::image("KQ27", kImage, 2);
  const Bytes first(next.begin(), next.begin() + kBlock);
  EXPECT_EQ(block(0, first), kSequence) << "not in the loader yet";
  EXPECT_EQ(commit(kImage), kSequence);
  ASSERT_EQ(enter(), kGood);
  EXPECT_EQ(block(0, first, 1), kInvalidParameter) << "a wrong sum";
  EXPECT_EQ(block(0, first, 0x100), kInvalidParameter) << "a wrong high byte";
  // Offset kImage - 16 lies inside the flash, but only 16 of the block's 4096 bytes would fit.
  EXPECT_EQ(block(kImage - 16, first), kInvalidField) << "past the end of the flash";
  ASSERT_EQ(allBlocks(next), kGood);
  EXPECT_EQ(commit(kImage, 0x00), kInvalidField) << "byte 11 must be 01h";
  EXPECT_EQ(commit(kImage + kBlock), kInvalidField) << "larger than the flash";
  ASSERT_EQ(commit(kImage), kGood);
  // The restart shows as not ready while the drive becomes ready, then as a unit attention for the
  // reset.
  EXPECT_EQ(waitReady(), (std::vector<Sense>{{0x02, 0x04, 0x01}, {0x06, 0x29, 0x00}}));
  EXPECT_EQ(drive->flash(), next);
  EXPECT_EQ(revision(), "KQ27");
  EXPECT_EQ(block(0, first), kSequence) << "the restart left the loader";
}

TEST_F(Legacy, CommitNeedsEveryByteOfTheSize) {
  makeLegacy(test::image("KQ26", kImage));
  const auto old = drive->flash();
  ASSERT_EQ(enter(), kGood);
  EXPECT_EQ(commit(kImage), kInvalidField) << "nothing received";
  for (std::uint32_t at = 0; at < kImage; at += kBlock) {
    // Block 5, bytes 5000h to 5FFFh, never comes.
    if (at != 5 * kBlock) {
      ASSERT_EQ(block(at, Bytes(kBlock, 0x11)), kGood);
    }
  }
  EXPECT_EQ(commit(kImage), kInvalidField) << "block 5 is missing";
  EXPECT_EQ(drive->flash(), old);
  // Blocks 0 to 4 cover [0, 5000h), so this commit has every byte it needs.
  EXPECT_EQ(commit(5 * kBlock), kGood) << "a smaller size is whole";
}

TEST_F(Legacy, DriveRunningItsBootBlockIsInTheLoaderAlready) {
  auto flash = test::image("KQ26", kImage);
  flash[kInquiryTemplateOffset + 1] = 0;  // damaged: the boot block's code runs, revision "0100"
  makeLegacy(flash);
  ASSERT_EQ(revision(), "0100");
  const auto next = test::image("KQ27", kImage, 2);
  ASSERT_EQ(allBlocks(next), kGood) << "without F2h 01h";
  EXPECT_EQ(enter(), kGood) << "and F2h 01h changes nothing";
  ASSERT_EQ(commit(kImage), kGood);
  waitReady();
  EXPECT_EQ(revision(), "KQ27");
}

TEST_F(Legacy, EachFamilyRefusesTheOthersOpcode) {
  makeLegacy(test::image("KQ26", kImage));
  EXPECT_EQ(out({0x3B, 0x05, 0x01, 0, 0, 0, 0, 0, 16}, Bytes(16, 0)).sense(), kInvalidOpcode);
  // Default settings give a drive of another family, which does not know F2h.
  make({}, test::image("KQ26", kImage));
  EXPECT_EQ(enter(), kInvalidOpcode);
}

}  // namespace
}  // namespace zeffra::sim
