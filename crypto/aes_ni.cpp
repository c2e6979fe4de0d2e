/*
 * Runs AES on 16-byte blocks with the processor's AES instructions, in ECB, CBC and CFB and as a
 * CBC-MAC chain, starting from key schedules stored elsewhere as big-endian words. Each entry
 * point first copies the schedule into a RoundKeys, which byte-swaps every word into a register
 * value and wipes the copies when the call returns. Modes whose blocks do not depend on each other
 * (ECB both ways, CBC and CFB decryption) push eight blocks through each round together and then
 * finish the rest one at a time. CBC and CFB encryption and the MAC chain go one block at a time,
 * because each input needs the previous output. The processor is asked only once, and setAllowed
 * can switch this path off at run time.
 */
#include "crypto/aes_ni.h"

#include <atomic>

#include "crypto/secure_wipe.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ZEFFRA_AESNI_X86 1
#endif

namespace zeffra::aesni {
namespace {

// Reads CPUID leaf 1 and requires both the AES and the SSE4.1 bits in ECX. A zero return from
// __get_cpuid means leaf 1 is not available, which counts as no support. SSE4.1 is checked because
// the functions below are compiled for it; it also implies the SSSE3 byte shuffle used on the
// keys.
bool askProcessor() {
#ifdef ZEFFRA_AESNI_X86
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool aes = (ecx & bit_AES) != 0;
  const bool sse41 = (ecx & bit_SSE4_1) != 0;
  return aes && sse41;
#else
  return false;
#endif
}

// A process-wide switch, on by default. Relaxed ordering is enough because the flag guards no
// other data. A call that has already checked enabled() finishes on the path it chose.
std::atomic<bool> allowedFlag{true};

}  // namespace

// The function-local static runs askProcessor once, on the first call, and C++ makes that
// initialisation thread-safe. Later calls only read the stored answer.
bool supported() {
  static const bool answer = askProcessor();
  return answer;
}

bool enabled() { return supported() && allowedFlag.load(std::memory_order_relaxed); }

// Returns the previous value so the caller can restore it, as the test fixture's TearDown does.
bool setAllowed(bool allowed) { return allowedFlag.exchange(allowed, std::memory_order_relaxed); }

#ifdef ZEFFRA_AESNI_X86

// Everything below runs only after supported() said yes; the target
// attribute lets the compiler use the instructions in these functions alone,
// so the rest of the program still runs on any x86 processor.
#define ZEFFRA_AES_TARGET __attribute__((target("aes,sse4.1")))

namespace {

// AES-256 has 14 rounds and so 15 round keys, the most any schedule here holds. A Schedule with
// more than 14 rounds would index past k.
constexpr int kMaxRoundKeys = 15;
// Blocks in flight at once where blocks do not depend on each other: enough
// to cover the latency of an AES round on current processors.
constexpr std::size_t kLanes = 8;

// Key wiping and the block helpers share one stack frame per call.
class RoundKeys {
 public:
  // Copies round keys 0..rounds, reading four words from words + r * stride. Both layouts
  // therefore work: stride 8 (CRijndael, whose rows leave room for 32-byte blocks) and stride 4
  // (ImageDecryptor). Only the first four words of each round key are read.
  ZEFFRA_AES_TARGET explicit RoundKeys(const Schedule& s) : rounds(s.rounds) {
    // Each 32-bit word holds its bytes big-endian; the instructions want the
    // bytes in memory order.
    const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    for (int r = 0; r <= rounds; ++r) {
      const auto* p = reinterpret_cast<const __m128i*>(s.words + r * s.stride);
      k[r] = _mm_shuffle_epi8(_mm_loadu_si128(p), swap);
    }
  }
  // Wipes the register copies of the keys when the calling block function returns.
  ~RoundKeys() { secureWipe(k, sizeof k); }
  RoundKeys(const RoundKeys&) = delete;
  RoundKeys& operator=(const RoundKeys&) = delete;

