/*
 * Implements the Rijndael block cipher for 16-, 24- and 32-byte keys and blocks, in ECB, CBC and
 * CFB, plus AES-128 CMAC in one shot or in chunks. Tables are computed at compile time. SetKey
 * expands the key into encryptionKeys and the equivalent inverse decryptionKeys, as rows of eight
 * words per round, and resets the chaining value. Each data call checks its arguments, then uses
 * the AES instructions for 16-byte blocks when enabled, four-word table rounds for other 16-byte
 * cases, and column code for 24- and 32-byte blocks. currentChain carries CBC and CFB state across
 * calls until SetKey or ResetChain.
 */
#include "crypto/rijndael.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto/aes_ni.h"
#include "crypto/secure_wipe.h"
#include "crypto/table_rounds.h"

namespace zeffra {
namespace {

// ---------------------------------------------------------------------------
// Tables, built at compile time from GF(2^8) arithmetic (polynomial 11Bh).

constexpr std::uint8_t xtime(std::uint8_t x) {
  return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) != 0 ? 0x1b : 0x00));
}

// Shift-and-add multiply: for each set bit of b, xor in the current a, doubling a at each step.
// For example, gmul(s, 3) = s ^ xtime(s).
constexpr std::uint8_t gmul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t r = 0;
  while (b != 0) {
    if ((b & 1) != 0) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

constexpr std::uint8_t rotl8(std::uint8_t x, int n) {
  return static_cast<std::uint8_t>((x << n) | (x >> (8 - n)));
}

constexpr std::uint32_t rotr32(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

constexpr std::uint32_t pack(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  return (std::uint32_t{b0} << 24) | (std::uint32_t{b1} << 16) | (std::uint32_t{b2} << 8) |
         std::uint32_t{b3};
}

// Enough round constants for the longest schedule: 15 round keys of 8 words
// expanded from a 4-word key need constants up to index 29.
constexpr int kRconCount = 30;

// te and td hold round tables for rows 0..3, each a rotation of row 0, so a round costs four
// lookups per column. rcon keeps the constants as bytes, which expandKey shifts into place.
struct Tables {
  std::array<std::uint8_t, 256> sbox{};
  std::array<std::uint8_t, 256> inverseSbox{};
  std::array<std::array<std::uint32_t, 256>, 4> te{};
  std::array<std::array<std::uint32_t, 256>, 4> td{};
  std::array<std::uint8_t, kRconCount> rcon{};
};

constexpr Tables makeTables() {
  Tables t;
  std::array<std::uint8_t, 256> exp{};
  std::array<int, 256> log{};
  std::uint8_t x = 1;
  for (int i = 0; i < 255; ++i) {  // powers of the generator 3
    exp[i] = x;
    log[x] = i;
    x = static_cast<std::uint8_t>(x ^ xtime(x));
  }
  for (int i = 0; i < 256; ++i) {
    // The modulo sends i = 1 (log 0) to exp[0] = 1 without needing an entry at index 255.
    const std::uint8_t inv = i == 0 ? 0 : exp[(255 - log[i]) % 255];
    const std::uint8_t s = static_cast<std::uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^
                                                     rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
    t.sbox[i] = s;
    t.inverseSbox[s] = static_cast<std::uint8_t>(i);
  }
  for (int i = 0; i < 256; ++i) {
    const std::uint8_t s = t.sbox[i];
    const std::uint8_t is = t.inverseSbox[i];
    // e is MixColumns' column (2, 1, 1, 3 times the S-box output), and d is InvMixColumns' column
    // (0Eh, 09h, 0Dh, 0Bh times the inverse S-box output). te[k] and td[k] are rotated right by 8k
    // bits for the byte in row k.
    const std::uint32_t e = pack(gmul(s, 2), s, s, gmul(s, 3));
    const std::uint32_t d = pack(gmul(is, 0x0e), gmul(is, 0x09), gmul(is, 0x0d), gmul(is, 0x0b));
    for (int k = 0; k < 4; ++k) {
      t.te[k][i] = k == 0 ? e : rotr32(e, 8 * k);
      t.td[k][i] = k == 0 ? d : rotr32(d, 8 * k);
    }
  }
  std::uint8_t r = 1;
  for (int i = 0; i < kRconCount; ++i) {
    t.rcon[i] = r;
    r = xtime(r);
  }
  return t;
}

constexpr Tables kTables = makeTables();

// Spot checks on fixed entries, so a change that breaks the construction fails to compile.
static_assert(kTables.sbox[0x00] == 0x63 && kTables.sbox[0x53] == 0xed);
static_assert(kTables.inverseSbox[0x63] == 0x00);
static_assert(kTables.rcon[9] == 0x36);

// ---------------------------------------------------------------------------
// Block functions over Nb 32-bit columns. Columns are big-endian (first byte in
// the most significant position). ShiftRows offsets of rows 1..3: 1,2,3 for
// 4- and 6-column blocks, 1,3,4 for 8-column blocks.

using RoundKeys = std::uint32_t[CRijndael::kMaxRounds + 1][8];

std::uint32_t load32(const std::uint8_t* p) { return pack(p[0], p[1], p[2], p[3]); }

void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Row r shifts by r, except in 8-column blocks, where rows 2 and 3 shift by 3 and 4.
constexpr int shiftOffset(int nb, int row) {
  if (row == 0) return 0;
  if (nb == 8 && row >= 2) return row + 1;
  return row;
}

std::uint8_t byteOf(std::uint32_t w, int index) {
  return static_cast<std::uint8_t>(w >> (24 - 8 * index));
}

// Output column j takes row k from old column j + shift(k) mod Nb, which is ShiftRows. The te
// tables add SubBytes and MixColumns, and the round key is xored last. The final round uses the
// S-box alone, with no MixColumns. t is a separate buffer because each new column reads several
// old ones.
template <int Nb>
void encryptColumns(const RoundKeys& rk, int rounds, const std::uint8_t* in, std::uint8_t* out) {
  constexpr int s1 = shiftOffset(Nb, 1);
  constexpr int s2 = shiftOffset(Nb, 2);
  constexpr int s3 = shiftOffset(Nb, 3);
  const auto& te = kTables.te;
  std::uint32_t a[Nb];
  std::uint32_t t[Nb];
  for (int j = 0; j < Nb; ++j) a[j] = load32(in + 4 * j) ^ rk[0][j];
  for (int r = 1; r < rounds; ++r) {
    for (int j = 0; j < Nb; ++j) {
      t[j] = te[0][byteOf(a[j], 0)] ^ te[1][byteOf(a[(j + s1) % Nb], 1)] ^
             te[2][byteOf(a[(j + s2) % Nb], 2)] ^ te[3][byteOf(a[(j + s3) % Nb], 3)] ^ rk[r][j];
    }
    std::copy(t, t + Nb, a);
  }
  const auto& s = kTables.sbox;
  for (int j = 0; j < Nb; ++j) {
    t[j] = pack(s[byteOf(a[j], 0)], s[byteOf(a[(j + s1) % Nb], 1)],
                s[byteOf(a[(j + s2) % Nb], 2)], s[byteOf(a[(j + s3) % Nb], 3)]) ^
           rk[rounds][j];
  }
  for (int j = 0; j < Nb; ++j) store32(out + 4 * j, t[j]);
}

template <int Nb>
void decryptColumns(const RoundKeys& rk, int rounds, const std::uint8_t* in, std::uint8_t* out) {
  // Shifts the other way, by Nb - offset. For example, with Nb = 8, row 3 reads column j + 4 mod
  // 8, and with Nb = 6, row 1 reads column j + 5 mod 6.
  constexpr int s1 = Nb - shiftOffset(Nb, 1);
  constexpr int s2 = Nb - shiftOffset(Nb, 2);
  constexpr int s3 = Nb - shiftOffset(Nb, 3);
  const auto& td = kTables.td;
  std::uint32_t a[Nb];
  std::uint32_t t[Nb];
  for (int j = 0; j < Nb; ++j) a[j] = load32(in + 4 * j) ^ rk[0][j];
  for (int r = 1; r < rounds; ++r) {
    for (int j = 0; j < Nb; ++j) {
      t[j] = td[0][byteOf(a[j], 0)] ^ td[1][byteOf(a[(j + s1) % Nb], 1)] ^
             td[2][byteOf(a[(j + s2) % Nb], 2)] ^ td[3][byteOf(a[(j + s3) % Nb], 3)] ^ rk[r][j];
    }
    std::copy(t, t + Nb, a);
  }
  const auto& s = kTables.inverseSbox;
  for (int j = 0; j < Nb; ++j) {
    t[j] = pack(s[byteOf(a[j], 0)], s[byteOf(a[(j + s1) % Nb], 1)],
                s[byteOf(a[(j + s2) % Nb], 2)], s[byteOf(a[(j + s3) % Nb], 3)]) ^
           rk[rounds][j];
  }
  for (int j = 0; j < Nb; ++j) store32(out + 4 * j, t[j]);
}

std::uint32_t subWord(std::uint32_t w) {
  const auto& s = kTables.sbox;
  return pack(s[byteOf(w, 0)], s[byteOf(w, 1)], s[byteOf(w, 2)], s[byteOf(w, 3)]);
}

std::uint32_t invMixColumn(std::uint32_t w) {
  // The inverse tables hold InvMixColumns of the inverse S-box; passing the
  // byte through the forward S-box first leaves InvMixColumns alone.
  const auto& s = kTables.sbox;
  const auto& td = kTables.td;
  return td[0][s[byteOf(w, 0)]] ^ td[1][s[byteOf(w, 1)]] ^ td[2][s[byteOf(w, 2)]] ^
         td[3][s[byteOf(w, 3)]];
}

// Standard Rijndael key expansion into rounds + 1 round keys of nb words.
void expandKey(const std::uint8_t* key, int nk, int nb, int rounds, RoundKeys& ek) {
  // w has room for the largest schedule, 15 rounds of 8 words. total = nb * (rounds + 1): for a
  // 16-byte key and block that is 4 * 11 = 44, and for a 16-byte key with a 24-byte block it is 6
  // * 13 = 78. With more than six key words, the word four after each nk-th word also gets
  // SubWord.
  std::uint32_t w[(CRijndael::kMaxRounds + 1) * 8];
  const int total = nb * (rounds + 1);
  for (int i = 0; i < nk; ++i) w[i] = load32(key + 4 * i);
  for (int i = nk; i < total; ++i) {
    std::uint32_t temp = w[i - 1];
    if (i % nk == 0) {
      temp = subWord(rotr32(temp, 24)) ^ (std::uint32_t{kTables.rcon[i / nk - 1]} << 24);
    } else if (nk > 6 && i % nk == 4) {
      temp = subWord(temp);
    }
    w[i] = w[i - nk] ^ temp;
  }
  // The flat words are cut into rows of nb, so round r's key is w[r*nb .. r*nb + nb - 1] even when
  // nb differs from nk.
  for (int r = 0; r <= rounds; ++r) {
    for (int j = 0; j < nb; ++j) ek[r][j] = w[r * nb + j];
  }
  secureWipe(w, sizeof w);
}

// Equivalent inverse cipher schedule: reverse round order, InvMixColumns on
// the inner round keys.
void deriveDecryptionKeys(const RoundKeys& ek, int nb, int rounds, RoundKeys& dk) {
  // With 10 rounds, dk[0] is ek[10] and dk[10] is ek[0], both used as they are; rows 1..9 go
  // through invMixColumn. Only the first nb words of each row are written.
  for (int r = 0; r <= rounds; ++r) {
    for (int j = 0; j < nb; ++j) {
      const std::uint32_t w = ek[rounds - r][j];
      dk[r][j] = (r == 0 || r == rounds) ? w : invMixColumn(w);
    }
  }
}

// 16-byte blocks on the tables, the state kept in four words.
[[gnu::always_inline]] inline tables::State encrypt16(const RoundKeys& ek, int rounds, const tables::State& s) {
  // Stride 8 because every RoundKeys row holds eight words, of which 16-byte blocks use four.
  return tables::encrypt(kTables.te[0].data(), kTables.sbox.data(), &ek[0][0], 8, rounds, s);
}

[[gnu::always_inline]] inline tables::State decrypt16(const RoundKeys& dk, int rounds, const tables::State& s) {
  return tables::decrypt(kTables.td[0].data(), kTables.inverseSbox.data(), &dk[0][0], 8, rounds, s);
}

// AES-128 encryption of one block with a schedule of its own, for CMAC.
class Aes128 {
 public:
  // Keeps its own 10-round AES-128 schedule, so CMAC does not depend on SetKey; the schedule is
  // wiped on destruction.
  explicit Aes128(std::span<const std::uint8_t, 16> key) { expandKey(key.data(), 4, 4, 10, keys); }
  ~Aes128() { secureWipe(keys, sizeof keys); }
  Aes128(const Aes128&) = delete;
  Aes128& operator=(const Aes128&) = delete;
  void encrypt(const std::uint8_t* in, std::uint8_t* out) const {
    if (aesni::enabled()) {
      aesni::encryptEcb(schedule(), in, out, 1);
    } else {
      tables::store(out, encrypt16(keys, 10, tables::load(in)));
    }
  }
  // x = AES(x xor M) for each 16-byte block M of data.
  void chain(std::uint8_t* x, const std::uint8_t* data, std::size_t blocks) const {
    if (aesni::enabled()) {
      aesni::cbcMac(schedule(), x, data, blocks);
      return;
    }
    // The table path keeps the running value in registers across blocks and writes x once at the
    // end. With blocks == 0, x is unchanged.
    tables::State v = tables::load(x);
    for (std::size_t b = 0; b < blocks; ++b) v = encrypt16(keys, 10, v ^ tables::load(data + 16 * b));
    tables::store(x, v);
  }

 private:
  // Rows of eight words, 10 rounds, encryption direction: the layout aesni::Schedule reads with
  // stride 8.
  aesni::Schedule schedule() const { return {&keys[0][0], 8, 10}; }

  RoundKeys keys = {};
};

// Doubling in GF(2^128) with the constant Rb = 87h.
void cmacDouble(const std::uint8_t* in, std::uint8_t* out) {
  // Shifts the 128-bit value left by one bit across the bytes (in[0] is most significant). If a
  // bit fell out, Rb is xored into the last byte.
  const bool carry = (in[0] & 0x80) != 0;
  for (int i = 0; i < 15; ++i) {
    out[i] = static_cast<std::uint8_t>((in[i] << 1) | (in[i + 1] >> 7));
  }
  out[15] = static_cast<std::uint8_t>((in[15] << 1) ^ (carry ? 0x87 : 0x00));
}

// L = AES(zero block), K1 = 2L, K2 = 4L. Encrypting l in place works because both paths read the
// block before writing it.
void cmacSubkeys(const Aes128& aes, std::uint8_t* k1, std::uint8_t* k2) {
  std::uint8_t l[16] = {};
  aes.encrypt(l, l);
  cmacDouble(l, k1);
  cmacDouble(k1, k2);
  secureWipe(l, sizeof l);
}

// x = AES(x xor block)
void cmacStep(const Aes128& aes, std::uint8_t* x, const std::uint8_t* block) { aes.chain(x, block, 1); }

// The last block of a message: complete ones are combined with K1, incomplete
// (or empty) ones padded with 80h and zeros and combined with K2.
void cmacLastBlock(const std::uint8_t* data, std::size_t size, const std::uint8_t* k1,
                   const std::uint8_t* k2, std::uint8_t* out) {
  // size is 0..16. For example, 5 bytes are copied with 80h at index 5 and zeros after; an empty
  // message gives 80h at index 0.
  if (size == 16) {
    for (int i = 0; i < 16; ++i) out[i] = data[i] ^ k1[i];
    return;
  }
  std::uint8_t padded[16] = {};
  if (size > 0) std::memcpy(padded, data, size);
  padded[size] = 0x80;
  for (int i = 0; i < 16; ++i) out[i] = padded[i] ^ k2[i];
}

[[noreturn]] void fail(const char* text) { throw CipherError(text); }

constexpr const char* kEmptyKey = "Empty key";
constexpr const char* kBadKeyLength = "Incorrect key length";
constexpr const char* kBadBlockLength = "Incorrect block length";
constexpr const char* kNotInitialized = "Object not Initialized";
constexpr const char* kNotMultiple = "Data not multiple of Block Size";

bool validSize(std::size_t n) { return n == 16 || n == 24 || n == 32; }

// Throws std::invalid_argument naming the buffer and both sizes. Bytes beyond need are allowed and
// ignored.
void requireBytes(std::size_t have, std::size_t need, const char* what) {
  if (have < need) {
    throw std::invalid_argument(std::string(what) + " holds " + std::to_string(have) +
                                " bytes, " + std::to_string(need) + " needed");
  }
}

// The check order decides which error a bad call reports. First comes a missing key, then a length
// that is zero or not a multiple of the block (both CipherError), then a short output buffer, then
// an unknown mode (std::invalid_argument). All checks run before any byte or chain is touched.
void checkDataCall(bool initialised, std::size_t n, std::size_t bs, std::size_t outSize,
                   CipherMode mode) {
  if (!initialised) fail(kNotInitialized);
  if (n == 0 || n % bs != 0) fail(kNotMultiple);
  requireBytes(outSize, n, "output buffer");
  if (mode != CipherMode::Ecb && mode != CipherMode::Cbc && mode != CipherMode::Cfb) {
    throw std::invalid_argument("unknown cipher mode " + std::to_string(static_cast<int>(mode)));
  }
}

}  // namespace

// Wipes both schedules, both chaining values and all CMAC state.
CRijndael::~CRijndael() {
  secureWipe(encryptionKeys, sizeof encryptionKeys);
  secureWipe(decryptionKeys, sizeof decryptionKeys);
  secureWipe(initialChain, sizeof initialChain);
  secureWipe(currentChain, sizeof currentChain);
  secureWipe(cmacK1, sizeof cmacK1);
  secureWipe(cmacK2, sizeof cmacK2);
  secureWipe(cmacRunning, sizeof cmacRunning);
  secureWipe(cmacPending, sizeof cmacPending);
}

// Everything is validated before any state changes, so a failed call leaves the previous key
// usable. roundCount = max(nk, nb) + 6: a 16-byte key and block give 10, a 16-byte key with a
// 24-byte block gives 12, and a 32-byte key gives 14.
void CRijndael::SetKey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> chain,
                       int blockSize) {
  if (key.empty()) fail(kEmptyKey);
  if (!validSize(key.size())) fail(kBadKeyLength);
  if (blockSize < 0 || !validSize(static_cast<std::size_t>(blockSize))) fail(kBadBlockLength);
  // An empty chain is allowed and copies nothing. A longer one contributes only its first
  // blockSize bytes.
  if (!chain.empty()) {
    requireBytes(chain.size(), static_cast<std::size_t>(blockSize), "initial chaining value");
  }

  const int nk = static_cast<int>(key.size()) / 4;
  const int nb = blockSize / 4;
  keyBytes = static_cast<int>(key.size());
  blockBytes = blockSize;
  roundCount = std::max(nk, nb) + 6;

  secureWipe(initialChain, sizeof initialChain);
  if (!chain.empty()) std::memcpy(initialChain, chain.data(), static_cast<std::size_t>(blockSize));
  // currentChain restarts from initialChain on every SetKey, so chaining never carries from one
  // key to the next.
  std::memcpy(currentChain, initialChain, sizeof currentChain);

  secureWipe(encryptionKeys, sizeof encryptionKeys);
  secureWipe(decryptionKeys, sizeof decryptionKeys);
  expandKey(key.data(), nk, nb, roundCount, encryptionKeys);
  deriveDecryptionKeys(encryptionKeys, nb, roundCount, decryptionKeys);
  // Set only after both schedules exist.
  initialised = true;
}

