/*
 * Emulates the download loader reached by WRITE BUFFER mode 05h on buffer 01h. write sorts each
 * command by its control byte. Data pieces go into a buffer addressed by bank and offset, and a
 * profile end checks the profile assembled at bank 0. A commit checks that whole banks arrived and
 * turns each received range into a FlashWrite, deciphering the encrypted bank first. received_,
 * profileValid_ and window_ are shared by these steps and cleared together by reset.
 */
#include "sim/loader_download.h"

#include "crypto/rijndael.h"

#include <algorithm>

namespace zeffra::sim {
namespace {

// The largest profile is a 6-byte header, up to FFFFh bytes, and one pad byte for an odd length.
// Encrypted, it is rounded up to 16 bytes and gains a 16-byte tag.
constexpr std::uint32_t kLargestProfileLength = 0xFFFF;
constexpr std::uint32_t kLargestPlainProfile = 6 + kLargestProfileLength + 1;
constexpr std::uint32_t kLargestEncryptedProfile = (kLargestPlainProfile + 15) / 16 * 16 + 16;
constexpr std::uint32_t kZeroProfileSize = 16;
constexpr std::uint32_t kTagSize = 16;

std::uint32_t roundUp16(std::uint32_t n) { return (n + 15) / 16 * 16; }

double transferSeconds(std::size_t bytes) {
  return kLoaderCommandSeconds + kLoaderSecondsPerByte * static_cast<double>(bytes);
}

bool allZero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::array<std::uint8_t, 16> cmacOf(const std::array<std::uint8_t, 16>& key, std::span<const std::uint8_t> message) {
  CRijndael cipher;
  std::array<std::uint8_t, 16> tag{};
  cipher.Cmac(key, message, tag);
  return tag;
}

// CBC from `chain` over the whole 16-byte blocks of `bytes`, in place.
void decipher(std::span<std::uint8_t> bytes, const std::array<std::uint8_t, 16>& key,
              const std::array<std::uint8_t, 16>& chain) {
  // Trailing bytes short of a whole block are left as they are.
  const std::size_t whole = bytes.size() / 16 * 16;
  if (whole == 0) return;
  CRijndael cipher;
  cipher.SetKey(key, chain, 16);
  cipher.DecryptData(bytes.first(whole), bytes.first(whole), CipherMode::Cbc);
}

}  // namespace

std::optional<std::uint32_t> DownloadSetup::encryptedBank() const {
  if (!encrypted()) return std::nullopt;
  // Page bytes 106 and 107: the flash identifier's first two bytes, FFh FFh
  // when the drive reports none.
  const std::uint32_t sum = flashId ? static_cast<std::uint32_t>((*flashId)[0]) + (*flashId)[1] : 0xFFu + 0xFFu;
  // Example: identifier bytes 12h and 34h sum to 70, and with bankModulus 3 the bank is 1. A
  // modulus above 8 acts as 8, and 0 gives no encrypted bank.
  if (bankModulus > 8) return sum % 8;
  if (bankModulus == 0) return std::nullopt;
  return sum % bankModulus;
}

DownloadLoader::DownloadLoader(std::size_t flashSize) { resize(flashSize); }

void DownloadLoader::resize(std::size_t flashSize) {
  // The buffer is at least kMinimumBuffer even for a smaller flash, and it only grows; new bytes
  // are zero.
  const std::size_t size = std::max<std::size_t>(flashSize, kMinimumBuffer);
  if (buffer_.size() < size) buffer_.resize(size, 0);
}

void DownloadLoader::reset() {
  received_.clear();
  profileValid_ = false;
  window_ = 0;
}

LoaderAnswer DownloadLoader::write(const LoaderCommand& c, const DownloadSetup& setup) {
  const auto& cdb = c.cdb;
  if ((cdb[1] & 0x1F) != 0x05 || cdb[2] != 0x01) return LoaderAnswer::refuse(kLoaderInvalidField);
  const std::uint32_t offset = loaderBe24(cdb, 3);
  const std::uint32_t length = loaderBe24(cdb, 6);
  const std::uint8_t control = cdb[9];
  const std::uint8_t bank = cdb[10];
  // The data phase must be what the command block announces.
  if (length != 0 && c.direction != DataDirection::Out) return LoaderAnswer::refuse(kLoaderInvalidField);
  // With length 0 and no data-out phase, the data span is not checked and piece is empty.
  // Otherwise the data size must equal length.
  if (c.data.size() != length && (length != 0 || c.direction == DataDirection::Out)) {
    return LoaderAnswer::refuse(kLoaderInvalidField);
  }
  const auto piece = c.data.first(length);
  switch (control) {
    case 0x00:
    case 0x7F:
      // Data pieces and profile ends must carry data; a commit's data is its optional tag.
      if (length == 0) return LoaderAnswer::refuse(kLoaderInvalidField);
      if (setup.largestBlock && length > *setup.largestBlock) return LoaderAnswer::refuse(kLoaderInvalidField);
      return control == 0x00 ? data(offset, bank, piece, setup) : profileEnd(offset, bank, piece, setup);
    case 0x80:
    case 0xA0:
      return commit(offset, bank, piece, setup);
    default:
      return LoaderAnswer::refuse(kLoaderInvalidField);
  }
}

std::optional<Sense> DownloadLoader::refusesAsProfilePiece(std::uint32_t offset, std::uint8_t bank,
                                                          std::span<const std::uint8_t> piece,
                                                          const DownloadSetup& setup) const {
  // Not the next piece of a profile: data out of sequence.
  if (bank != 0 || (offset > 0 && !received_.covers(0, offset))) return kLoaderSequenceError;
  // A piece that the profile's header or kind rules out.
  const std::uint32_t end = offset + static_cast<std::uint32_t>(piece.size());
  // A profile byte is read from this piece when it falls inside it, and otherwise from what
  // earlier pieces left in the buffer, so header checks work across piece boundaries.
  const auto byteAt = [&](std::uint32_t i) { return i >= offset && i < end ? piece[i - offset] : buffer_[i]; };
  bool fits = true;
  if (setup.zeroProfile()) {
    fits = end <= kZeroProfileSize && allZero(piece);
  } else if (setup.encrypted()) {
    fits = end <= kLargestEncryptedProfile;
  } else if (!setup.flashId) {
    fits = false;
  } else {
    // For a plain profile, the first four bytes must be the flash identifier. Once the length in
    // bytes 4-5 is known, the piece may not end past 6 + length, plus a pad byte for an odd
    // length. Example: length 5 allows an end up to 12.
    for (std::uint32_t i = offset; i < std::min<std::uint32_t>(end, 4); ++i) fits = fits && byteAt(i) == (*setup.flashId)[i];
    if (end >= 6) {
      const std::uint32_t declared = static_cast<std::uint32_t>(byteAt(4) << 8 | byteAt(5));
      fits = fits && end <= 6 + declared + (declared & 1);
    }
  }
  if (!fits) return kLoaderInvalidParameter;
  return std::nullopt;
}

bool DownloadLoader::profileChecksOut(std::span<const std::uint8_t> profile, const DownloadSetup& setup) {
  // An encrypted profile must be at least two blocks and end in a CMAC tag over the rest; the rest
  // is deciphered and then checked like a plain one. Example: length 9 uses 16 bytes, so the plain
  // form sends 16 and the encrypted form sends 16 plus the tag.
  if (setup.zeroProfile()) return profile.size() == kZeroProfileSize && allZero(profile);
  std::vector<std::uint8_t> plain(profile.begin(), profile.end());
  if (setup.encrypted()) {
    if (plain.size() < 2 * kTagSize || plain.size() % 16 != 0) return false;
    const auto ciphertext = profile.first(profile.size() - kTagSize);
    const auto tag = cmacOf(setup.key, ciphertext);
    if (!std::equal(tag.begin(), tag.end(), profile.end() - kTagSize)) return false;
    plain.resize(ciphertext.size());
    decipher(plain, setup.key, setup.chain);
  }
  if (!setup.flashId || plain.size() < 6 || !std::equal(setup.flashId->begin(), setup.flashId->end(), plain.begin())) {
    return false;
  }
  const std::uint32_t declared = static_cast<std::uint32_t>(plain[4] << 8 | plain[5]);
  const std::uint32_t used = 6 + declared + (declared & 1);
  const std::uint32_t sent = static_cast<std::uint32_t>(plain.size());
  if (setup.encrypted() ? roundUp16(used) != sent : used != sent) return false;
  // The odd length's pad byte and the cipher's padding are zeros.
  return allZero(std::span(plain).subspan(6 + declared));
}

LoaderAnswer DownloadLoader::data(std::uint32_t offset, std::uint8_t bank, std::span<const std::uint8_t> piece,
                                  const DownloadSetup& setup) {
  const auto length = static_cast<std::uint32_t>(piece.size());
  // A nonzero bank confines the piece to that bank. Bank 0 offsets are not confined, so bank 0
  // reaches any address the later bounds allow.
  if (bank != 0 && (offset >= kBankSize || kBankSize - offset < length)) return LoaderAnswer::refuse(kLoaderInvalidField);
  const std::uint32_t address = bank * kBankSize + offset;
  // Until a profile checks out, only bank-0 profile pieces are taken, and they are bounded by the
  // buffer rather than the flash.
  if (setup.profileExpected() && !profileValid_) {
    // Only the pieces of a profile are taken now.
    if (const auto refusal = refusesAsProfilePiece(offset, bank, piece, setup)) return LoaderAnswer::refuse(*refusal);
    if (address + length > buffer_.size()) return LoaderAnswer::refuse(kLoaderInvalidField);
  } else if (address >= setup.flashSize || setup.flashSize - address < length) {
    return LoaderAnswer::refuse(kLoaderInvalidField);
  }
  std::copy(piece.begin(), piece.end(), buffer_.begin() + address);
  received_.add(address, address + length);
  window_ = bank;
  LoaderAnswer a;
  a.consumed = length;
  a.seconds = transferSeconds(length);
  return a;
}

LoaderAnswer DownloadLoader::profileEnd(std::uint32_t offset, std::uint8_t bank, std::span<const std::uint8_t> piece,
                                        const DownloadSetup& setup) {
  if (!setup.profileExpected() || bank != 0) return LoaderAnswer::refuse(kLoaderInvalidField);
  const auto length = static_cast<std::uint32_t>(piece.size());
  if (offset >= buffer_.size() || buffer_.size() - offset < length) return LoaderAnswer::refuse(kLoaderInvalidField);
  // The end piece must follow pieces that cover everything before it, and its own range is never
  // added to received_.
  if (offset > 0 && !received_.covers(0, offset)) return LoaderAnswer::refuse(kLoaderInvalidParameter);
  std::copy(piece.begin(), piece.end(), buffer_.begin() + offset);
  // Whatever came before the profile is not image data.
  received_.clear();
  window_ = 0;
  // A failed profile still consumes its data but leaves profileValid_ false, so data stays limited
  // to profile pieces.
  profileValid_ = profileChecksOut(std::span(buffer_).first(offset + length), setup);
  LoaderAnswer a = profileValid_ ? LoaderAnswer{} : LoaderAnswer::refuse(kLoaderInvalidParameter);
  a.consumed = length;
  a.seconds = transferSeconds(length);
  return a;
}

LoaderAnswer DownloadLoader::commit(std::uint32_t offset, std::uint8_t bank, std::span<const std::uint8_t> tag,
                                    const DownloadSetup& setup) {
  // A commit is at offset 0 and carries either no data or exactly a 16-byte tag.
  if (offset != 0 || (tag.size() != 0 && tag.size() != kTagSize)) return LoaderAnswer::refuse(kLoaderInvalidField);
  if (setup.profileExpected() && !profileValid_) return LoaderAnswer::refuse(kLoaderSequenceError);
  const std::uint64_t named = std::uint64_t{bank} * kBankSize;
  // bank names the bank the commit is for. Something must have arrived inside that bank, with the
  // last bank cut at the flash end.
  if (named >= setup.flashSize) return LoaderAnswer::refuse(kLoaderInvalidField);
  const auto bankEnd = [&](std::uint64_t first) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(first + kBankSize, setup.flashSize));
  };
  if (!received_.touches(static_cast<std::uint32_t>(named), bankEnd(named))) return LoaderAnswer::refuse(kLoaderInvalidField);
  // A commit refused for what it would program drops everything received
  // since the last commit: the loader starts over, and the host with it
  // (profile first).
  const auto dropAll = [this](const Sense& sense) {
    reset();
    return LoaderAnswer::refuse(sense);
  };
  // Whole banks only, inside the flash.
  for (const auto& [first, end] : received_.ranges()) {
    if (end > setup.flashSize) return dropAll(kLoaderInvalidParameter);
    // Each bank that a range touches must have been received whole. A range running from the
    // middle of one bank to the middle of the next leaves both banks partial, so the commit is
    // dropped.
    for (std::uint64_t b = first / kBankSize * kBankSize; b < end; b += kBankSize) {
      if (!received_.covers(static_cast<std::uint32_t>(b), bankEnd(b))) return dropAll(kLoaderInvalidParameter);
    }
  }
  // The encrypted bank goes into the flash deciphered, from its start.
  std::vector<std::uint8_t> plainBank;
  std::uint32_t plainFirst = 0;
  // The tag is checked against the CMAC of the encrypted bank's ciphertext only when something
  // landed in that bank. An encrypted bank at or past the flash end is ignored.
  if (const auto e = setup.encryptedBank(); e && std::uint64_t{*e} * kBankSize < setup.flashSize) {
    plainFirst = *e * kBankSize;
    if (received_.touches(plainFirst, bankEnd(plainFirst))) {
      const auto ciphertext = std::span(buffer_).subspan(plainFirst, bankEnd(plainFirst) - plainFirst);
      const auto expected = cmacOf(setup.key, ciphertext);
      if (tag.size() != kTagSize || !std::equal(expected.begin(), expected.end(), tag.begin())) {
        return dropAll(kLoaderInvalidParameter);
      }
      plainBank.assign(ciphertext.begin(), ciphertext.end());
      decipher(plainBank, setup.key, setup.chain);
    }
  }
  LoaderAnswer a;
  a.consumed = static_cast<std::uint32_t>(tag.size());
  for (const auto& [first, end] : received_.ranges()) {
    FlashWrite w{first, {buffer_.begin() + first, buffer_.begin() + end}};
    // The deciphered bank overwrites its ciphertext in the range holding its start. The whole-bank
    // checks above ensure that range holds the entire bank.
    if (!plainBank.empty() && plainFirst >= first && plainFirst < end) {
      std::copy(plainBank.begin(), plainBank.end(), w.bytes.begin() + (plainFirst - first));
    }
    a.program.push_back(std::move(w));
  }
  // Each commit that passes restarts the drive and clears the loader, the profile included.
  a.restart = true;
  reset();
  return a;
}

