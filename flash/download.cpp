// Download mode: the drive is told which flash profile to use, receives the
// image in blocks into its buffer (written and read back, see transfer.cpp),
// and is told to program what it received by a commit. One 64 KiB bank may go
// out encrypted with its CMAC tag on that bank's commit.
//
//   3Bh 05h 01h  offset(3) length(3) control bank   download write, data out
//   3Ch 01h 01h  offset(3) length(3)                download read-back, data in
//
// Control byte 9: 00h image and profile blocks, 7Fh the last profile piece,
// 80h or A0h a commit.
#include "drive/atapi_device.h"

#include "crypto/secure_wipe.h"
#include "drive/cdb.h"
#include "flash/block_split.h"
#include "flash/flash_cipher.h"
#include "flash/flash_trace.h"
#include "flash/profile_store.h"
#include "flash/retry.h"
#include "flash/vendor_page.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zeffra {
namespace {

constexpr std::uint8_t kControlBlock = 0x00;
constexpr std::uint8_t kControlLastProfilePiece = 0x7F;
constexpr std::uint8_t kControlCommit = 0x80;
constexpr std::uint8_t kControlCommitLast = 0xA0;  // option 5: the commit that ends the download
constexpr std::uint8_t kNoBank = 255;
constexpr std::uint32_t kFallbackBlockSize = 512;
constexpr std::uint32_t kBankBlockSize = 4096;
constexpr std::uint32_t kImage128k = 131072;
constexpr std::uint32_t kProfileScratch = 32768;  // cleared ahead of every profile upload
// Bank numbers 0-254 (255 means "no bank"); one image is addressed by 24-bit
// offsets.
constexpr std::size_t kMaxBanks = 255;
constexpr std::size_t kMaxSingleImage = std::size_t{1} << 24;

}  // namespace

// ---------------------------------------------------------------- commands

bool AtapiDevice::DownloadWriteBank(std::uint32_t offset, std::uint32_t length, std::uint8_t control,
                                    std::uint8_t bank) {
  const Cdb cdb = CdbBuilder(0x3B)
                      .byte(1, 0x05)
                      .byte(2, 0x01)
                      .be24(3, offset)
                      .be24(6, length)
                      .byte(9, control)
                      .byte(10, bank == kNoBank ? 0 : bank)
                      .build();
  return tryUpTo(kDownloadCommandTries, [&] { return ExecuteCommand(cdb, TransferDirection::Out, length); });
}

bool AtapiDevice::DownloadWrite(std::uint32_t offset, std::uint32_t length, std::uint8_t control) {
  return DownloadWriteBank(offset, length, control, kNoBank);
}

bool AtapiDevice::DownloadReadBack(std::uint32_t offset, std::uint32_t length) {
  const Cdb cdb = CdbBuilder(0x3C).byte(1, 0x01).byte(2, 0x01).be24(3, offset).be24(6, length).build();
  return tryUpTo(kDownloadCommandTries, [&] { return ExecuteCommand(cdb, TransferDirection::In, length); });
}

// ---------------------------------------------------------------- key material

bool AtapiDevice::DeriveFlashKey() {
  return deriveFlashKey(transferredVendorPage(*this).bytes(), flashKey, flashChain);
}

// ---------------------------------------------------------------- profile