void CRijndael::ResetChain() {
  requireKey();
  std::memcpy(currentChain, initialChain, sizeof currentChain);
}

void CRijndael::requireKey() const {
  if (!initialised) fail(kNotInitialized);
}

// Decryption selects the equivalent inverse schedule; stride 8 matches the row width of RoundKeys.
aesni::Schedule CRijndael::hardwareKeys(bool decryption) const {
  return {decryption ? &decryptionKeys[0][0] : &encryptionKeys[0][0], 8, roundCount};
}

// The instructions handle only 16-byte blocks, so 24- and 32-byte blocks always take the tables,
// whatever the key size.
bool CRijndael::useHardware() const { return blockBytes == 16 && aesni::enabled(); }

void CRijndael::encryptBlock(const std::uint8_t* in, std::uint8_t* out) const {
  if (useHardware()) {
    aesni::encryptEcb(hardwareKeys(false), in, out, 1);
    return;
  }
  switch (blockBytes) {
    case 16: tables::store(out, encrypt16(encryptionKeys, roundCount, tables::load(in))); break;
    case 24: encryptColumns<6>(encryptionKeys, roundCount, in, out); break;
    default: encryptColumns<8>(encryptionKeys, roundCount, in, out); break;
  }
}

void CRijndael::decryptBlock(const std::uint8_t* in, std::uint8_t* out) const {
  if (useHardware()) {
    aesni::decryptEcb(hardwareKeys(true), in, out, 1);
    return;
  }
  switch (blockBytes) {
    case 16: tables::store(out, decrypt16(decryptionKeys, roundCount, tables::load(in))); break;
    case 24: decryptColumns<6>(decryptionKeys, roundCount, in, out); break;
    default: decryptColumns<8>(decryptionKeys, roundCount, in, out); break;
  }
}

