/*
 * Encrypts one 64 KiB bank across several calls, encrypts the profile payload in one call, and
 * takes the key and chaining value from the vendor page. An attempt copies the key for the CMAC,
 * hands key and chain to the cipher once, then counts bytes so the CBC chain and the tag run
 * across blocks.
 */
#include "flash/flash_cipher.h"

#include "crypto/secure_wipe.h"

#include <algorithm>
#include <cstring>

namespace zeffra {

FlashCipherAttempt::FlashCipherAttempt(std::span<const std::uint8_t, 16> flashKey,
                                       std::span<const std::uint8_t, 16> flashChain) {
  // The key is kept because each CmacUpdate call needs it; the destructor wipes this copy.
  std::copy(flashKey.begin(), flashKey.end(), key_.begin());
  cipher_.SetKey(flashKey, flashChain, 16);
}

FlashCipherAttempt::~FlashCipherAttempt() {
  // The cipher wipes its own key schedule and chain.
  secureWipe(key_.data(), key_.size());
  secureWipe(tag_.data(), tag_.size());
}

bool FlashCipherAttempt::encryptBlock(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  const std::size_t n = in.size();
  // Every check comes before any write, so a refused block leaves out, the chain and the count
  // unchanged; comparing with kBankSize - done_ keeps done_ + n from overflowing.
  if (n == 0 || n % 16 != 0 || out.size() < n || n > kBankSize - done_) return false;
  const auto ciphertext = out.first(n);
  cipher_.EncryptData(in, ciphertext, CipherMode::Cbc);
  // For example, 16 blocks of 4096: the first starts the tag at done_ 0, and the sixteenth reaches
  // 65536 and closes it.
  const bool first = done_ == 0;
  done_ += static_cast<std::uint32_t>(n);
  const bool last = done_ == kBankSize;
  cipher_.CmacUpdate(key_, ciphertext, tag_, first, last);
  tagReady_ = last;
  return true;
}

std::size_t encryptProfilePayload(std::span<const std::uint8_t, 16> flashKey,
                                  std::span<const std::uint8_t, 16> flashChain,
                                  std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
  // For example, 1004 bytes pad to 1008, giving 1024 with the tag.
  const std::size_t padded = (payload.size() + 15) / 16 * 16;
  const std::size_t size = padded + kFlashTagSize;
  if (out.size() < size) return 0;
  // memmove because out may overlap payload when encrypting in place.
  if (!payload.empty()) std::memmove(out.data(), payload.data(), payload.size());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(payload.size()), out.begin() + static_cast<std::ptrdiff_t>(padded),
            std::uint8_t{0});
  CRijndael cipher;
  const auto ciphertext = out.first(padded);
  // An empty payload skips encryption and returns just the 16-byte tag.
  if (padded > 0) {
    cipher.SetKey(flashKey, flashChain, 16);
    cipher.EncryptData(ciphertext, ciphertext, CipherMode::Cbc);
  }
  cipher.Cmac(flashKey, ciphertext, out.subspan(padded).first<kFlashTagSize>());
  return size;
}

bool deriveFlashKey(std::span<const std::uint8_t> vendorPage, std::span<std::uint8_t, 16> flashKey,
                    std::span<std::uint8_t, 16> flashChain) {
  constexpr std::size_t kChainAt = 16;
  constexpr std::size_t kRecordCountAt = 115;
  constexpr std::size_t kRecordsAt = 116;
  constexpr std::size_t kRecordSize = 8;
  if (vendorPage.size() <= kRecordCountAt) return false;
  // For example, byte 115 = 2 gives keyAt 132; both bounds are checked before copying, so a
  // failure writes nothing.
  const std::size_t keyAt = kRecordsAt + kRecordSize * vendorPage[kRecordCountAt];
  if (vendorPage.size() < keyAt + 16) return false;
  std::copy_n(vendorPage.begin() + kChainAt, 16, flashChain.begin());
  std::copy_n(vendorPage.begin() + static_cast<std::ptrdiff_t>(keyAt), 16, flashKey.begin());
  return true;
}

}  // namespace zeffra
