// The handshake, the marker and the final command from the host's side.
#include "sim/post_flash.h"
#include "sim/test_host.h"

#include <gtest/gtest.h>

namespace zeffra::sim {
namespace {

using test::Bytes;
using test::kGood;

// Sense keys as the host sees them: 24h invalid field, 26h invalid parameter (wrong response), 2Ch
// sequence error (no challenge or k pending).
constexpr Sense kInvalidField{0x05, 0x24, 0x00};
constexpr Sense kInvalidParameter{0x05, 0x26, 0x00};
constexpr Sense kSequence{0x05, 0x2C, 0x00};

// The family's arithmetic, written out here once more from its description.
std::uint16_t expectedResponse(const std::array<std::uint16_t, 6>& c, std::uint16_t k) {
  // Uses 32-bit arithmetic with explicit masks, so it checks response()'s 16-bit casts
  // independently.
  std::uint32_t s = k;
  for (std::uint32_t i = 0; i < 6; ++i) {
    s = ((s << 3) | (s >> 13)) & 0xFFFF;
    s ^= (c[i] + 0x9E37 * (i + 1)) & 0xFFFF;
  }
  return static_cast<std::uint16_t>(s ^ 0x5A5A);
}

class PostFlash : public ::testing::Test, public test::Host {
 protected:
  // Builds a drive from default settings and a 128 KiB image; the tests call it again to rebuild
  // with the same seed.
  void SetUp() override { make({}, test::image("KQ26", 1u << 17)); }
  std::array<std::uint16_t, 6> challenge() {
    const auto r = in({0xDF, 0x89}, 128);
    EXPECT_EQ(r.data.size(), 128u);
    std::array<std::uint16_t, 6> c{};
    for (int i = 0; i < 6; ++i) c[i] = static_cast<std::uint16_t>(r.data[2 * i] << 8 | r.data[2 * i + 1]);
    return c;
  }
  std::uint16_t k() {
    const auto r = in({0xDF, 0x00, 0x0A, 0x00}, 128);
    EXPECT_EQ(r.data.size(), 128u);
    return static_cast<std::uint16_t>(r.data[32] << 8 | r.data[33]);
  }
  // Filling with 77h shows that only bytes 34 and 35 are read as the answer.
  Sense respond(std::uint16_t response) {
    Bytes data(128, 0x77);
    data[34] = static_cast<std::uint8_t>(response >> 8);
    data[35] = static_cast<std::uint8_t>(response);
    return out({0xDF, 0x00, 0x0A, 0x01}, data).sense();
  }
};

TEST(PostFlashArithmetic, MatchesTheWrittenOutForm) {
  const std::array<std::uint16_t, 6> c{0x0000, 0xFFFF, 0x1234, 0x8001, 0x61C9, 0xABCD};
  // These k values cover the bit patterns that the rotate moves across the 16-bit boundary.
  for (std::uint16_t k : {0x0000, 0x0001, 0x8000, 0xFFFF, 0x3C5A}) {
    EXPECT_EQ(PostFlashCommands::response(c, k), expectedResponse(c, k)) << k;
  }
  // Known answers, for a host written separately to compare against.
  EXPECT_EQ(PostFlashCommands::response({}, 0), 0x07FE);
  // Fixed results let a host implementation be checked without running the simulator.
  EXPECT_EQ(PostFlashCommands::response({0x1234, 0x5678, 0x9ABC, 0xDEF0, 0x0F0F, 0xF0F0}, 0xBEEF), 0xB62B);
}

TEST_F(PostFlash, HandshakeRightAndWrong) {
  auto c = challenge();
  EXPECT_NE(c, (std::array<std::uint16_t, 6>{})) << "the generator gave numbers";
  auto key = k();
  EXPECT_EQ(respond(expectedResponse(c, key)), kGood);

  c = challenge();
  key = k();
  // Flipping bit 8 yields a wrong but well-formed answer, which gives 26h.
  EXPECT_EQ(respond(static_cast<std::uint16_t>(expectedResponse(c, key) ^ 0x0100)), kInvalidParameter);
  // The same correct answer now fails with 2Ch because the wrong attempt cleared the challenge and
  // k.
  EXPECT_EQ(respond(expectedResponse(c, key)), kSequence) << "the challenge is used up";

  c = challenge();
  // challenge() drops k, so this answer is refused with 2Ch before its value is compared.
  EXPECT_EQ(respond(expectedResponse(c, 0)), kSequence) << "no k asked for";
}

TEST_F(PostFlash, ChallengesRepeatWithTheSeed) {
  const auto first = challenge();
  // Rebuilding with the same default seed must give the identical first challenge.
  SetUp();
  EXPECT_EQ(challenge(), first);
  DriveSettings other;
  other.seed = 2;
  make(other, test::image("KQ26", 1u << 17));
  EXPECT_NE(challenge(), first);
}

TEST_F(PostFlash, FinalCommandNeedsTheGuardBytes) {
  const auto finalCommand = [&](std::uint8_t g0, std::uint8_t g1) {
    return in({0xDF, 0x0A, 0x00, 0x00, 0xF0, 0, 0, 0, 0, 0, g0, g1}).sense();
  };
  // Default settings accept 6Bh 1Dh as the guard bytes.
  EXPECT_EQ(finalCommand(0x6B, 0x1D), kGood);
  EXPECT_EQ(finalCommand(0x6B, 0x1C), kInvalidField);
  EXPECT_EQ(finalCommand(0x00, 0x00), kInvalidField);
  // Byte 4 set to F1h instead of F0h breaks the fixed pattern even with the right guard bytes.
  EXPECT_EQ(in({0xDF, 0x0A, 0x00, 0x00, 0xF1, 0, 0, 0, 0, 0, 0x6B, 0x1D}).sense(), kInvalidField);
  DriveSettings own;
  own.loader.guardBytes = {0x12, 0x34};
  make(own, test::image("KQ26", 1u << 17));
  EXPECT_EQ(finalCommand(0x12, 0x34), kGood);
  // With configured guard bytes the default pair no longer works.
  EXPECT_EQ(finalCommand(0x6B, 0x1D), kInvalidField);
}

TEST_F(PostFlash, MarkerAndNvram) {
  EXPECT_EQ(in({0xDF, 0x00, 0x40}).sense(), kGood);
  // A nonzero byte 3 makes the marker invalid.
  EXPECT_EQ(in({0xDF, 0x00, 0x40, 0x01}).sense(), kInvalidField);
  EXPECT_EQ(in({0xDF, 0x00, 0x41}).sense(), kInvalidField);
  // DFh 8Ah writes NVRAM, with bytes 7 and 8 as the address (03D0h) and byte 9 as the value.
  EXPECT_EQ(in({0xDF, 0x8A, 0, 0, 0, 0, 0, 0x03, 0xD0, 'M'}).sense(), kGood);
  EXPECT_EQ(drive->settings().nvram.at(0x3D0), 'M');
}

}  // namespace
}  // namespace zeffra::sim