void CRijndael::EncryptOneBlock(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  requireKey();
  // Only the first blockBytes bytes of in and out are used, so longer spans are accepted.
  const auto bs = static_cast<std::size_t>(blockBytes);
  requireBytes(in.size(), bs, "input block");
  requireBytes(out.size(), bs, "output block");
  encryptBlock(in.data(), out.data());
}

void CRijndael::DecryptOneBlock(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  requireKey();
  const auto bs = static_cast<std::size_t>(blockBytes);
  requireBytes(in.size(), bs, "input block");
  requireBytes(out.size(), bs, "output block");
  decryptBlock(in.data(), out.data());
}

void CRijndael::EncryptData(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                            CipherMode mode) {
  const auto bs = static_cast<std::size_t>(blockBytes);
  checkDataCall(initialised, in.size(), bs, out.size(), mode);
  // All blocks go in one call. For CBC and CFB the aesni functions update currentChain themselves;
  // for ECB they leave it alone.
  if (useHardware()) {
    const std::size_t blocks = in.size() / 16;
    switch (mode) {
      case CipherMode::Ecb: aesni::encryptEcb(hardwareKeys(false), in.data(), out.data(), blocks); break;
      case CipherMode::Cbc:
        aesni::encryptCbc(hardwareKeys(false), currentChain, in.data(), out.data(), blocks);
        break;
      case CipherMode::Cfb:
        aesni::encryptCfb(hardwareKeys(false), currentChain, in.data(), out.data(), blocks);
        break;
    }
    return;
  }
  if (bs == 16) {
    encryptData16(in, out, mode);
    return;
  }
  // Column path for 24- and 32-byte blocks, one block at a time. stream holds the CFB keystream
  // and is wiped afterwards.
  std::uint8_t stream[kMaxBlockSize];
  for (std::size_t off = 0; off < in.size(); off += bs) {
    const std::uint8_t* p = in.data() + off;
    std::uint8_t* c = out.data() + off;
    switch (mode) {
      case CipherMode::Ecb:
        encryptBlock(p, c);
        break;
      case CipherMode::Cbc:
        // The plaintext is xored into currentChain, which is then encrypted into c and replaced by
        // c, the feedback for the next block.
        for (std::size_t k = 0; k < bs; ++k) currentChain[k] ^= p[k];
        encryptBlock(currentChain, c);
        std::memcpy(currentChain, c, bs);
        break;
      case CipherMode::Cfb:
        // Keystream from the previous ciphertext. Each p[k] is read before c[k] is written, so in
        // == out works.
        encryptBlock(currentChain, stream);
        for (std::size_t k = 0; k < bs; ++k) c[k] = stream[k] ^ p[k];
        std::memcpy(currentChain, c, bs);
        break;
    }
  }
  secureWipe(stream, sizeof stream);
}

