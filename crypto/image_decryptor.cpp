/*
 * Decrypts AES-128 ECB images in place, using S-boxes, inverse round tables and round constants
 * that it builds at construction from power and logarithm tables of GF(2^8). Each DecryptInPlace
 * call first checks the buffer size, then expands the key into the equivalent inverse schedule
 * held in decryptionKeys. It then decrypts either with the AES instructions, which accept that
 * schedule directly with stride 4, or two blocks at a time on the tables, and wipes the schedule
 * at the end. The tables stay read-only across calls; the schedule exists only during a call.
 */
#include "crypto/image_decryptor.h"

#include <stdexcept>
#include <string>

#include "crypto/aes_ni.h"
#include "crypto/secure_wipe.h"
#include "crypto/table_rounds.h"

namespace zeffra {
namespace {

// Multiplies by 2 in GF(2^8): shift left and, when the top bit falls out, reduce by xoring 1Bh,
// the low byte of 11Bh.
std::uint8_t xtime(std::uint8_t x) {
  return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) != 0 ? 0x1b : 0x00));
}

std::uint8_t rotl8(std::uint8_t x, int n) {
  return static_cast<std::uint8_t>((x << n) | (x >> (8 - n)));
}

// n must be 1..31, since a shift by 32 is undefined. Callers here pass 8, 16 and 24.
std::uint32_t rotr32(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Index 0 is the most significant byte, matching load32's big-endian packing.
std::uint8_t byteOf(std::uint32_t w, int index) {
  return static_cast<std::uint8_t>(w >> (24 - 8 * index));
}

std::uint32_t load32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace

ImageDecryptor::ImageDecryptor() { GenerateTables(); }

ImageDecryptor::~ImageDecryptor() { secureWipe(decryptionKeys, sizeof decryptionKeys); }

void ImageDecryptor::GenerateTables() {
  std::uint8_t pow[256] = {};
  std::uint8_t log[256] = {};
  std::uint8_t x = 1;
  // Generator 3 has order 255, so i = 0..254 visits every non-zero byte once and log inverts pow.
  // x ^ xtime(x) is x times 3; for example, pow[1] = 3 and pow[2] = 5.
  for (int i = 0; i < 255; ++i) {
    pow[i] = x;
    log[x] = static_cast<std::uint8_t>(i);
    x = static_cast<std::uint8_t>(x ^ xtime(x));  // multiply by 3
  }
  // 3^255 = 1, so pow[255] is 1. For i = 1 (log 0), index 255 - 0 then gives inverse 1 instead of
  // an unset entry.
  pow[255] = pow[0];
  const auto mul = [&](std::uint8_t a, std::uint8_t b) -> std::uint8_t {
    if (a == 0 || b == 0) return 0;
    // log[a] + log[b] is at most 508, and the modulo brings it back into 0..254.
    return pow[(log[a] + log[b]) % 255];
  };

  for (int i = 0; i < 256; ++i) {
    // Multiplicative inverse (with 0 mapped to 0), then the affine map: the inverse xor its
    // rotations by 1 to 4, xor 63h.
    const std::uint8_t inv = i == 0 ? 0 : pow[255 - log[i]];
    const auto s = static_cast<std::uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^
                                             rotl8(inv, 4) ^ 0x63);
    forwardSbox[i] = s;
    inverseSbox[s] = static_cast<std::uint8_t>(i);
  }
  for (int i = 0; i < 256; ++i) {
    const std::uint8_t is = inverseSbox[i];
    // Each word packs InvMixColumns' column, that is 0Eh, 09h, 0Dh and 0Bh times the inverse S-box
    // output, for a byte in row 0. The rotated copies serve rows 1 to 3, so a single lookup per
    // byte does InvSubBytes and InvMixColumns together.
    const std::uint32_t t = (std::uint32_t{mul(0x0e, is)} << 24) | (std::uint32_t{mul(0x09, is)} << 16) |
                            (std::uint32_t{mul(0x0d, is)} << 8) | std::uint32_t{mul(0x0b, is)};
    inverseTables[0][i] = t;
    inverseTables[1][i] = rotr32(t, 8);
    inverseTables[2][i] = rotr32(t, 16);
    inverseTables[3][i] = rotr32(t, 24);
  }
  // Starts at 1 and doubles each step. AES-128 needs ten constants, each placed in the top byte
  // where the key expansion xors it.
  std::uint8_t rc = 1;
  for (auto& c : roundConstants) {
    c = std::uint32_t{rc} << 24;
    rc = xtime(rc);
  }
}

