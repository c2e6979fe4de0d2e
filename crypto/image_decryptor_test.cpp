/*
 * Checks ImageDecryptor inside test::forEachPath against four things: a FIPS-197 known answer,
 * random images enciphered with AES-128-ECB through test::sslAes, the rounding of a byte count up
 * to whole blocks, and the refusal of a count whose blocks exceed the buffer.
 */
#include "crypto/image_decryptor.h"

#include <gtest/gtest.h>

#include <random>

#include "crypto/test_util.h"

namespace zeffra {
namespace {

using test::Bytes;

// Views the first 16 bytes as the fixed-size span the decryptor takes, so key must hold at least
// 16 bytes.
std::span<const std::uint8_t, 16> key16(const Bytes& key) {
  return std::span<const std::uint8_t, 16>(key.data(), 16);
}

TEST(ImageDecryptor, DecryptsTheFips197Example) {
  test::forEachPath([&] {
    const Bytes key = test::fromHex("000102030405060708090a0b0c0d0e0f");
    Bytes block = test::fromHex("69c4e0d86a7b0430d8cdb78070b4c55a");
    ImageDecryptor decryptor;
    // One block, with n equal to its size, decrypts exactly that block.
    decryptor.DecryptInPlace(block, key16(key), block.size());
    EXPECT_EQ(test::toHex(block), "00112233445566778899aabbccddeeff");
  });
}

TEST(ImageDecryptor, UndoesOpenSslAes128Ecb) {
  test::forEachPath([&] {
    std::mt19937 rng(2024);
    for (int round = 0; round < 4; ++round) {
      const Bytes key = test::randomBytes(rng, 16);
      const Bytes plain = test::randomBytes(rng, 4096);
      // 4096 bytes are 256 whole blocks, so n = image.size() decrypts every block.
      Bytes image = test::sslAes(key, test::SslMode::Ecb, {}, plain, true);
      ImageDecryptor decryptor;
      decryptor.DecryptInPlace(image, key16(key), image.size());
      ASSERT_EQ(image, plain) << "round " << round;
    }
  });
}

// n bytes decrypt ceil(n / 16) whole blocks; everything after them stays.
TEST(ImageDecryptor, DecryptsWholeBlocksCoveringTheCountAndNothingMore) {
  test::forEachPath([&] {
    struct Case {
      std::size_t n;
      std::size_t blocks;
    };
    // Each pair is n and ceil(n / 16). For example, 63 bytes give 4 blocks, which is the whole
    // 64-byte image, and 0 gives none, so the image stays enciphered.
    const Case cases[] = {{0, 0}, {1, 1}, {16, 1}, {17, 2}, {32, 2}, {33, 3}, {63, 4}};
    std::mt19937 rng(16);
    const Bytes key = test::randomBytes(rng, 16);
    const Bytes plain = test::randomBytes(rng, 64);
    const Bytes cipher = test::sslAes(key, test::SslMode::Ecb, {}, plain, true);
    for (const Case& c : cases) {
      // A fresh copy and a fresh decryptor for each case, so no case sees another's result.
      Bytes image = cipher;
      ImageDecryptor decryptor;
      decryptor.DecryptInPlace(image, key16(key), c.n);
      const auto boundary = static_cast<std::ptrdiff_t>(16 * c.blocks);
      EXPECT_EQ(Bytes(image.begin(), image.begin() + boundary), Bytes(plain.begin(), plain.begin() + boundary))
          << "n = " << c.n;
      EXPECT_EQ(Bytes(image.begin() + boundary, image.end()), Bytes(cipher.begin() + boundary, cipher.end()))
          << "n = " << c.n;
    }
  });
}

TEST(ImageDecryptor, RefusesACountWhoseBlocksOverrunTheBuffer) {
  const Bytes key(16, 7);
  Bytes image(40, 0x5a);  // a third block would need 48 bytes
  ImageDecryptor decryptor;
  // n = 33 needs three blocks (48 bytes), but 40 bytes hold only two whole blocks. The 32-byte
  // view fails the same way.
  EXPECT_THROW(decryptor.DecryptInPlace(image, key16(key), 33), std::length_error);
  EXPECT_THROW(decryptor.DecryptInPlace(std::span(image).first(32), key16(key), 33), std::length_error);
  // The buffer is unchanged, so the check ran before any decryption.
  EXPECT_EQ(image, Bytes(40, 0x5a));
}

}  // namespace
}  // namespace zeffra
