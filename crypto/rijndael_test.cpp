/*
 * Checks CRijndael against fixed known-answer blocks for every key and block size pair, against
 * the OpenSSL helpers in test_util for 16-byte blocks in ECB, CBC and CFB, and against itself for
 * the wider blocks. It also checks that the chain carries across calls until SetKey or ResetChain,
 * and that each CipherError text and std::invalid_argument case is raised before any output is
 * written. CMAC is checked one-shot and chunked. Most test bodies are lambdas passed to
 * test::forEachPath. Random data comes from fixed-seed mt19937 generators, so every run sees the
 * same inputs.
 */
#include "crypto/rijndael.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>

#include "crypto/test_util.h"

namespace zeffra {
namespace {

using test::Bytes;
using test::fromHex;
using test::toHex;

// Gives the fixed-extent span that Cmac and CmacUpdate take. key must hold at least 16 bytes, and
// only the first 16 are viewed, so a 32-byte key is cut to its first half.
std::span<const std::uint8_t, 16> key16(const Bytes& key) {
  return std::span<const std::uint8_t, 16>(key.data(), 16);
}

// Returns what() of a thrown CipherError, or "<no error>" if f returns normally. Any other
// exception type escapes, so a std::invalid_argument fails the test instead of being compared as
// refusal text.
template <class F>
std::string cipherErrorOf(F&& f) {
  try {
    f();
  } catch (const CipherError& e) {
    return e.what();
  }
  return "<no error>";
}

// Byte i is i*factor cut to 8 bits. For example, n=4 with factor 0x11 gives 00 11 22 33, and index
// 16 with factor 0x11 gives 0x110, stored as 0x10. Factor 1 gives the known-answer key.
Bytes sequence(std::size_t n, int factor) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * factor);
  return out;
}

// ---------------------------------------------------------------------------
// Known answers. Key = 00 01 02 ..., plaintext = 00 11 22 ... The 16-byte
// block rows are the AES examples of FIPS-197 appendix C; the wider blocks
// were computed with an independent Rijndael implementation.

struct KnownAnswer {
  // Key bytes, also the length passed to sequence to build the key.
  int keyLength;
  int blockSize;
  // Expected rounds(); the table shows it follows the larger of key and block size: 16 gives 10,
  // 24 gives 12, 32 gives 14.
  int rounds;
  // Expected ciphertext as lowercase hex, compared with toHex of the output.
  const char* cipher;
};

// gtest calls this to describe a parameter in failure messages instead of dumping its bytes.
void PrintTo(const KnownAnswer& c, std::ostream* os) {
  *os << "key " << c.keyLength << ", block " << c.blockSize;
}

class RijndaelKnownAnswer : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(RijndaelKnownAnswer, EncryptsAndDecryptsTheReferenceBlock) {
  test::forEachPath([&] {
    const KnownAnswer& c = GetParam();
    const Bytes key = sequence(c.keyLength, 1);
    const Bytes plain = sequence(c.blockSize, 0x11);
    CRijndael r;
    // The empty chain span gives an all-zero chaining value, which single-block ECB never reads.
    r.SetKey(key, {}, c.blockSize);
    EXPECT_EQ(r.rounds(), c.rounds);

    Bytes out(c.blockSize);
    r.EncryptOneBlock(plain, out);
    EXPECT_EQ(toHex(out), c.cipher);
    Bytes back(c.blockSize);
    r.DecryptOneBlock(out, back);
    EXPECT_EQ(back, plain);

    // The multi-block path in ECB gives the same block.
    Bytes viaData(c.blockSize);
    // A single block through EncryptData in ECB must equal EncryptOneBlock, tying the bulk path to
    // the reference answer.
    r.EncryptData(plain, viaData, CipherMode::Ecb);
    EXPECT_EQ(viaData, out);
  });
}