void ImageDecryptor::expandDecryptionKey(std::span<const std::uint8_t, 16> key) {
  std::uint32_t w[44];
  // AES-128 key expansion into 44 words. Every fourth word gets RotWord (rotr by 24, which is a
  // one-byte left rotation), SubWord and round constant i/4 - 1; every word is xored with the word
  // four places back.
  for (int i = 0; i < 4; ++i) w[i] = load32(key.data() + 4 * i);
  for (int i = 4; i < 44; ++i) {
    std::uint32_t t = w[i - 1];
    if (i % 4 == 0) {
      t = rotr32(t, 24);
      t = (std::uint32_t{forwardSbox[byteOf(t, 0)]} << 24) |
          (std::uint32_t{forwardSbox[byteOf(t, 1)]} << 16) |
          (std::uint32_t{forwardSbox[byteOf(t, 2)]} << 8) | std::uint32_t{forwardSbox[byteOf(t, 3)]};
      t ^= roundConstants[i / 4 - 1];
    }
    w[i] = w[i - 4] ^ t;
  }
  // Equivalent inverse cipher: round keys in reverse order, InvMixColumns on
  // the inner ones (the forward S-box undoes the one built into the tables).
  for (int r = 0; r <= rounds; ++r) {
    for (int j = 0; j < 4; ++j) {
      // Decryption key 0 is encryption key 10 and key 10 is key 0, both used as they are; only
      // keys 1..9 go through InvMixColumns.
      const std::uint32_t k = w[4 * (rounds - r) + j];
      decryptionKeys[4 * r + j] =
          (r == 0 || r == rounds)
              ? k
              : inverseTables[0][forwardSbox[byteOf(k, 0)]] ^ inverseTables[1][forwardSbox[byteOf(k, 1)]] ^
                    inverseTables[2][forwardSbox[byteOf(k, 2)]] ^ inverseTables[3][forwardSbox[byteOf(k, 3)]];
    }
  }
  // The forward schedule is needed only here, so it is wiped before returning.
  secureWipe(w, sizeof w);
}

void ImageDecryptor::decryptBlock(std::uint8_t* block) const {
  tables::store(block, tables::decryptRounds<10>(&inverseTables[0][0], inverseSbox, decryptionKeys, 4,
                                                 tables::load(block)));
}

void ImageDecryptor::DecryptInPlace(std::span<std::uint8_t> buffer,
                                    std::span<const std::uint8_t, 16> key, std::size_t n) {
  // Rounds n up to whole blocks: n = 33 gives 2 + 1 = 3 blocks, needing 48 bytes. n = 0 gives 0
  // blocks and nothing is decrypted, though the key is still expanded and wiped.
  const std::size_t blocks = n / 16 + (n % 16 != 0 ? 1 : 0);
  // Dividing the size rather than multiplying blocks cannot overflow. The throw happens before any
  // byte changes.
  if (buffer.size() / 16 < blocks) {
    throw std::length_error("image buffer of " + std::to_string(buffer.size()) +
                            " bytes cannot hold the " + std::to_string(blocks) +
                            " blocks to decrypt");
  }
  expandDecryptionKey(key);
  if (aesni::enabled()) {
    // decryptionKeys is already the equivalent inverse schedule with stride 4 and 10 rounds. Input
    // and output are the same buffer, which ECB allows because blocks are independent.
    aesni::decryptEcb({decryptionKeys, 4, rounds}, buffer.data(), buffer.data(), blocks);
  } else {
    // Two blocks at a time: their rounds do not depend on each other, so
    // the processor can overlap their lookups.
    std::uint8_t* p = buffer.data();
    std::size_t b = 0;
    for (; b + 2 <= blocks; b += 2) {
      tables::State first = tables::load(p + 16 * b);
      tables::State second = tables::load(p + 16 * b + 16);
      tables::decryptRounds2<10>(&inverseTables[0][0], inverseSbox, decryptionKeys, 4, first, second);
      tables::store(p + 16 * b, first);
      tables::store(p + 16 * b + 16, second);
    }
    // An odd block count leaves one block for the single-block path.
    if (b < blocks) decryptBlock(p + 16 * b);
  }
  // Keeps no key schedule between calls; the destructor wipes the schedule again.
  secureWipe(decryptionKeys, sizeof decryptionKeys);
}

}  // namespace zeffra