bool AtapiDevice::SendProfile() {
  if (!writeBuffer || !readBuffer) return false;
  std::memset(writeBuffer.get(), 0, kProfileScratch);
  if (!ReadFlashId()) {
    traceFlash(*this, "profile", {{"result", "noFlashId"}});
    return false;
  }
  std::array<std::uint8_t, 4> id;
  std::copy_n(readBuffer.get(), 4, id.begin());
  if (skipProfile) {
    traceFlash(*this, "profile", {{"result", "skipped"}});
    return true;
  }

  // The payload is built apart from writeBuffer: each piece goes out from the
  // start of writeBuffer.
  std::vector<std::uint8_t> payload;
  const char* kind;
  if (zeroProfile) {
    payload.assign(16, 0);  // never encrypted
    kind = "zero";
  } else {
    const auto match = ProfileStore::builtIn().find(id);
    if (!match) {
      // The chip is unknown to this package: the drive is flashed without.
      traceFlash(*this, "profile", {{"result", "unknown"}});
      return false;
    }
    payload.resize(match->length + 7u);
    payload.resize(writeProfilePayload(*match, payload));
    if (payload.empty()) return false;
    kind = "profile";
    if (encryptBank) {
      std::vector<std::uint8_t> sealed(encryptedProfileSize(payload.size()));
      sealed.resize(encryptProfilePayload(flashKey, flashChain, payload, sealed));
      payload = std::move(sealed);
      kind = "encrypted";
    }
  }

  const auto pieces = splitBlocks(static_cast<std::uint32_t>(payload.size()), blockSize, SplitRule::BufferPieces);
  bool ok = !pieces.empty();
  for (std::size_t p = 0; ok && p < pieces.size(); ++p) {
    const BlockPiece& piece = pieces[p];
    std::memcpy(writeBuffer.get(), payload.data() + piece.offset, piece.length);
    const bool last = p + 1 == pieces.size();
    ok = DownloadWrite(piece.offset, piece.length, last ? kControlLastProfilePiece : kControlBlock);
  }
  secureWipe(payload.data(), payload.size());
  traceFlash(*this, "profile",
             {{"result", ok ? "sent" : "failed"}, {"kind", kind}, {"length", payload.size()},
              {"pieces", pieces.size()}});
  return ok;
}

// ---------------------------------------------------------------- general flash

bool AtapiDevice::FlashImage(std::span<const std::uint8_t> image, bool option5) {
  SetTimeout(120);
  WaitReady(60);
  if (IsBufferModeDrive()) return FlashBufferMode(image, blockSize);

  encryptBank = false;
  encryptedBank = 0;
  flashMac.fill(0);
  StopSpindle();

  bool multiBank = false;
  bool descending = false;
  if (VendorInquiry()) {
    const VendorPageView page = transferredVendorPage(*this);
    skipProfile = page.skipProfile();
    zeroProfile = page.zeroProfile();
    encryptBank = page.encryption();
    multiBank = page.multiBank();
    descending = page.descending();
    if (encryptBank) {
      const auto bank = encryptedBankOf(page.at(106), page.at(107), page.at(111));
      if (!bank) {
        // Byte 111 = 0 names no bank: nothing could be tagged that the drive
        // would accept.
        traceFlash(*this, "refused", {{"reason", "the drive asks for an encrypted bank but names none"}});
        return false;
      }
      encryptedBank = *bank;
      if (!DeriveFlashKey()) {
        traceFlash(*this, "refused", {{"reason", "the vendor page is too short for the key"}});
        return false;
      }
    }
  }

  const std::size_t size = image.size();
  const bool banked = multiBank || size == kImage128k;
  const std::size_t banks = banked ? size / kBankSize : 1;
  if (!banked || size == kImage128k) descending = true;
  traceFlash(*this, "download",
             {{"imageSize", size}, {"banks", banks}, {"descending", descending}, {"encrypted", encryptBank},
              {"blockSize", blockSize}, {"skipProfile", skipProfile}, {"zeroProfile", zeroProfile}});
  if (encryptBank) traceFlash(*this, "encryptedBank", {{"bank", encryptedBank}});

  // What the drive could not take as asked is refused before anything is
  // sent.
  const char* refusal = nullptr;
  if (size == 0) {
    refusal = "the image is empty";
  } else if (banked && (size % kBankSize != 0 || banks == 0)) {
    refusal = "the drive takes 64 KiB banks and the image is not a whole number of them";
  } else if (banked ? banks > kMaxBanks : size > kMaxSingleImage) {
    refusal = "the image is too large for the download commands";
  } else if (encryptBank && (static_cast<std::size_t>(encryptedBank) + 1) * kBankSize > size) {
    refusal = "the encrypted bank lies outside the image";
  }
  if (refusal) {
    traceFlash(*this, "refused", {{"reason", refusal}});
    return false;
  }

  const std::uint32_t commitLength = encryptBank ? static_cast<std::uint32_t>(kFlashTagSize) : 0;
  for (std::size_t i = 1; i <= banks; ++i) {
    WaitReady(60);
    SendProfile();  // the drive is flashed without a profile it did not get
    bool ok;
    std::uint8_t bank = kNoBank;
    if (banks > 1) {
      bank = static_cast<std::uint8_t>(descending ? banks - i : i - 1);
      ok = WriteBankVerified(image, bank, blockSize == kFallbackBlockSize ? kFallbackBlockSize : kBankBlockSize);
    } else {
      ok = WriteImageVerified(image);
    }
    if (ok) {
      // The tag belongs to the encrypted bank's commit. flashMac is zero
      // until that bank has gone out, so the commits of the banks before it
      // carry a zero tag; the ones after it repeat the tag.
      if (encryptBank) std::copy(flashMac.begin(), flashMac.end(), writeBuffer.get());
      const bool last = banks > 1 ? bank == 0 && option5 : option5;
      const std::uint8_t control = last ? kControlCommitLast : kControlCommit;
      ok = banks > 1 ? DownloadWriteBank(0, commitLength, control, bank) : DownloadWrite(0, commitLength, control);
      traceFlash(*this, "commit",
                 {{"bank", bank == kNoBank ? nlohmann::json(nullptr) : nlohmann::json(bank)},
                  {"control", control},
                  {"length", commitLength},
                  {"result", okText(ok)}});
    }
    if (!ok) {
      if (blockSize == kFallbackBlockSize) return false;
      // A drive that does not take the block size gets the whole flash again
      // with 512-byte blocks, profile and all.
      blockSize = kFallbackBlockSize;
      traceFlash(*this, "fallback", {{"blockSize", blockSize}});
      return FlashImage(image, option5);
    }
  }
  return true;
}

