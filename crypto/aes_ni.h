// AES with the processor's AES instructions (AES-NI), for 16-byte blocks and
// keys of 16, 24 or 32 bytes. CRijndael and ImageDecryptor use it when the
// processor has the instructions and keep their table code for everything
// else (processors without them, 24- and 32-byte blocks).
//
// The functions take the key schedules the table code already holds: round
// keys as big-endian 32-bit words, `stride` words from one round key to the
// next. The decryption schedule is the equivalent inverse cipher's (reverse
// round order, InvMixColumns on the inner round keys), which is exactly what
// AESDEC expects.
//
// Only call the block functions while enabled() is true: on a processor
// without AES-NI they would fault.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeffra::aesni {

// The processor has AES-NI and SSE4.1 (asked once, with CPUID).
bool supported();

// supported() and not switched off with setAllowed(false).
bool enabled();

// Switches the instructions off (false) or back on (true) for the whole
// process; returns the previous setting. Tests and benchmarks use it to run
// the table code on a processor that has AES-NI.
bool setAllowed(bool allowed);

struct Schedule {
  const std::uint32_t* words;  // round key r starts at words + r * stride
  int stride;
  int rounds;  // 10, 12 or 14
};

void encryptEcb(const Schedule& keys, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks);
void decryptEcb(const Schedule& inverseKeys, const std::uint8_t* in, std::uint8_t* out,
                std::size_t blocks);

// chain is the 16-byte chaining value, updated to the last ciphertext block.
void encryptCbc(const Schedule& keys, std::uint8_t* chain, const std::uint8_t* in, std::uint8_t* out,
                std::size_t blocks);
void decryptCbc(const Schedule& inverseKeys, std::uint8_t* chain, const std::uint8_t* in,
                std::uint8_t* out, std::size_t blocks);
// Full-block feedback; both directions use the encryption schedule.
void encryptCfb(const Schedule& keys, std::uint8_t* chain, const std::uint8_t* in, std::uint8_t* out,
                std::size_t blocks);
void decryptCfb(const Schedule& keys, std::uint8_t* chain, const std::uint8_t* in, std::uint8_t* out,
                std::size_t blocks);

// The CMAC chain: for each 16-byte block M of data, x = AES(x xor M).
void cbcMac(const Schedule& keys, std::uint8_t* x, const std::uint8_t* data, std::size_t blocks);

}  // namespace zeffra::aesni
