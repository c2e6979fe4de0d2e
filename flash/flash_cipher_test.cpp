#include "flash/flash_cipher.h"

#include "crypto/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <random>

namespace zeffra {
namespace {

using test::Bytes;
using test::randomBytes;
using test::sslAes;
using test::sslCmac;
using test::SslMode;
using Key = std::array<std::uint8_t, 16>;

Key toKey(const Bytes& b) {
  Key k{};
  std::copy_n(b.begin(), 16, k.begin());
  return k;
}

// A bank, its key material, and what OpenSSL makes of it.
class EncryptedBank : public ::testing::Test {
 protected:
  std::mt19937 rng{0x5EED};
  Key key = toKey(randomBytes(rng, 16));
  Key chain = toKey(randomBytes(rng, 16));
  Bytes bank = randomBytes(rng, kBankSize);
  Bytes expectedCiphertext = sslAes(key, SslMode::Cbc, chain, bank, true);
  Bytes expectedTag = sslCmac(key, expectedCiphertext);

  // Sends the first `blocks` blocks of `blockSize` through one attempt, as
  // the transfer does: each block copied into the transfer buffer and
  // encrypted there. Returns the ciphertext and, when ready, the tag.
  struct Sent {
    Bytes ciphertext;
    std::optional<Bytes> tag;
  };
  Sent send(std::uint32_t blockSize, std::uint32_t blocks) {
    FlashCipherAttempt attempt(key, chain);
    Sent sent;
    Bytes buffer(kTransferBufferSize);
    for (std::uint32_t j = 0; j < blocks; ++j) {
      std::copy_n(bank.begin() + j * blockSize, blockSize, buffer.begin());
      EXPECT_FALSE(attempt.tagReady());
      EXPECT_TRUE(attempt.encryptBlock(std::span(buffer).first(blockSize), buffer));
      sent.ciphertext.insert(sent.ciphertext.end(), buffer.begin(), buffer.begin() + blockSize);
    }
    if (attempt.tagReady()) sent.tag = Bytes(attempt.tag().begin(), attempt.tag().end());
    return sent;
  }

  static constexpr std::uint32_t kTransferBufferSize = 65536;
};

TEST_F(EncryptedBank, ChainAndTagRunAcrossTheBlocksOfTheBank) {
  for (std::uint32_t blockSize : {4096u, 512u, 65536u}) {
    SCOPED_TRACE(blockSize);
    const Sent sent = send(blockSize, kBankSize / blockSize);
    EXPECT_EQ(sent.ciphertext, expectedCiphertext);
    ASSERT_TRUE(sent.tag.has_value());
    EXPECT_EQ(*sent.tag, expectedTag);
  }
}

TEST_F(EncryptedBank, AFreshAttemptAfterAPartialOneStartsChainAndTagAgain) {
  const Sent partial = send(4096, 7);
  EXPECT_FALSE(partial.tag.has_value());
  const Sent full = send(4096, 16);
  EXPECT_EQ(full.ciphertext, expectedCiphertext);
  ASSERT_TRUE(full.tag.has_value());
  EXPECT_EQ(*full.tag, expectedTag);
}

TEST_F(EncryptedBank, RefusesABlockThatDoesNotFitAndWritesNothing) {
  FlashCipherAttempt attempt(key, chain);
  Bytes out(kBankSize + 16, 0xEE);
  const Bytes untouched = out;
  EXPECT_FALSE(attempt.encryptBlock(std::span(bank).first(0), out));
  EXPECT_FALSE(attempt.encryptBlock(std::span(bank).first(4095), out));
  EXPECT_FALSE(attempt.encryptBlock(std::span(bank).first(4096), std::span(out).first(4080)));
  Bytes tooMuch(kBankSize + 16);
  EXPECT_FALSE(attempt.encryptBlock(tooMuch, out));
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(attempt.bytesEncrypted(), 0u);

  // A refused block leaves the chain where it was: the bank still comes out right.
  ASSERT_TRUE(attempt.encryptBlock(std::span(bank).first(kBankSize - 16), out));
  EXPECT_FALSE(attempt.encryptBlock(std::span(bank).subspan(kBankSize - 16), std::span(out).first(8)));
  ASSERT_TRUE(attempt.encryptBlock(std::span(bank).subspan(kBankSize - 16), std::span(out).subspan(kBankSize - 16)));
  EXPECT_TRUE(std::equal(expectedCiphertext.begin(), expectedCiphertext.end(), out.begin()));
  EXPECT_TRUE(attempt.tagReady());
  // Nothing goes past the end of the bank.
  EXPECT_FALSE(attempt.encryptBlock(std::span(bank).first(16), out));
}

TEST_F(EncryptedBank, KeyChainAndTagAreWipedWithTheAttempt) {
  alignas(FlashCipherAttempt) unsigned char storage[sizeof(FlashCipherAttempt)];
  auto* attempt = new (storage) FlashCipherAttempt(key, chain);
  ASSERT_TRUE(attempt->encryptBlock(bank, bank));
  ASSERT_TRUE(attempt->tagReady());
  const Key tag = toKey(Bytes(attempt->tag().begin(), attempt->tag().end()));
  const auto holds = [&](const Key& secret) {
    return std::search(storage, storage + sizeof storage, secret.begin(), secret.end()) != storage + sizeof storage;
  };
  // The search does find them while the attempt lives...
  ASSERT_TRUE(holds(key));
  ASSERT_TRUE(holds(chain));
  ASSERT_TRUE(holds(tag));
  attempt->~FlashCipherAttempt();
  // ...and not once it is gone.
  EXPECT_FALSE(holds(key));
  EXPECT_FALSE(holds(chain));
  EXPECT_FALSE(holds(tag));
}

TEST(ProfileEncryption, PadsEncryptsFromTheChainAndAppendsTheTag) {
  std::mt19937 rng(7);
  const Key key = toKey(randomBytes(rng, 16));
  const Key chain = toKey(randomBytes(rng, 16));
  // A 997-byte profile is a payload of 6 + 998 bytes; 1286 is 6 + 1280; 32 needs no padding.
  for (std::size_t size : {1004u, 1286u, 32u}) {
    SCOPED_TRACE(size);
    const Bytes payload = randomBytes(rng, size);
    Bytes padded = payload;
    padded.resize((size + 15) / 16 * 16, 0);
    const Bytes ciphertext = sslAes(key, SslMode::Cbc, chain, padded, true);
    Bytes expected = ciphertext;
    const Bytes tag = sslCmac(key, ciphertext);
    expected.insert(expected.end(), tag.begin(), tag.end());

    Bytes out(8192, 0xEE);
    ASSERT_EQ(encryptProfilePayload(key, chain, payload, out), expected.size());
    ASSERT_EQ(encryptedProfileSize(size), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
    EXPECT_EQ(out[expected.size()], 0xEE);

    // In place, as in the transfer buffer.
    Bytes inPlace(8192, 0xEE);
    std::copy(payload.begin(), payload.end(), inPlace.begin());
    ASSERT_EQ(encryptProfilePayload(key, chain, std::span(inPlace).first(size), inPlace), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), inPlace.begin()));
  }
  EXPECT_EQ(encryptedProfileSize(1004), 1008u + 16u);