INSTANTIATE_TEST_SUITE_P(
    AllSizes, RijndaelKnownAnswer,
    ::testing::Values(
        KnownAnswer{16, 16, 10, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        KnownAnswer{24, 16, 12, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        KnownAnswer{32, 16, 14, "8ea2b7ca516745bfeafc49904b496089"},
        KnownAnswer{16, 24, 12, "e64018d211d8349b350f38893d7d23899fece7a9aca7c6ba"},
        KnownAnswer{24, 24, 12, "78be2d48f76d71da6966f3a175fb71ad66b70b2076c3cf1d"},
        KnownAnswer{32, 24, 14, "65d851df8d04b5cbb510935fdd1eb17b33efb8cb255ee712"},
        KnownAnswer{16, 32, 14, "98c6f98ba9631b91c34f431e0887c561b6ac44c985cecd38dbc4cb30b9170d2f"},
        KnownAnswer{24, 32, 14, "3c386395e910345a59a7dd165dcbda604bf072f0a03a6b0055a79b734e668868"},
        KnownAnswer{32, 32, 14, "288fa9d23d00d9dc0a39b33fa92867c6488b5e0f18a6f74c072078ec815462e6"}),
    [](const auto& info) {
      // Builds names such as Key24Block32. Each pair appears once, so every generated name is
      // unique.
      return "Key" + std::to_string(info.param.keyLength) + "Block" +
             std::to_string(info.param.blockSize);
    });

// ---------------------------------------------------------------------------
// Against OpenSSL: random keys, chaining values and data in every mode and
// direction, for every AES key size.

struct ModePair {
  CipherMode ours;
  test::SslMode ssl;
  const char* name;
};

constexpr ModePair kModes[] = {
    {CipherMode::Ecb, test::SslMode::Ecb, "ECB"},
    {CipherMode::Cbc, test::SslMode::Cbc, "CBC"},
    {CipherMode::Cfb, test::SslMode::Cfb128, "CFB"},
};

TEST(RijndaelVersusOpenSsl, MatchesInEveryModeAndDirection) {
  test::forEachPath([&] {
    // Fixed seed, so failures repeat with the same keys and data.
    std::mt19937 rng(0x5eed1);
    // One to 64 blocks, so plaintexts run from 16 to 1024 bytes.
    std::uniform_int_distribution<int> blocks(1, 64);
    for (int keyLength : {16, 24, 32}) {
      for (const ModePair& mode : kModes) {
        // Eight random cases for each of the 3 key lengths and 3 modes, 72 in all.
        for (int round = 0; round < 8; ++round) {
          SCOPED_TRACE(std::string(mode.name) + " key " + std::to_string(keyLength) + " round " +
                       std::to_string(round));
          const Bytes key = test::randomBytes(rng, keyLength);
          const Bytes iv = test::randomBytes(rng, 16);
          const Bytes plain = test::randomBytes(rng, 16 * blocks(rng));

          CRijndael r;
          // For 16-byte blocks the 16-byte iv is the whole chaining value, matching the IV handed
          // to the OpenSSL helper.
          r.SetKey(key, iv, 16);
          Bytes cipher(plain.size());
          r.EncryptData(plain, cipher, mode.ours);
          // ASSERT_EQ leaves the lambda at the first mismatch, so SCOPED_TRACE still names the
          // failing case.
          ASSERT_EQ(cipher, test::sslAes(key, mode.ssl, iv, plain, true));

          // Decryption is checked on OpenSSL ciphertext of fresh data, not only on this class's
          // own output.
          const Bytes sslCipher = test::sslAes(key, mode.ssl, iv, test::randomBytes(rng, plain.size()), true);
          const Bytes expected = test::sslAes(key, mode.ssl, iv, sslCipher, false);
          // Re-keying restarts the chain, which the encryption above moved on.
          r.SetKey(key, iv, 16);
          Bytes inPlace = sslCipher;
          // in and out share one buffer, covering the in-place case the header allows.
          r.DecryptData(inPlace, inPlace, mode.ours);
          ASSERT_EQ(inPlace, expected);
        }
      }
    }
  });
}

TEST(RijndaelCmac, MatchesOpenSslForRandomLengths) {
  test::forEachPath([&] {
    std::mt19937 rng(0xc0ffee);
    CRijndael r;
    // Lengths 0 to 100 cover the empty message, whole-block messages and every partial final block
    // size.
    for (std::size_t n = 0; n <= 100; ++n) {
      const Bytes key = test::randomBytes(rng, 16);
      const Bytes message = test::randomBytes(rng, n);
      std::array<std::uint8_t, 16> tag{};
      r.Cmac(key16(key), message, tag);
      ASSERT_EQ(Bytes(tag.begin(), tag.end()), test::sslCmac(key, message)) << "length " << n;
    }
  });
}

// ---------------------------------------------------------------------------
// Chaining carries over from call to call until SetKey or ResetChain.

struct ChainCase {
  CipherMode mode;
  int keyLength;
  int blockSize;
};

class RijndaelChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(RijndaelChain, TwoCallsEqualOneAndSetKeyRestarts) {
  test::forEachPath([&] {
    const ChainCase& c = GetParam();
    std::mt19937 rng(7);
    const Bytes key = test::randomBytes(rng, c.keyLength);
    const Bytes iv = test::randomBytes(rng, c.blockSize);
    const Bytes plain = test::randomBytes(rng, 4 * c.blockSize);
    // half is two blocks, and plain is four blocks, so each half is a valid multi-block call.
    const auto half = static_cast<std::size_t>(2 * c.blockSize);
    const std::span<const std::uint8_t> first(plain.data(), half);
    const std::span<const std::uint8_t> second(plain.data() + half, half);

    CRijndael whole;
    whole.SetKey(key, iv, c.blockSize);
    Bytes once(plain.size());
    whole.EncryptData(plain, once, c.mode);

    CRijndael split;
    split.SetKey(key, iv, c.blockSize);
    Bytes twice(plain.size());
    // The second call must continue from the chain the first call left, so concatenated outputs
    // equal one whole call.
    split.EncryptData(first, std::span(twice).first(half), c.mode);
    split.EncryptData(second, std::span(twice).subspan(half), c.mode);
    EXPECT_EQ(twice, once);

    // Decrypting in two calls carries the chain as well.
    split.SetKey(key, iv, c.blockSize);
    Bytes back(plain.size());
    split.DecryptData(std::span(once).first(half), std::span(back).first(half), c.mode);
    split.DecryptData(std::span(once).subspan(half), std::span(back).subspan(half), c.mode);
    EXPECT_EQ(back, plain);

    // A new SetKey (or ResetChain) starts the chain over: the second half is
    // then encrypted like a first call.
    Bytes restarted(half);
    Bytes fresh(half);
    // Encrypting the first half and then re-keying proves SetKey discards the chain it left.
    split.SetKey(key, iv, c.blockSize);
    split.EncryptData(first, std::span(twice).first(half), c.mode);
    split.SetKey(key, iv, c.blockSize);
    split.EncryptData(second, restarted, c.mode);
    // ResetChain on the other object must give the same restarted output as a fresh SetKey.
    whole.ResetChain();
    whole.EncryptData(second, fresh, c.mode);
    EXPECT_EQ(restarted, fresh);
    // For CBC and CFB, the second half of the one-call output depends on the first half, so it
    // must differ from a restarted encryption. ECB is not among the cases, and it would make the
    // two equal.
    EXPECT_NE(restarted, Bytes(once.begin() + static_cast<std::ptrdiff_t>(half), once.end()));
  });
}

// Wider cases pass an iv of blockSize bytes, so the whole chaining value is set.
INSTANTIATE_TEST_SUITE_P(Modes, RijndaelChain,
                         ::testing::Values(ChainCase{CipherMode::Cbc, 16, 16},
                                           ChainCase{CipherMode::Cfb, 16, 16},
                                           ChainCase{CipherMode::Cbc, 24, 32},
                                           ChainCase{CipherMode::Cfb, 32, 24}));

// Wide blocks have no OpenSSL counterpart: every key size must at least undo
// itself in every mode, in place as well as out of place.
TEST(RijndaelWideBlocks, RoundTripWithEveryKeySizeAndMode) {
  std::mt19937 rng(24);
  for (int blockSize : {24, 32}) {
    for (int keyLength : {16, 24, 32}) {
      for (const ModePair& mode : kModes) {
        SCOPED_TRACE(std::string(mode.name) + " key " + std::to_string(keyLength) + " block " +
                     std::to_string(blockSize));
        const Bytes key = test::randomBytes(rng, keyLength);
        const Bytes iv = test::randomBytes(rng, blockSize);
        // Ten blocks, so chaining runs across many blocks.
        const Bytes plain = test::randomBytes(rng, 10 * blockSize);
        CRijndael r;
        r.SetKey(key, iv, blockSize);
        Bytes cipher(plain.size());
        r.EncryptData(plain, cipher, mode.ours);
        // Only a sanity check that output was produced. Real correctness for wide blocks comes
        // from the round trip.
        EXPECT_NE(cipher, plain);
        r.SetKey(key, iv, blockSize);
        Bytes data = cipher;
        r.DecryptData(data, data, mode.ours);
        EXPECT_EQ(data, plain);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The five refusals.

TEST(RijndaelErrors, SetKeyChecksKeyThenKeyLengthThenBlockSize) {
  const Bytes key16Bytes(16, 1);
  const Bytes key20Bytes(20, 1);
  struct Case {
    std::span<const std::uint8_t> key;
    int blockSize;
    const char* text;
  };
  // The first row shows an empty key is reported even when the block size is also wrong. The
  // second shows key length is checked before block size.
  const Case cases[] = {
      {{}, 20, "Empty key"},
      {key20Bytes, 20, "Incorrect key length"},
      {key20Bytes, 16, "Incorrect key length"},
      {key16Bytes, 20, "Incorrect block length"},
      {key16Bytes, 0, "Incorrect block length"},
      {key16Bytes, -16, "Incorrect block length"},
  };
  for (const Case& c : cases) {
    CRijndael r;
    EXPECT_EQ(cipherErrorOf([&] { r.SetKey(c.key, {}, c.blockSize); }), c.text)
        << "key " << c.key.size() << " block " << c.blockSize;
    // A refused SetKey on a fresh object leaves it unkeyed.
    EXPECT_FALSE(r.isInitialised());
  }
}

TEST(RijndaelErrors, FailedSetKeyKeepsThePreviousKey) {
  const Bytes key = sequence(16, 1);
  const Bytes plain = sequence(16, 0x11);
  CRijndael r;
  r.SetKey(key, {}, 16);
  // The refused re-key must keep the earlier key, so the known answer below still comes out.
  EXPECT_EQ(cipherErrorOf([&] { r.SetKey(Bytes(16), {}, 20); }), "Incorrect block length");
  Bytes out(16);
  r.EncryptOneBlock(plain, out);
  EXPECT_EQ(toHex(out), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST(RijndaelErrors, EveryOperationNeedsAKey) {
  CRijndael r;
  // 32 bytes would be a valid length for some block sizes, so only the missing key can cause the
  // refusal.
  Bytes in(32, 0xaa);
  Bytes out(32, 0x55);
  const std::function<void()> calls[] = {
      [&] { r.EncryptOneBlock(in, out); },
      [&] { r.DecryptOneBlock(in, out); },
      [&] { r.EncryptData(in, out, CipherMode::Cbc); },
      [&] { r.DecryptData(in, out, CipherMode::Cfb); },
      [&] { r.XorBlock(out, in); },
      [&] { r.ResetChain(); },
  };
  for (const auto& call : calls) {
    EXPECT_EQ(cipherErrorOf(call), "Object not Initialized");
  }
  // No refused call may write to out, XorBlock included.
  EXPECT_EQ(out, Bytes(32, 0x55));
}

TEST(RijndaelErrors, DataMustBeANonZeroMultipleOfTheBlockSize) {
  struct Case {
    int blockSize;
    std::size_t count;
  };
  // Zero bytes is refused even though it is a multiple. A 24-byte block refuses 16 and 32, and a
  // 32-byte block refuses 48.
  const Case cases[] = {{16, 0}, {16, 17}, {16, 8}, {24, 16}, {24, 32}, {32, 48}};
  for (const Case& c : cases) {
    CRijndael r;
    // A 16-byte key is valid with each block size, so SetKey never throws here.
    r.SetKey(Bytes(16, 3), {}, c.blockSize);
    const Bytes in(c.count, 0xaa);
    Bytes out(c.count, 0x55);
    for (CipherMode mode : {CipherMode::Ecb, CipherMode::Cbc, CipherMode::Cfb}) {
      EXPECT_EQ(cipherErrorOf([&] { r.EncryptData(in, out, mode); }), "Data not multiple of Block Size")
          << "block " << c.blockSize << " count " << c.count;
      EXPECT_EQ(cipherErrorOf([&] { r.DecryptData(in, out, mode); }), "Data not multiple of Block Size");
    }
    // out keeps its fill after all six refused calls, so nothing was written.
    EXPECT_EQ(out, Bytes(c.count, 0x55)) << "no output for a refused call";
  }
}

TEST(RijndaelErrors, CallerFaultsAreRefusedWithoutTouchingMemory) {
  CRijndael r;
  // Block size 32 makes every 16- and 32-byte span below short in some role.
  r.SetKey(Bytes(16, 3), {}, 32);
  const Bytes in(64, 1);
  Bytes shortOut(32, 0x55);
  Bytes longOut(64, 0x55);
  // Output of 32 bytes cannot hold 64 bytes of input.
  EXPECT_THROW(r.EncryptData(in, shortOut, CipherMode::Cbc), std::invalid_argument);
  // A 16-byte input is shorter than the 32-byte block.
  EXPECT_THROW(r.EncryptOneBlock(Bytes(16), shortOut), std::invalid_argument);
  EXPECT_THROW(r.DecryptOneBlock(Bytes(16), longOut), std::invalid_argument);
  // other is shorter than the block. buffer is long enough, so only other triggers the refusal.
  EXPECT_THROW(r.XorBlock(shortOut, Bytes(16)), std::invalid_argument);
  // 3 is outside CipherMode, and the refusal comes before any output.
  EXPECT_THROW(r.EncryptData(in, longOut, static_cast<CipherMode>(3)), std::invalid_argument);
  EXPECT_EQ(shortOut, Bytes(32, 0x55));
  EXPECT_EQ(longOut, Bytes(64, 0x55));
  // A non-empty chain shorter than blockSize is a caller fault, not a CipherError.
  EXPECT_THROW(r.SetKey(Bytes(16), Bytes(16), 32), std::invalid_argument);  // short chain
}

TEST(RijndaelXorBlock, XorsExactlyOneBlock) {
  CRijndael r;
  // With a 24-byte block, bytes 24 to 31 must stay as they were.
  r.SetKey(Bytes(16, 3), {}, 24);
  Bytes a(32, 0x0f);
  const Bytes b(32, 0xf0);
  r.XorBlock(a, b);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 24), Bytes(24, 0xff));
  EXPECT_EQ(Bytes(a.begin() + 24, a.end()), Bytes(8, 0x0f));
}

// ---------------------------------------------------------------------------
// CMAC: the RFC 4493 examples, one-shot and incremental.

const Bytes kRfcKey = fromHex("2b7e1516 28aed2a6 abf71588 09cf4f3c");
const Bytes kRfcMessage = fromHex(
    "6bc1bee2 2e409f96 e93d7e11 7393172a ae2d8a57 1e03ac9c 9eb76fac 45af8e51"
    "30c81c46 a35ce411 e5fbc119 1a0a52ef f69f2445 df4f9b17 ad2b417b e66c3710");

struct RfcExample {
  std::size_t length;
  const char* tag;
};

// Lengths 0, 16, 40 and 64 are the empty message, one whole block, a partial final block and four
// whole blocks.
constexpr RfcExample kRfcExamples[] = {
    {0, "bb1d6929e95937287fa37d129b756746"},
    {16, "070a16b46b4d4144f79bdd9dd04a287c"},
    {40, "dfa66747de9ae63030ca32611497c827"},
    {64, "51f0bebf7e3b9d92fc49741779363cfe"},
};

TEST(RijndaelCmac, ReproducesTheRfc4493Examples) {
  test::forEachPath([&] {
    CRijndael r;
    for (const RfcExample& e : kRfcExamples) {
      const std::span<const std::uint8_t> message(kRfcMessage.data(), e.length);
      std::array<std::uint8_t, 16> tag{};
      r.Cmac(key16(kRfcKey), message, tag);
      EXPECT_EQ(toHex(tag), e.tag) << "Cmac, length " << e.length;

      std::array<std::uint8_t, 16> single{};
      // Passing first and last together must give the same tag as Cmac.
      r.CmacUpdate(key16(kRfcKey), message, single, true, true);
      EXPECT_EQ(toHex(single), e.tag) << "CmacUpdate as one chunk, length " << e.length;
    }
  });
}

TEST(RijndaelCmac, UpdateOver64KiBIn4096ByteChunksEqualsOneShot) {
  test::forEachPath([&] {
    std::mt19937 rng(65536);
    const Bytes key = test::randomBytes(rng, 16);
    const Bytes message = test::randomBytes(rng, 65536);
    CRijndael r;
    std::array<std::uint8_t, 16> whole{};
    r.Cmac(key16(key), message, whole);

    std::array<std::uint8_t, 16> chunked{};
    // Sixteen 4096-byte chunks. first is set only at offset 0 and last only on the chunk ending at
    // 65536.
    for (std::size_t off = 0; off < message.size(); off += 4096) {
      r.CmacUpdate(key16(key), std::span(message).subspan(off, 4096), chunked, off == 0,
                   off + 4096 == message.size());
    }
    EXPECT_EQ(chunked, whole);
    // Also checked against OpenSSL, so chunked and one-shot tags cannot agree on a shared wrong
    // value.
    EXPECT_EQ(Bytes(whole.begin(), whole.end()), test::sslCmac(key, message));
  });
}

// Chunkings beyond whole blocks: an empty or partial last chunk still gives
// the tag of the whole message (its true last block is held back until the
// message ends).
TEST(RijndaelCmac, UpdateHandlesEmptyAndPartialLastChunks) {
  test::forEachPath([&] {
    const std::vector<std::vector<std::size_t>> splits = {
        {0},            // empty message in one call
        {16, 0},        // last block arrives before an empty closing chunk
        {32, 16, 0},
        {32, 7},        // partial last block
        {0, 16},        // empty first chunk
        {48, 16},
    };
    std::mt19937 rng(99);
    const Bytes key = test::randomBytes(rng, 16);
    CRijndael r;
    // One object serves every split, since each split opens a new message with first=true.
    for (const auto& split : splits) {
      std::size_t total = 0;
      for (std::size_t n : split) total += n;
      const Bytes message = test::randomBytes(rng, total);
      std::array<std::uint8_t, 16> expected{};
      r.Cmac(key16(key), message, expected);

      std::array<std::uint8_t, 16> tag{};
      std::size_t off = 0;
      for (std::size_t i = 0; i < split.size(); ++i) {
        // A chunk can be empty, and every chunk but the last is a whole number of blocks.
        r.CmacUpdate(key16(key), std::span(message).subspan(off, split[i]), tag, i == 0,
                     i + 1 == split.size());
        off += split[i];
      }
      EXPECT_EQ(tag, expected) << "chunks of total " << total << " in " << split.size() << " calls";
    }
  });
}

TEST(RijndaelCmac, LeavesTheCipherKeyAndAnOpenUpdateAlone) {
  std::mt19937 rng(5);
  // A 32-byte cipher key. Only its first 16 bytes become a CMAC key.
  const Bytes cipherKey = test::randomBytes(rng, 32);
  const Bytes iv = test::randomBytes(rng, 16);
  const Bytes macKey = test::randomBytes(rng, 16);
  const Bytes message = test::randomBytes(rng, 96);
  const Bytes plain = test::randomBytes(rng, 64);

  CRijndael r;
  r.SetKey(cipherKey, iv, 16);
  Bytes before(64);
  r.EncryptData(plain, before, CipherMode::Cbc);

  std::array<std::uint8_t, 16> expected{};
  r.Cmac(key16(macKey), message, expected);
  std::array<std::uint8_t, 16> tag{};
  // Leaves the message open after three blocks, with the last block held back.
  r.CmacUpdate(key16(macKey), std::span(message).first(48), tag, true, false);
  std::array<std::uint8_t, 16> other{};
  // A one-shot Cmac with another key between chunks must not disturb the open CmacUpdate state.
  r.Cmac(key16(cipherKey), plain, other);  // between two chunks
  r.CmacUpdate(key16(macKey), std::span(message).subspan(48), tag, false, true);
  EXPECT_EQ(tag, expected);

  // After ResetChain, the same plaintext must give the same CBC ciphertext. This shows neither
  // CMAC call touched the cipher key or the initial chain.
  r.ResetChain();
  Bytes after(64);
  r.EncryptData(plain, after, CipherMode::Cbc);
  EXPECT_EQ(after, before);
}

TEST(RijndaelCmac, UpdateRefusesChunksOutOfOrderOrOfPartialBlocks) {
  const Bytes key(16, 9);
  const Bytes data(40, 1);
  std::array<std::uint8_t, 16> tag{};
  CRijndael r;
  // No message is open yet, so a chunk without first is refused.
  EXPECT_EQ(cipherErrorOf([&] { r.CmacUpdate(key16(key), std::span(data).first(16), tag, false, true); }),
            "Object not Initialized");
  // A 20-byte chunk that is not last is not a whole number of blocks.
  EXPECT_EQ(cipherErrorOf([&] { r.CmacUpdate(key16(key), std::span(data).first(20), tag, true, false); }),
            "Data not multiple of Block Size");
  r.CmacUpdate(key16(key), std::span(data).first(16), tag, true, true);
  // The earlier call with last set closed the message, so continuing without first is refused.
  EXPECT_EQ(cipherErrorOf([&] { r.CmacUpdate(key16(key), std::span(data).first(16), tag, false, false); }),
            "Object not Initialized")
      << "a finished message needs a new first chunk";
}

}  // namespace
}  // namespace zeffra