void CRijndael::DecryptData(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                            CipherMode mode) {
  const auto bs = static_cast<std::size_t>(blockBytes);
  checkDataCall(initialised, in.size(), bs, out.size(), mode);
  if (useHardware()) {
    const std::size_t blocks = in.size() / 16;
    switch (mode) {
      case CipherMode::Ecb: aesni::decryptEcb(hardwareKeys(true), in.data(), out.data(), blocks); break;
      case CipherMode::Cbc:
        aesni::decryptCbc(hardwareKeys(true), currentChain, in.data(), out.data(), blocks);
        break;
      case CipherMode::Cfb:
        // CFB decryption runs the cipher forward, so it takes the encryption schedule, as
        // encryptCfb does.
        aesni::decryptCfb(hardwareKeys(false), currentChain, in.data(), out.data(), blocks);
        break;
    }
    return;
  }
  if (bs == 16) {
    decryptData16(in, out, mode);
    return;
  }
  std::uint8_t cipher[kMaxBlockSize];
  std::uint8_t stream[kMaxBlockSize];
  for (std::size_t off = 0; off < in.size(); off += bs) {
    const std::uint8_t* c = in.data() + off;
    std::uint8_t* p = out.data() + off;
    switch (mode) {
      case CipherMode::Ecb:
        decryptBlock(c, p);
        break;
      case CipherMode::Cbc:
        std::memcpy(cipher, c, bs);  // in and out may be one buffer
        decryptBlock(cipher, p);
        for (std::size_t k = 0; k < bs; ++k) p[k] ^= currentChain[k];
        std::memcpy(currentChain, cipher, bs);
        break;
      case CipherMode::Cfb:
        std::memcpy(cipher, c, bs);
        // Decryption also encrypts here: keystream from the previous ciphertext, xored with the
        // saved ciphertext.
        encryptBlock(currentChain, stream);
        for (std::size_t k = 0; k < bs; ++k) p[k] = stream[k] ^ cipher[k];
        std::memcpy(currentChain, cipher, bs);
        break;
    }
  }
  secureWipe(stream, sizeof stream);
}

