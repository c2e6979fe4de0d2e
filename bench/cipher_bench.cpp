// The cipher against OpenSSL's AES-128 on the same machine in the same run:
// the start-up deciphering of an image (ECB decryption), CBC encryption of
// a firmware bank and its CMAC tag.
//
//   cipher_bench                 the AES-NI paths (ours and OpenSSL's)
//   cipher_bench --path=table    the table paths: ours with the instructions
//                                switched off; OpenSSL's only when the
//                                process was started with OPENSSL_ia32cap
//                                masking AES-NI (OpenSSL reads it once, as
//                                the library loads), which `make bench` does
//
// OpenSSL is linked into this benchmark only, never into the updater.
#include "bench/yardstick.h"
#include "crypto/aes_ni.h"
#include "crypto/image_decryptor.h"
#include "crypto/rijndael.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace zeffra;

// Fills the buffer from a fixed-seed linear congruential generator, so every run and both sides of
// each pair work on the same bytes; the high bits of the state are taken for each byte.
std::vector<std::uint8_t> pseudoRandom(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return bytes;
}

const std::array<std::uint8_t, 16> kKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                           0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const std::array<std::uint8_t, 16> kChain = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// 4 << 20 is 4194304 bytes and 1 << 20 is 1048576; both are whole multiples of the 16-byte block,
// which the padding-free OpenSSL calls below need.
constexpr std::int64_t kImage = 4 << 20;  // one enciphered slot
constexpr std::int64_t kBank = 1 << 20;   // a firmware bank

// Throughput is iterations times the size argument: 100 iterations over a 4 MiB image report
// 419430400 bytes.
void bytesDone(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Runs the cipher in place with padding off; because each buffer is a whole number of blocks, one
// update covers all of it and no final call is made. A fresh context per call starts CBC again
// from kChain each time, as SetKey does on our side.
void sslCipher(const EVP_CIPHER* cipher, bool encrypt, std::vector<std::uint8_t>& data) {
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int length = 0;
  // ECB takes no chaining value, so kChain only matters for the CBC pair.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, kKey.data(), kChain.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), data.data(), &length, data.data(), static_cast<int>(data.size())) != 1) {
    throw std::runtime_error("OpenSSL cipher failed");
  }
}

// --- Deciphering an image at start-up: ECB decryption in place.

void ZeffraDecryptImage(benchmark::State& state) {
  auto bytes = pseudoRandom(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The decryptor is built inside the loop so its set-up cost is counted, as it is once per slot
    // at start-up.
    ImageDecryptor decryptor;  // as at start-up: one per slot
    decryptor.DecryptInPlace(bytes, kKey, bytes.size());
    benchmark::DoNotOptimize(bytes.data());
  }
  bytesDone(state);
}

void SslDecryptImage(benchmark::State& state) {
  auto bytes = pseudoRandom(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    sslCipher(EVP_aes_128_ecb(), false, bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
  bytesDone(state);
}

// --- Enciphering a firmware bank: CBC encryption.

void ZeffraCbcEncrypt(benchmark::State& state) {
  auto bytes = pseudoRandom(static_cast<std::size_t>(state.range(0)));
  CRijndael cipher;
  for (auto _ : state) {
    // The key and chain are set again each iteration so every pass starts from the same chaining
    // value, matching the fresh OpenSSL context on the other side.
    cipher.SetKey(kKey, kChain, 16);
    cipher.EncryptData(bytes, bytes, CipherMode::Cbc);
    benchmark::DoNotOptimize(bytes.data());
  }
  bytesDone(state);
}

void SslCbcEncrypt(benchmark::State& state) {
  auto bytes = pseudoRandom(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    sslCipher(EVP_aes_128_cbc(), true, bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
  bytesDone(state);
}

// --- The bank's AES-CMAC tag.

void ZeffraCmac(benchmark::State& state) {
  const auto bytes = pseudoRandom(static_cast<std::size_t>(state.range(0)));
  CRijndael cipher;
  std::array<std::uint8_t, 16> tag{};
  for (auto _ : state) {
    cipher.Cmac(kKey, bytes, tag);
    benchmark::DoNotOptimize(tag.data());
  }
  bytesDone(state);
}

void SslCmac(benchmark::State& state) {
  const auto bytes = pseudoRandom(static_cast<std::size_t>(state.range(0)));
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr), &EVP_MAC_free);
  // A writable array because the parameter constructor takes a non-const pointer; the length 0
  // lets OpenSSL measure the string itself.
  char cipherName[] = "AES-128-CBC";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipherName, 0),
                               OSSL_PARAM_construct_end()};
  std::array<std::uint8_t, 16> tag{};
  for (auto _ : state) {
    // The context is made inside the loop, so its creation is part of each measured pass.
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free);
    std::size_t length = 0;
    if (!ctx || EVP_MAC_init(ctx.get(), kKey.data(), kKey.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_MAC_final(ctx.get(), tag.data(), &length, tag.size()) != 1) {
      // After the error is recorded the loop is left at once; the byte count below is still set
      // from the iterations done.
      state.SkipWithError("OpenSSL CMAC failed");
      break;
    }
    benchmark::DoNotOptimize(tag.data());
  }
  bytesDone(state);
}

