// The AES-NI path against the table path: random keys, chaining values,
// lengths (below and above the eight blocks kept in flight at once, and not
// a multiple of them) and chunkings, every mode, both directions, in place
// and not, CMAC and the image decryptor. Skipped on a processor without
// AES-NI; the known-answer tests run on both paths wherever they can.
#include "crypto/aes_ni.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "crypto/image_decryptor.h"
#include "crypto/rijndael.h"
#include "crypto/test_util.h"

namespace zeffra {
namespace {

using test::Bytes;

class AesNiDifferential : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!aesni::supported()) GTEST_SKIP() << "this processor has no AES-NI";
    previous_ = aesni::setAllowed(true);
  }
  void TearDown() override { aesni::setAllowed(previous_); }

  // Runs f on the table path, then on the instructions, and returns both
  // results.
  template <class F>
  std::pair<Bytes, Bytes> bothPaths(F&& f) {
    aesni::setAllowed(false);
    Bytes table = f();
    aesni::setAllowed(true);
    Bytes hardware = f();
    return {table, hardware};
  }

  std::mt19937 rng_{0xae5};
  bool previous_ = true;
};

TEST_F(AesNiDifferential, EveryModeAndDirectionInChunksMatchesTheTables) {
  std::uniform_int_distribution<int> blockCount(1, 40);
  for (int keyLength : {16, 24, 32}) {
    for (CipherMode mode : {CipherMode::Ecb, CipherMode::Cbc, CipherMode::Cfb}) {
      for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("key " + std::to_string(keyLength) + " mode " + std::to_string(static_cast<int>(mode)) +
                     " round " + std::to_string(round));
        const Bytes key = test::randomBytes(rng_, keyLength);
        const Bytes iv = test::randomBytes(rng_, 16);
        const Bytes data = test::randomBytes(rng_, 16 * static_cast<std::size_t>(blockCount(rng_)));
        // Two calls, the first of a random number of blocks: the chain
        // carries over from one path's call to its next.
        const std::size_t split = 16 * std::uniform_int_distribution<std::size_t>(1, data.size() / 16)(rng_);
        const bool inPlace = round % 2 == 1;
        for (bool encrypt : {true, false}) {
          const auto run = [&] {
            CRijndael r;
            r.SetKey(key, iv, 16);
            Bytes out(data.size());
            if (inPlace) out = data;
            const std::span<const std::uint8_t> in = inPlace ? std::span<const std::uint8_t>(out) : data;
            const auto call = [&](std::size_t from, std::size_t to) {
              const auto src = in.subspan(from, to - from);
              const auto dst = std::span(out).subspan(from, to - from);
              encrypt ? r.EncryptData(src, dst, mode) : r.DecryptData(src, dst, mode);
            };
            call(0, split);
            if (split < data.size()) call(split, data.size());
            return out;
          };
          const auto [table, hardware] = bothPaths(run);
          ASSERT_EQ(test::toHex(hardware), test::toHex(table)) << (encrypt ? "encrypt" : "decrypt");
        }
      }
    }
  }
}

TEST_F(AesNiDifferential, SingleBlocksMatchTheTables) {
  for (int keyLength : {16, 24, 32}) {
    const Bytes key = test::randomBytes(rng_, keyLength);
    const Bytes block = test::randomBytes(rng_, 16);
    const auto [table, hardware] = bothPaths([&] {
      CRijndael r;
      r.SetKey(key, {}, 16);
      Bytes out(32);
      r.EncryptOneBlock(block, std::span(out).first(16));
      r.DecryptOneBlock(block, std::span(out).subspan(16));
      return out;
    });
    EXPECT_EQ(test::toHex(hardware), test::toHex(table)) << "key " << keyLength;
  }
}

TEST_F(AesNiDifferential, CmacOneShotAndChunkedMatchTheTables) {
  std::uniform_int_distribution<std::size_t> length(0, 600);
  for (int round = 0; round < 40; ++round) {
    const Bytes key = test::randomBytes(rng_, 16);
    const Bytes message = test::randomBytes(rng_, length(rng_));
    const std::span<const std::uint8_t, 16> k(key.data(), 16);
    const auto [table, hardware] = bothPaths([&] {
      CRijndael r;
      Bytes tags(32);
      r.Cmac(k, message, std::span<std::uint8_t, 16>(tags.data(), 16));
      // Chunks of 0 to 9 whole blocks, the rest as the last chunk.
      std::size_t off = 0;
      std::size_t step = 0;
      bool first = true;
      while (true) {
        const std::size_t size = 16 * (step++ % 10);
        const bool last = off + size >= message.size();
        const std::size_t take = last ? message.size() - off : size;
        r.CmacUpdate(k, std::span(message).subspan(off, take), std::span<std::uint8_t, 16>(tags.data() + 16, 16),
                     first, last);
        first = false;
        off += take;
        if (last) break;
      }
      return tags;
    });
    ASSERT_EQ(test::toHex(hardware), test::toHex(table)) << "length " << message.size();
    ASSERT_EQ(Bytes(hardware.begin(), hardware.begin() + 16), Bytes(hardware.begin() + 16, hardware.end()));
  }
}

TEST_F(AesNiDifferential, ImageDecryptorMatchesTheTables) {
  std::uniform_int_distribution<std::size_t> length(1, 2000);
  for (int round = 0; round < 20; ++round) {
    const Bytes key = test::randomBytes(rng_, 16);
    const Bytes image = test::randomBytes(rng_, 2016);
    const std::size_t n = length(rng_);
    const auto [table, hardware] = bothPaths([&] {
      Bytes copy = image;
      ImageDecryptor decryptor;
      decryptor.DecryptInPlace(copy, std::span<const std::uint8_t, 16>(key.data(), 16), n);
      return copy;
    });
    ASSERT_EQ(test::toHex(hardware), test::toHex(table)) << "n = " << n;
  }
}

}  // namespace
}  // namespace zeffra