  __m128i k[kMaxRoundKeys];
  int rounds;
};

ZEFFRA_AES_TARGET inline __m128i load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

ZEFFRA_AES_TARGET inline void store(std::uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Whitening with key 0, then rounds - 1 full rounds, then the last round without MixColumns. With
// rounds = 10, keys 1..9 are used in the loop and key 10 comes last.
ZEFFRA_AES_TARGET inline __m128i encrypt1(const RoundKeys& keys, __m128i s) {
  s = _mm_xor_si128(s, keys.k[0]);
  for (int r = 1; r < keys.rounds; ++r) s = _mm_aesenc_si128(s, keys.k[r]);
  return _mm_aesenclast_si128(s, keys.k[keys.rounds]);
}

// Uses the key at index r exactly as given. The caller must therefore pass the equivalent inverse
// schedule (reversed, with the inner keys through InvMixColumns), not the encryption one.
ZEFFRA_AES_TARGET inline __m128i decrypt1(const RoundKeys& keys, __m128i s) {
  s = _mm_xor_si128(s, keys.k[0]);
  for (int r = 1; r < keys.rounds; ++r) s = _mm_aesdec_si128(s, keys.k[r]);
  return _mm_aesdeclast_si128(s, keys.k[keys.rounds]);
}

// Round-major order: all eight lanes get round r before any lane gets round r + 1. This keeps
// eight independent AESENC instructions in flight, and each round key is read once per round
// instead of once per block.
ZEFFRA_AES_TARGET inline void encryptLanes(const RoundKeys& keys, __m128i* s) {
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kLanes; ++i) s[i] = _mm_xor_si128(s[i], keys.k[0]);
  for (int r = 1; r < keys.rounds; ++r) {
    const __m128i k = keys.k[r];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kLanes; ++i) s[i] = _mm_aesenc_si128(s[i], k);
  }
  const __m128i last = keys.k[keys.rounds];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kLanes; ++i) s[i] = _mm_aesenclast_si128(s[i], last);
}

ZEFFRA_AES_TARGET inline void decryptLanes(const RoundKeys& keys, __m128i* s) {
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kLanes; ++i) s[i] = _mm_xor_si128(s[i], keys.k[0]);
  for (int r = 1; r < keys.rounds; ++r) {
    const __m128i k = keys.k[r];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kLanes; ++i) s[i] = _mm_aesdec_si128(s[i], k);
  }
  const __m128i last = keys.k[keys.rounds];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kLanes; ++i) s[i] = _mm_aesdeclast_si128(s[i], last);
}

}  // namespace

// Works in groups of eight while at least eight blocks remain, then single blocks. For example, 20
// blocks go as two groups covering blocks 0..15 and four singles for 16..19. Each group is fully
// loaded before it is stored, so in == out works.
ZEFFRA_AES_TARGET void encryptEcb(const Schedule& schedule, const std::uint8_t* in, std::uint8_t* out,
                                  std::size_t blocks) {
  const RoundKeys keys(schedule);
  std::size_t b = 0;
  for (; b + kLanes <= blocks; b += kLanes) {
    __m128i s[kLanes];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kLanes; ++i) s[i] = load(in + 16 * (b + i));
    encryptLanes(keys, s);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kLanes; ++i) store(out + 16 * (b + i), s[i]);
  }
  for (; b < blocks; ++b) store(out + 16 * b, encrypt1(keys, load(in + 16 * b)));
}

ZEFFRA_AES_TARGET void decryptEcb(const Schedule& schedule, const std::uint8_t* in, std::uint8_t* out,
                                  std::size_t blocks) {
  const RoundKeys keys(schedule);
  std::size_t b = 0;
  for (; b + kLanes <= blocks; b += kLanes) {
    __m128i s[kLanes];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kLanes; ++i) s[i] = load(in + 16 * (b + i));
    decryptLanes(keys, s);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kLanes; ++i) store(out + 16 * (b + i), s[i]);
  }
  for (; b < blocks; ++b) store(out + 16 * b, decrypt1(keys, load(in + 16 * b)));
}

// Cannot be batched, because each block's input is the previous ciphertext xor the plaintext. The
// last ciphertext is written back to chain so the next call continues the stream. With blocks ==
// 0, chain is stored back unchanged.
ZEFFRA_AES_TARGET void encryptCbc(const Schedule& schedule, std::uint8_t* chain, const std::uint8_t* in,
                                  std::uint8_t* out, std::size_t blocks) {
  const RoundKeys keys(schedule);
  __m128i v = load(chain);
  for (std::size_t b = 0; b < blocks; ++b) {
    v = encrypt1(keys, _mm_xor_si128(v, load(in + 16 * b)));
    store(out + 16 * b, v);
  }
  store(chain, v);
}