// ---------------------------------------------------------------- 128 KiB

bool AtapiDevice::FlashImage128k(std::span<const std::uint8_t> image, std::uint32_t transferBlockSize, bool option5) {
  encryptBank = false;
  encryptedBank = 0;
  bool asksEncryption = false;
  if (VendorInquiry()) {
    const VendorPageView page = transferredVendorPage(*this);
    skipProfile = page.skipProfile();
    zeroProfile = page.zeroProfile();
    asksEncryption = page.encryption();
  }
  const std::size_t banks = image.size() / kBankSize;
  traceFlash(*this, "download128k", {{"imageSize", image.size()}, {"banks", banks}, {"blockSize", transferBlockSize}});
  if (asksEncryption) {
    // This path sends nothing encrypted; a drive that expects an enciphered
    // bank would program plaintext as ciphertext. Better not to flash.
    traceFlash(*this, "refused", {{"reason", "the drive asks for an encrypted bank on the 128 KiB path"}});
    return false;
  }
  if (banks == 0 || banks > kMaxBanks) {
    traceFlash(*this, "refused", {{"reason", "the image does not fit the 128 KiB path"}});
    return false;
  }
  for (std::size_t k = banks; k >= 1; --k) {
    WaitReady(60);
    SendProfile();
    const std::uint8_t bank = banks == 1 ? kNoBank : static_cast<std::uint8_t>(k - 1);
    if (!WriteBankVerified(image, bank, transferBlockSize)) return false;
    bool last;
    if (banks == 1) {
      last = option5;
    } else {
      last = k != banks && option5;  // the first bank sent commits with 80h
    }
    const std::uint8_t control = last ? kControlCommitLast : kControlCommit;
    const bool ok = DownloadWriteBank(0, 0, control, bank);
    traceFlash(*this, "commit",
               {{"bank", bank == kNoBank ? nlohmann::json(nullptr) : nlohmann::json(bank)},
                {"control", control},
                {"length", 0},
                {"result", okText(ok)}});
    if (!ok) return false;
  }
  return true;
}

}  // namespace zeffra