void CRijndael::encryptData16(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, CipherMode mode) {
  const std::size_t n = in.size();
  const std::uint8_t* p = in.data();
  std::uint8_t* c = out.data();
  // v starts from currentChain and is stored back at the end in every mode. In ECB it is never
  // changed, so the chain stays as it was.
  tables::State v = tables::load(currentChain);
  switch (mode) {
    case CipherMode::Ecb:
      for (std::size_t off = 0; off < n; off += 16) {
        tables::store(c + off, encrypt16(encryptionKeys, roundCount, tables::load(p + off)));
      }
      break;
    case CipherMode::Cbc:
      for (std::size_t off = 0; off < n; off += 16) {
        // Each ciphertext is the next block's feedback, so this loop is strictly sequential.
        v = encrypt16(encryptionKeys, roundCount, v ^ tables::load(p + off));
        tables::store(c + off, v);
      }
      break;
    case CipherMode::Cfb:
      for (std::size_t off = 0; off < n; off += 16) {
        v = encrypt16(encryptionKeys, roundCount, v) ^ tables::load(p + off);
        tables::store(c + off, v);
      }
      break;
  }
  tables::store(currentChain, v);
}

void CRijndael::decryptData16(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, CipherMode mode) {
  const std::size_t n = in.size();
  const std::uint8_t* c = in.data();
  std::uint8_t* p = out.data();
  tables::State v = tables::load(currentChain);
  switch (mode) {
    case CipherMode::Ecb:
      for (std::size_t off = 0; off < n; off += 16) {
        tables::store(p + off, decrypt16(decryptionKeys, roundCount, tables::load(c + off)));
      }
      break;
    case CipherMode::Cbc:
      for (std::size_t off = 0; off < n; off += 16) {
        const tables::State cipher = tables::load(c + off);  // in and out may be one buffer
        tables::store(p + off, decrypt16(decryptionKeys, roundCount, cipher) ^ v);
        v = cipher;
      }
      break;
    case CipherMode::Cfb:
      for (std::size_t off = 0; off < n; off += 16) {
        const tables::State cipher = tables::load(c + off);
        // CFB decryption uses encryptionKeys, not decryptionKeys.
        tables::store(p + off, encrypt16(encryptionKeys, roundCount, v) ^ cipher);
        v = cipher;
      }
      break;
  }
  tables::store(currentChain, v);
}

