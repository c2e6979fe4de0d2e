// The encrypted bank of the download protocol, and the pure pieces around it.
//
// A drive may ask for one 64 KiB bank of the image, and for its flash
// profile, in encrypted form: AES-128 in CBC mode from the drive's chaining
// value, authenticated by an AES-CMAC tag over the ciphertext that goes out
// with the commit. The key and the chaining value come from the drive's
// vendor page at run time; the updater holds no key.
//
// Key material stays in memory that is wiped when it is no longer needed,
// and nothing here writes it anywhere: no trace, no log, no message.
#pragma once

#include "crypto/rijndael.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zeffra {

inline constexpr std::uint32_t kBankSize = 65536;
inline constexpr std::size_t kFlashTagSize = 16;

// One attempt at sending the encrypted bank. Make a fresh one at the start
// of every attempt: the CBC chain starts again at the drive's chaining value
// and the tag at the bank's first block, so a restarted attempt cannot carry
// state from a failed one. Not copyable or movable, so the state lives in
// one place only.
class FlashCipherAttempt {
 public:
  FlashCipherAttempt(std::span<const std::uint8_t, 16> flashKey, std::span<const std::uint8_t, 16> flashChain);
  ~FlashCipherAttempt();
  FlashCipherAttempt(const FlashCipherAttempt&) = delete;
  FlashCipherAttempt& operator=(const FlashCipherAttempt&) = delete;

  // Encrypts the bank's next block (the blocks go in order from the bank's
  // start) into out, the chain running on from the previous block, and feeds
  // the ciphertext to the tag. The block that completes the 64 KiB closes the
  // tag. in and out may be the same buffer. Refused, with nothing written,
  // when the block is empty or not a whole number of 16-byte cipher blocks,
  // when out is shorter than in, or when it would run past the end of the
  // bank.
  [[nodiscard]] bool encryptBlock(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

  // The bytes of the bank encrypted so far.
  std::uint32_t bytesEncrypted() const { return done_; }
  // True once the bank's last block has been encrypted; tag() is valid from
  // then on and is all zeros before.
  bool tagReady() const { return tagReady_; }
  std::span<const std::uint8_t, kFlashTagSize> tag() const { return tag_; }

 private:
  CRijndael cipher_;
  std::array<std::uint8_t, 16> key_;
  std::array<std::uint8_t, kFlashTagSize> tag_{};
  std::uint32_t done_ = 0;
  bool tagReady_ = false;
};

// The encrypted profile upload: payload padded with zero bytes to a multiple
// of 16, encrypted in CBC mode from flashChain, followed by the CMAC tag of
// the ciphertext. Writes the result to the start of out and returns its size
// (the padded payload plus 16); 0 when out is too small (nothing written).
// out may begin at payload's first byte (encryption in place).
std::size_t encryptProfilePayload(std::span<const std::uint8_t, 16> flashKey,
                                  std::span<const std::uint8_t, 16> flashChain,
                                  std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);

// The size encryptProfilePayload gives for a payload of `size` bytes.
constexpr std::size_t encryptedProfileSize(std::size_t size) { return (size + 15) / 16 * 16 + kFlashTagSize; }

// Which 64 KiB bank goes out encrypted, from vendor page bytes 106, 107 and
// 111: (b106 + b107) mod 8 when b111 is above 8, else (b106 + b107) mod b111.
// A drive that asks for encryption with b111 = 0 names no bank; there is no
// bank to encrypt and tag, so the flash fails rather than send an image the
// drive would refuse to program.
constexpr std::optional<int> encryptedBankOf(std::uint8_t byte106, std::uint8_t byte107, std::uint8_t byte111) {
  const int sum = byte106 + byte107;
  if (byte111 > 8) return sum % 8;
  if (byte111 == 0) return std::nullopt;
  return sum % byte111;
}

// The key material from the vendor page the drive sent (only the bytes it
// transferred): flashChain = bytes 16-31; flashKey = the 16 bytes after the
// n range records of 8 bytes that start at byte 116, n = byte 115. False, with
// nothing written, when the page is too short to hold them.
bool deriveFlashKey(std::span<const std::uint8_t> vendorPage, std::span<std::uint8_t, 16> flashKey,
                    std::span<std::uint8_t, 16> flashChain);

}  // namespace zeffra