// Registers both sides under names that differ only in their prefix, so the comparison at the end
// is keyed by `what`. Each runs at least 0.3 s per repetition, five times, and only the aggregates
// are shown.
void registerPair(const std::string& what, void (*ours)(benchmark::State&), void (*yardstick)(benchmark::State&),
                  std::int64_t size) {
  for (auto [prefix, function] : {std::pair{"Zeffra/", ours}, std::pair{"Yardstick/", yardstick}}) {
    benchmark::RegisterBenchmark((prefix + what).c_str(), function)
        ->Arg(size)
        ->MinTime(0.3)
        ->Repetitions(5)
        ->DisplayAggregatesOnly(true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool tablePath = false;
  std::vector<char*> rest;
  // Starts at index 0 so the program name stays first in the list handed to the benchmark library;
  // only the path switches are taken out.
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--path=table") == 0) {
      tablePath = true;
    } else if (std::strcmp(argv[i], "--path=hardware") == 0) {
      tablePath = false;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());

  const char* mask = std::getenv("OPENSSL_ia32cap");
  std::string path;
  if (tablePath) {
    // Turns off our AES-NI path; OpenSSL's can only be masked from the environment, so a missing
    // mask is reported but the run goes on.
    aesni::setAllowed(false);
    path = "table path: Zeffra's tables, OpenSSL with OPENSSL_ia32cap=" + std::string(mask ? mask : "(not set!)");
    if (!mask) std::fprintf(stderr, "cipher_bench: OPENSSL_ia32cap is not set, OpenSSL still uses AES-NI\n");
  } else {
    // Ends with 0 rather than an error so a processor without the instructions does not fail the
    // run.
    if (!aesni::supported()) {
      std::printf("cipher_bench: this processor has no AES-NI; only the table path can be measured\n");
      return 0;
    }
    path = "AES-NI path: Zeffra's and OpenSSL's AES instructions";
  }
  benchmark::AddCustomContext("cipher", path);
  benchmark::AddCustomContext("OpenSSL", OpenSSL_version(OPENSSL_VERSION));

  registerPair("DecryptInPlace (4 MiB image, ECB)", ZeffraDecryptImage, SslDecryptImage, kImage);
  registerPair("CBC encryption (1 MiB bank)", ZeffraCbcEncrypt, SslCbcEncrypt, kBank);
  registerPair("CMAC (1 MiB bank)", ZeffraCmac, SslCmac, kBank);

  zeffra::bench::PairingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The table path asks for at least parity with OpenSSL; the AES-NI path accepts a ratio down to
  // 0.80.
  const std::string target = tablePath ? ">= 1.00x" : ">= 0.80x";
  std::printf("\n[%s]", path.c_str());
  // The keys must match the names given to registerPair exactly, without the prefix.
  reporter.printComparison({{"DecryptInPlace (4 MiB image, ECB)", target},
                            {"CBC encryption (1 MiB bank)", target},
                            {"CMAC (1 MiB bank)", target}});
  benchmark::Shutdown();
  return 0;
}