// Needs a key only to know blockBytes. Xors the first blockBytes bytes of other into buffer.
void CRijndael::XorBlock(std::span<std::uint8_t> buffer, std::span<const std::uint8_t> other) const {
  requireKey();
  const auto bs = static_cast<std::size_t>(blockBytes);
  requireBytes(buffer.size(), bs, "block");
  requireBytes(other.size(), bs, "second block");
  for (std::size_t k = 0; k < bs; ++k) buffer[k] ^= other[k];
}

void CRijndael::Cmac(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t> message,
                     std::span<std::uint8_t, 16> tag) {
  const Aes128 aes(key);
  std::uint8_t k1[16];
  std::uint8_t k2[16];
  cmacSubkeys(aes, k1, k2);

  const std::size_t n = message.size();
  // lastStart is the offset of the final block and is 0 for an empty message. For n = 32,
  // lastStart = 16: one block is chained and the second is combined with K1. For n = 33, lastStart
  // = 32: two blocks are chained and one byte is padded with K2. For n = 0, nothing is chained and
  // the padded empty block takes K2.
  const std::size_t lastStart = n == 0 ? 0 : (n - 1) / 16 * 16;
  std::uint8_t x[16] = {};
  aes.chain(x, message.data(), lastStart / 16);
  std::uint8_t last[16];
  cmacLastBlock(message.data() + lastStart, n - lastStart, k1, k2, last);
  cmacStep(aes, x, last);
  std::memcpy(tag.data(), x, 16);

  secureWipe(k1, sizeof k1);
  secureWipe(k2, sizeof k2);
  secureWipe(last, sizeof last);
  secureWipe(x, sizeof x);
}