LoaderAnswer DownloadLoader::readBack(const LoaderCommand& c) {
  const std::uint32_t offset = loaderBe24(c.cdb, 3);
  const std::uint32_t length = loaderBe24(c.cdb, 6);
  const std::uint64_t address = std::uint64_t{window_} * kBankSize + offset;
  // address is 64-bit and checked before the subtraction, so a large window or offset is refused
  // rather than wrapping.
  if (address > buffer_.size() || buffer_.size() - address < length) return LoaderAnswer::refuse(kLoaderInvalidField);
  LoaderAnswer a;
  a.data.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(address),
                buffer_.begin() + static_cast<std::ptrdiff_t>(address + length));
  a.seconds = transferSeconds(length);
  return a;
}

// Enciphers in 128-byte pieces, each a fresh CBC run from chain; a piece shorter than 128 bytes is
// cut to whole blocks, and the rest stays plain. Example: 150 bytes give one piece of 128 bytes
// and then one of 16 bytes, leaving the last 6 bytes plain.
std::vector<std::uint8_t> encryptFlashPieces(std::span<const std::uint8_t> plain, const std::array<std::uint8_t, 16>& key,
                                             const std::array<std::uint8_t, 16>& chain) {
  std::vector<std::uint8_t> out(plain.begin(), plain.end());
  CRijndael cipher;
  for (std::size_t at = 0; at < out.size(); at += 128) {
    const std::size_t n = std::min<std::size_t>(128, out.size() - at) / 16 * 16;
    if (n == 0) break;
    cipher.SetKey(key, chain, 16);
    const auto piece = std::span(out).subspan(at, n);
    cipher.EncryptData(piece, piece, CipherMode::Cbc);
  }
  return out;
}

}  // namespace zeffra::sim