  Bytes small(1008 + 15, 0xEE);
  EXPECT_EQ(encryptProfilePayload(key, chain, randomBytes(rng, 1004), small), 0u);
  EXPECT_EQ(small, Bytes(1008 + 15, 0xEE));
}

TEST(EncryptedBankOf, SumOfTheTwoBytesModuloTheDivisorByte) {
  struct Case {
    std::uint8_t b106, b107, b111;
    std::optional<int> bank;
  };
  const Case cases[] = {
      {250, 249, 9, 3},  // 499 mod 8: a divisor above 8 means 8
      {250, 249, 5, 4},  // 499 mod 5
      {250, 249, 8, 3},  // 8 itself is used as it is
      {250, 249, 255, 3},
      {250, 249, 1, 0},
      {255, 255, 7, 510 % 7},  // the bytes are unsigned
      {250, 249, 0, std::nullopt},  // no bank named: the flash fails
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encryptedBankOf(c.b106, c.b107, c.b111), c.bank)
        << int{c.b106} << " + " << int{c.b107} << ", byte 111 = " << int{c.b111};
  }
}

TEST(DeriveFlashKey, TakesTheChainAndTheKeyAfterTheRangeRecords) {
  struct Case {
    std::size_t pageSize;
    std::uint8_t records;
    std::optional<std::size_t> keyAt;
  };
  const Case cases[] = {
      {240, 0, 116},
      {240, 2, 132},
      {240, 13, 220},            // the key ends at byte 235
      {240, 14, std::nullopt},   // it would end at 243, past the page
      {240, 255, std::nullopt},  // records far past the page
      {131, 0, std::nullopt},    // a short answer: the key is cut off
      {100, 0, std::nullopt},    // too short to hold the record count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pageSize << " bytes, " << int{c.records} << " records");
    Bytes page(c.pageSize);
    for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i);
    if (page.size() > 115) page[115] = c.records;
    Key untouched;
    untouched.fill(0xEE);
    Key key = untouched;
    Key chain = untouched;
    ASSERT_EQ(deriveFlashKey(page, key, chain), c.keyAt.has_value());
    if (!c.keyAt) {
      EXPECT_EQ(key, untouched) << "nothing written";
      EXPECT_EQ(chain, untouched) << "nothing written";
      continue;
    }
    for (std::size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(chain[i], 16 + i);
      EXPECT_EQ(key[i], static_cast<std::uint8_t>(*c.keyAt + i));
    }
  }
}

}  // namespace
}  // namespace zeffra