void CRijndael::CmacUpdate(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t> chunk,
                           std::span<std::uint8_t, 16> tag, bool first, bool last) {
  // A later call needs a CMAC opened by an earlier first call. Only the last chunk may end
  // mid-block.
  if (!first && !cmacOpen) fail(kNotInitialized);
  if (!last && chunk.size() % 16 != 0) fail(kNotMultiple);

  const Aes128 aes(key);
  // first resets the subkeys, running value and pending block, so it abandons any unfinished MAC.
  if (first) {
    cmacSubkeys(aes, cmacK1, cmacK2);
    std::memset(cmacRunning, 0, sizeof cmacRunning);
    cmacHasPending = false;
    cmacOpen = true;
  }

  // Each complete block is held back until the next one shows it is not the
  // message's last.
  const std::size_t whole = chunk.size() / 16 * 16;
  // For example, a 48-byte chunk with a block pending: the pending block is chained, the first two
  // new blocks are chained, and the third is kept pending.
  if (whole > 0) {
    if (cmacHasPending) cmacStep(aes, cmacRunning, cmacPending);
    aes.chain(cmacRunning, chunk.data(), whole / 16 - 1);
    std::memcpy(cmacPending, chunk.data() + whole - 16, 16);
    cmacHasPending = true;
  }
  if (!last) return;

  std::uint8_t lastBlock[16];
  const std::size_t rest = chunk.size() - whole;
  // If the last chunk ends on a block boundary, the held-back block is the message's last and
  // takes K1. Otherwise, with a partial tail or an empty message with nothing pending, any pending
  // block is chained first and the tail is padded with K2.
  if (rest == 0 && cmacHasPending) {
    cmacLastBlock(cmacPending, 16, cmacK1, cmacK2, lastBlock);
  } else {
    if (cmacHasPending) cmacStep(aes, cmacRunning, cmacPending);
    cmacLastBlock(chunk.data() + whole, rest, cmacK1, cmacK2, lastBlock);
  }
  cmacStep(aes, cmacRunning, lastBlock);
  std::memcpy(tag.data(), cmacRunning, 16);

  // All CMAC state is wiped and closed, so the next call must pass first.
  secureWipe(lastBlock, sizeof lastBlock);
  secureWipe(cmacK1, sizeof cmacK1);
  secureWipe(cmacK2, sizeof cmacK2);
  secureWipe(cmacRunning, sizeof cmacRunning);
  secureWipe(cmacPending, sizeof cmacPending);
  cmacHasPending = false;
  cmacOpen = false;
}

}  // namespace zeffra
