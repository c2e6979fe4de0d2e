// Helpers shared by the crypto tests: hex texts and OpenSSL as an independent
// reference implementation.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <gtest/gtest.h>

#include "crypto/aes_ni.h"

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zeffra::test {

using Bytes = std::vector<std::uint8_t>;

// Reads pairs of hex digits in either case into bytes and skips every other character, so "0a 1F"
// gives {0x0a, 0x1f}; a lone final digit is dropped and empty text gives no bytes.
inline Bytes fromHex(std::string_view hex) {
  Bytes out;
  int high = -1;
  for (char ch : hex) {
    int v;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else continue;  // spaces group the digits
    // high holds the first digit of a pair, or -1 while no digit is pending.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Lowercase, two digits per byte with the high nibble first, so {0x0a, 0xff} becomes "0aff"; empty
// data gives an empty string.
inline std::string toHex(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : data) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Draws from the caller's generator, so a fixed seed repeats the same bytes and each call moves
// the shared generator on for later draws.
inline Bytes randomBytes(std::mt19937& rng, std::size_t n) {
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng));
  return out;
}

// Runs check once on the table code and, where the processor has AES-NI,
// once more on the instructions; failures name the path.
template <class F>
void forEachPath(F&& check) {
  // Holds the value that setAllowed(false) hands back and restores it in its destructor, so the
  // switch comes back on every exit, even if check throws.
  struct Restore {
    bool previous;
    ~Restore() { aesni::setAllowed(previous); }
  } restore{aesni::setAllowed(false)};
  {
    // The braces end this trace before the AES-NI one starts, so a failure names only the path
    // that ran.
    SCOPED_TRACE("table path");
    check();
  }
  // Without AES-NI only the table path runs, and the switch stays off until Restore puts it back.
  if (aesni::supported()) {
    aesni::setAllowed(true);
    SCOPED_TRACE("AES-NI path");
    check();
  }
}

enum class SslMode { Ecb, Cbc, Cfb128 };

// Picks the OpenSSL cipher for a key of 16, 24 or 32 bytes; any other length throws
// std::invalid_argument.
inline const EVP_CIPHER* sslCipher(std::size_t keyLength, SslMode mode) {
  switch (keyLength) {
    case 16: return mode == SslMode::Ecb ? EVP_aes_128_ecb() : mode == SslMode::Cbc ? EVP_aes_128_cbc() : EVP_aes_128_cfb128();
    case 24: return mode == SslMode::Ecb ? EVP_aes_192_ecb() : mode == SslMode::Cbc ? EVP_aes_192_cbc() : EVP_aes_192_cfb128();
    case 32: return mode == SslMode::Ecb ? EVP_aes_256_ecb() : mode == SslMode::Cbc ? EVP_aes_256_cbc() : EVP_aes_256_cfb128();
  }
  throw std::invalid_argument("key length");
}

// AES through OpenSSL EVP without padding. iv is ignored for ECB.
inline Bytes sslAes(std::span<const std::uint8_t> key, SslMode mode, std::span<const std::uint8_t> iv,
                    std::span<const std::uint8_t> data, bool encrypt) {
  // The context is freed on every exit, including the throws below.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  // With padding off, ECB and CBC data must be a whole number of 16-byte blocks or the final call
  // fails and this throws; CFB128 takes any length.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), sslCipher(key.size(), mode), nullptr, key.data(),
                        mode == SslMode::Ecb ? nullptr : iv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    throw std::runtime_error("OpenSSL cipher set-up failed");
  }
  // Room beyond the data size for whatever Update and Final write; the resize below trims out to
  // the bytes actually written.
  Bytes out(data.size() + 32);
  int len = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
    throw std::runtime_error("OpenSSL cipher failed");
  }
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

// AES-128-CMAC through OpenSSL's EVP_MAC.
inline Bytes sslCmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  // Fetched from the default library context; if no CMAC implementation is available this throws.
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr),
                                                        &EVP_MAC_free);
  if (!mac) throw std::runtime_error("OpenSSL has no CMAC");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                &EVP_MAC_CTX_free);
  // Kept in a writable array because the parameter constructor takes a non-const char pointer; the
  // length 0 lets OpenSSL measure the string itself.
  char cipher[] = "AES-128-CBC";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
      OSSL_PARAM_construct_end(),
  };
  Bytes tag(16);
  std::size_t tagLength = 0;
  // A missing context, any failing step or a tag that is not exactly 16 bytes throws.
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), tag.data(), &tagLength, tag.size()) != 1 || tagLength != 16) {
    throw std::runtime_error("OpenSSL CMAC failed");
  }
  return tag;
}

}  // namespace zeffra::test
