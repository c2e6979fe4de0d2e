// The round function of AES (16-byte blocks) on lookup tables, written out
// for speed: the state stays in four 32-bit words from the first round key
// to the last, two rounds per loop turn. Shared by CRijndael and
// ImageDecryptor, each with its own tables:
//   t:    four round tables of 256 words each, one after the other (the
//         forward tables for encryption, the inverse ones for decryption),
//         columns big-endian as in FIPS-197
//   sbox: the S-box of the last round (forward or inverse)
//   rk:   round key r starts at rk + r * stride; for decryption the
//         equivalent inverse cipher's schedule
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zeffra::tables {

[[gnu::always_inline]] inline std::uint32_t loadBig(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

[[gnu::always_inline]] inline void storeBig(std::uint8_t* p, std::uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

struct State {
  std::uint32_t w0, w1, w2, w3;
};

[[gnu::always_inline]] inline State load(const std::uint8_t* p) { return {loadBig(p), loadBig(p + 4), loadBig(p + 8), loadBig(p + 12)}; }

[[gnu::always_inline]] inline void store(std::uint8_t* p, const State& s) {
  storeBig(p, s.w0);
  storeBig(p + 4, s.w1);
  storeBig(p + 8, s.w2);
  storeBig(p + 12, s.w3);
}

[[gnu::always_inline]] inline State operator^(const State& a, const State& b) {
  return {a.w0 ^ b.w0, a.w1 ^ b.w1, a.w2 ^ b.w2, a.w3 ^ b.w3};
}

// Bytes as 64-bit indexes, so that the table offsets fold into the address.
#define ZEFFRA_B0(x) static_cast<std::size_t>((x) >> 24)
#define ZEFFRA_B1(x) static_cast<std::size_t>(((x) >> 16) & 0xff)
#define ZEFFRA_B2(x) static_cast<std::size_t>(((x) >> 8) & 0xff)
#define ZEFFRA_B3(x) static_cast<std::size_t>((x) & 0xff)

// One inner round; ShiftRows reads the next columns (encryption) or the
// previous ones (decryption). The XORs pair up so that a column waits for
// two of them after its last lookup, not four (CBC and CMAC are chains).
#define ZEFFRA_ENC_COLUMN(t, a, b, c, d, k) \
  (((t[ZEFFRA_B0(a)] ^ (k)) ^ (t + 256)[ZEFFRA_B1(b)]) ^ ((t + 512)[ZEFFRA_B2(c)] ^ (t + 768)[ZEFFRA_B3(d)]))

[[gnu::always_inline]] inline State encryptRound(const std::uint32_t* t, const State& s, const std::uint32_t* k) {
  return {ZEFFRA_ENC_COLUMN(t, s.w0, s.w1, s.w2, s.w3, k[0]), ZEFFRA_ENC_COLUMN(t, s.w1, s.w2, s.w3, s.w0, k[1]),
          ZEFFRA_ENC_COLUMN(t, s.w2, s.w3, s.w0, s.w1, k[2]), ZEFFRA_ENC_COLUMN(t, s.w3, s.w0, s.w1, s.w2, k[3])};
}

[[gnu::always_inline]] inline State decryptRound(const std::uint32_t* t, const State& s, const std::uint32_t* k) {
  return {ZEFFRA_ENC_COLUMN(t, s.w0, s.w3, s.w2, s.w1, k[0]), ZEFFRA_ENC_COLUMN(t, s.w1, s.w0, s.w3, s.w2, k[1]),
          ZEFFRA_ENC_COLUMN(t, s.w2, s.w1, s.w0, s.w3, k[2]), ZEFFRA_ENC_COLUMN(t, s.w3, s.w2, s.w1, s.w0, k[3])};
}

#define ZEFFRA_LAST_COLUMN(s, a, b, c, d, k)                                                              \
  (((std::uint32_t{s[ZEFFRA_B0(a)]} << 24) | (std::uint32_t{s[ZEFFRA_B1(b)]} << 16) |                     \
    (std::uint32_t{s[ZEFFRA_B2(c)]} << 8) | std::uint32_t{s[ZEFFRA_B3(d)]}) ^                            \
   (k))

[[gnu::always_inline]] inline State encryptLast(const std::uint8_t* sbox, const State& s, const std::uint32_t* k) {
  return {ZEFFRA_LAST_COLUMN(sbox, s.w0, s.w1, s.w2, s.w3, k[0]),
          ZEFFRA_LAST_COLUMN(sbox, s.w1, s.w2, s.w3, s.w0, k[1]),
          ZEFFRA_LAST_COLUMN(sbox, s.w2, s.w3, s.w0, s.w1, k[2]),
          ZEFFRA_LAST_COLUMN(sbox, s.w3, s.w0, s.w1, s.w2, k[3])};
}

[[gnu::always_inline]] inline State decryptLast(const std::uint8_t* sbox, const State& s, const std::uint32_t* k) {
  return {ZEFFRA_LAST_COLUMN(sbox, s.w0, s.w3, s.w2, s.w1, k[0]),
          ZEFFRA_LAST_COLUMN(sbox, s.w1, s.w0, s.w3, s.w2, k[1]),
          ZEFFRA_LAST_COLUMN(sbox, s.w2, s.w1, s.w0, s.w3, k[2]),
          ZEFFRA_LAST_COLUMN(sbox, s.w3, s.w2, s.w1, s.w0, k[3])};
}

#undef ZEFFRA_LAST_COLUMN
#undef ZEFFRA_ENC_COLUMN
#undef ZEFFRA_B0
#undef ZEFFRA_B1
#undef ZEFFRA_B2
#undef ZEFFRA_B3

[[gnu::always_inline]] inline State roundKey(const std::uint32_t* rk, int stride, int r) {
  const std::uint32_t* k = rk + r * stride;
  return {k[0], k[1], k[2], k[3]};
}

// The rounds written out for each round count.
template <int Rounds>
[[gnu::always_inline]] inline State encryptRounds(const std::uint32_t* t, const std::uint8_t* sbox,
                                                  const std::uint32_t* rk, int stride, State s) {
  s = s ^ roundKey(rk, stride, 0);
#pragma GCC unroll 14
  for (int r = 1; r < Rounds; ++r) s = encryptRound(t, s, rk + r * stride);
  return encryptLast(sbox, s, rk + Rounds * stride);
}

template <int Rounds>
[[gnu::always_inline]] inline State decryptRounds(const std::uint32_t* t, const std::uint8_t* sbox,
                                                  const std::uint32_t* rk, int stride, State s) {
  s = s ^ roundKey(rk, stride, 0);
#pragma GCC unroll 14
  for (int r = 1; r < Rounds; ++r) s = decryptRound(t, s, rk + r * stride);
  return decryptLast(sbox, s, rk + Rounds * stride);
}

// Two independent blocks side by side (ECB).
template <int Rounds>
[[gnu::always_inline]] inline void decryptRounds2(const std::uint32_t* t, const std::uint8_t* sbox,
                                                  const std::uint32_t* rk, int stride, State& a, State& b) {
  const State k0 = roundKey(rk, stride, 0);
  a = a ^ k0;
  b = b ^ k0;
#pragma GCC unroll 14
  for (int r = 1; r < Rounds; ++r) {
    a = decryptRound(t, a, rk + r * stride);
    b = decryptRound(t, b, rk + r * stride);
  }
  a = decryptLast(sbox, a, rk + Rounds * stride);
  b = decryptLast(sbox, b, rk + Rounds * stride);
}

// rounds is 10, 12 or 14.
[[gnu::always_inline]] inline State encrypt(const std::uint32_t* t, const std::uint8_t* sbox,
                                            const std::uint32_t* rk, int stride, int rounds, const State& s) {
  switch (rounds) {
    case 10: return encryptRounds<10>(t, sbox, rk, stride, s);
    case 12: return encryptRounds<12>(t, sbox, rk, stride, s);
    default: return encryptRounds<14>(t, sbox, rk, stride, s);
  }
}

[[gnu::always_inline]] inline State decrypt(const std::uint32_t* t, const std::uint8_t* sbox,
                                            const std::uint32_t* rk, int stride, int rounds, const State& s) {
  switch (rounds) {
    case 10: return decryptRounds<10>(t, sbox, rk, stride, s);
    case 12: return decryptRounds<12>(t, sbox, rk, stride, s);
    default: return decryptRounds<14>(t, sbox, rk, stride, s);
  }
}

}  // namespace zeffra::tables
