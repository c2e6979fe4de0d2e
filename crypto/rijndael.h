// Rijndael block cipher (AES for 16-byte blocks) with key and block sizes of
// 16, 24 and 32 bytes, ECB/CBC/CFB chaining, and AES-CMAC.
//
// The drive engine owns one CRijndael: it encrypts the firmware bank and the
// flash profile that a drive asks for in encrypted form, computes their CMAC
// tags, and decrypts read-back data during verification.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "crypto/aes_ni.h"

namespace zeffra {

// Raised by CRijndael for its five refusals. what() is one of:
//   "Empty key", "Incorrect key length", "Incorrect block length",
//   "Object not Initialized", "Data not multiple of Block Size".
class CipherError : public std::runtime_error {
 public:
  explicit CipherError(const std::string& message) : std::runtime_error(message) {}
};

// Chaining modes; the numbers are those used in the package and protocol code.
enum class CipherMode : int {
  Ecb = 0,
  Cbc = 1,
  Cfb = 2,  // full-block feedback
};

class CRijndael {
 public:
  static constexpr int kMaxBlockSize = 32;  // bytes
  static constexpr int kMaxKeyLength = 32;  // bytes
  static constexpr int kMaxRounds = 14;
  static constexpr std::size_t kCmacSize = 16;

  CRijndael() = default;
  CRijndael(const CRijndael&) = default;
  CRijndael& operator=(const CRijndael&) = default;
  virtual ~CRijndael();

  // Keys the object. key.size() is the key length (16, 24 or 32 bytes);
  // blockSize is 16, 24 or 32. chain is the initial chaining value: its first
  // blockSize bytes are used; an empty span means an all-zero chaining value.
  // Checks, in order: empty key -> "Empty key"; key length -> "Incorrect key
  // length"; block size -> "Incorrect block length". A failing call leaves the
  // object as it was. Calling it again re-keys and restarts the chain.
  // A non-empty chain shorter than blockSize is a caller fault
  // (std::invalid_argument).
  void SetKey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> chain,
              int blockSize = 16);

  // Restarts the chain at the initial chaining value given to SetKey.
  void ResetChain();

  // One block of blockSize() bytes. in and out may be the same buffer.
  void EncryptOneBlock(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  void DecryptOneBlock(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

  // in.size() bytes, a non-zero multiple of blockSize(), else "Data not
  // multiple of Block Size". out must hold at least in.size() bytes and may be
  // the same buffer as in. The chaining value carries over to the next call.
  void EncryptData(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                   CipherMode mode = CipherMode::Ecb);
  void DecryptData(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                   CipherMode mode = CipherMode::Ecb);

  // buffer[0..blockSize) ^= other[0..blockSize).
  void XorBlock(std::span<std::uint8_t> buffer, std::span<const std::uint8_t> other) const;

  // AES-CMAC (RFC 4493) of message under the AES-128 key. Independent of the
  // key given to SetKey and of any CmacUpdate sequence in progress.
  void Cmac(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t> message,
            std::span<std::uint8_t, 16> tag);

  // The same tag over a message that arrives in chunks. first starts a new
  // message (derives the subkeys, clears the running value); last finishes it
  // and writes the tag (tag is not touched otherwise). A single-chunk message
  // passes both flags. Every chunk but the last must be a whole number of
  // 16-byte blocks ("Data not multiple of Block Size"); the last one may have
  // any length, including 0. A call without first while no message is open
  // gives "Object not Initialized".
  void CmacUpdate(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t> chunk,
                  std::span<std::uint8_t, 16> tag, bool first, bool last);

  bool isInitialised() const { return initialised; }
  int keyLength() const { return keyBytes; }
  int blockSize() const { return blockBytes; }
  int rounds() const { return roundCount; }

 private:
  void requireKey() const;
  // 16-byte blocks go through the processor's AES instructions when it has
  // them; the table code does the rest.
  bool useHardware() const;
  aesni::Schedule hardwareKeys(bool decryption) const;
  // The table code's 16-byte blocks, the chain kept in registers.
  void encryptData16(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, CipherMode mode);
  void decryptData16(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, CipherMode mode);
  void encryptBlock(const std::uint8_t* in, std::uint8_t* out) const;
  void decryptBlock(const std::uint8_t* in, std::uint8_t* out) const;

  bool initialised = false;
  std::uint32_t encryptionKeys[kMaxRounds + 1][8] = {};
  std::uint32_t decryptionKeys[kMaxRounds + 1][8] = {};
  int keyBytes = 0;
  int blockBytes = 0;
  int roundCount = 0;
  std::uint8_t initialChain[kMaxBlockSize] = {};
  std::uint8_t currentChain[kMaxBlockSize] = {};

  // CMAC state of the message that CmacUpdate is working through. The last
  // complete block seen is held back in cmacPending until it is known whether
  // it ends the message.
  std::uint8_t cmacK1[16] = {};
  std::uint8_t cmacK2[16] = {};
  std::uint8_t cmacRunning[16] = {};
  std::uint8_t cmacPending[16] = {};
  bool cmacOpen = false;
  bool cmacHasPending = false;
};

}  // namespace zeffra