// Batches because plaintext i is D(c[i]) xor c[i-1], where c[-1] is the incoming chain, and every
// c is known up front. Only the final xor needs the neighbouring block. After each group, v
// becomes that group's last ciphertext.
ZEFFRA_AES_TARGET void decryptCbc(const Schedule& schedule, std::uint8_t* chain, const std::uint8_t* in,
                                  std::uint8_t* out, std::size_t blocks) {
  const RoundKeys keys(schedule);
  __m128i v = load(chain);
  std::size_t b = 0;
  for (; b + kLanes <= blocks; b += kLanes) {
    // The ciphertext is read before anything is written: in and out may be
    // one buffer.
    __m128i c[kLanes];
    __m128i s[kLanes];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kLanes; ++i) s[i] = c[i] = load(in + 16 * (b + i));
    decryptLanes(keys, s);
    store(out + 16 * b, _mm_xor_si128(s[0], v));
#pragma GCC unroll 8
    // Takes ciphertext i-1 from the saved copy c. With in == out, that buffer position already
    // holds plaintext by this point.
    for (std::size_t i = 1; i < kLanes; ++i) store(out + 16 * (b + i), _mm_xor_si128(s[i], c[i - 1]));
    v = c[kLanes - 1];
  }
  for (; b < blocks; ++b) {
    const __m128i c = load(in + 16 * b);
    store(out + 16 * b, _mm_xor_si128(decrypt1(keys, c), v));
    v = c;
  }
  store(chain, v);
}

// Encrypts the previous ciphertext (the chain at the start) and xors the result with the
// plaintext. The ciphertext then becomes the next feedback, so blocks are processed strictly in
// order.
ZEFFRA_AES_TARGET void encryptCfb(const Schedule& schedule, std::uint8_t* chain, const std::uint8_t* in,
                                  std::uint8_t* out, std::size_t blocks) {
  const RoundKeys keys(schedule);
  __m128i v = load(chain);
  for (std::size_t b = 0; b < blocks; ++b) {
    v = _mm_xor_si128(encrypt1(keys, v), load(in + 16 * b));
    store(out + 16 * b, v);
  }
  store(chain, v);
}

// Cipher inputs here are all ciphertexts, so eight blocks go at once. Lane 0 encrypts the incoming
// chain and lane i encrypts ciphertext i-1; each output is that keystream xor ciphertext i. It
// runs the encryption direction.
ZEFFRA_AES_TARGET void decryptCfb(const Schedule& schedule, std::uint8_t* chain, const std::uint8_t* in,
                                  std::uint8_t* out, std::size_t blocks) {
  const RoundKeys keys(schedule);
  __m128i v = load(chain);
  std::size_t b = 0;
  for (; b + kLanes <= blocks; b += kLanes) {
    __m128i c[kLanes];
    __m128i s[kLanes];
    s[0] = v;
#pragma GCC unroll 8
    // All eight ciphertexts are loaded into c before anything is stored, so in-place calls still
    // see ciphertext.
    for (std::size_t i = 0; i < kLanes; ++i) c[i] = load(in + 16 * (b + i));
#pragma GCC unroll 8
    for (std::size_t i = 1; i < kLanes; ++i) s[i] = c[i - 1];
    encryptLanes(keys, s);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kLanes; ++i) store(out + 16 * (b + i), _mm_xor_si128(s[i], c[i]));
    v = c[kLanes - 1];
  }
  for (; b < blocks; ++b) {
    const __m128i c = load(in + 16 * b);
    store(out + 16 * b, _mm_xor_si128(encrypt1(keys, v), c));
    v = c;
  }
  store(chain, v);
}

// Leaves the running MAC value in x; with blocks == 0 it only rewrites x. The CMAC subkey step for
// the final block is left to the caller.
ZEFFRA_AES_TARGET void cbcMac(const Schedule& schedule, std::uint8_t* x, const std::uint8_t* data,
                              std::size_t blocks) {
  const RoundKeys keys(schedule);
  __m128i v = load(x);
  for (std::size_t b = 0; b < blocks; ++b) v = encrypt1(keys, _mm_xor_si128(v, load(data + 16 * b)));
  store(x, v);
}

#else  // no x86: supported() is false and nothing here is ever called

// Empty bodies, so the interface still links on other processors; none of them reads or writes its
// buffers.
void encryptEcb(const Schedule&, const std::uint8_t*, std::uint8_t*, std::size_t) {}
void decryptEcb(const Schedule&, const std::uint8_t*, std::uint8_t*, std::size_t) {}
void encryptCbc(const Schedule&, std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t) {}
void decryptCbc(const Schedule&, std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t) {}
void encryptCfb(const Schedule&, std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t) {}
void decryptCfb(const Schedule&, std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t) {}
void cbcMac(const Schedule&, std::uint8_t*, const std::uint8_t*, std::size_t) {}

#endif

}  // namespace zeffra::aesni
