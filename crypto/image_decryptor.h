// AES-128 decryptor (the processor's AES instructions where it has them,
// tables otherwise) for the firmware images carried in the
// package, which are stored enciphered block by block (ECB). Used once at
// start-up; the key is built by the caller and never kept here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zeffra {

class ImageDecryptor {
 public:
  ImageDecryptor();  // generates the tables
  ~ImageDecryptor();
  ImageDecryptor(const ImageDecryptor&) = delete;
  ImageDecryptor& operator=(const ImageDecryptor&) = delete;

  // Fills the S-boxes, the inverse round tables and the round constants from
  // GF(2^8) arithmetic (powers and logarithms of the generator 3, polynomial
  // 11Bh, affine constant 63h). The constructor already calls it.
  void GenerateTables();

  // Decrypts ceil(n / 16) consecutive 16-byte blocks at the start of buffer in
  // place, each on its own. Bytes from ceil(n / 16) * 16 on are not touched.
  // A buffer shorter than ceil(n / 16) * 16 bytes throws std::length_error
  // before anything is changed. The key schedule is wiped before returning.
  void DecryptInPlace(std::span<std::uint8_t> buffer, std::span<const std::uint8_t, 16> key,
                      std::size_t n);

 private:
  void expandDecryptionKey(std::span<const std::uint8_t, 16> key);
  void decryptBlock(std::uint8_t* block) const;

  std::uint8_t forwardSbox[256] = {};
  std::uint8_t inverseSbox[256] = {};
  std::uint32_t inverseTables[4][256] = {};
  std::uint32_t roundConstants[10] = {};
  int rounds = 10;
  std::uint32_t decryptionKeys[44] = {};
};

}  // namespace zeffra
