// The drive's side of download mode: WRITE BUFFER 3Bh mode 05h buffer 01h
// and the read-back READ BUFFER 3Ch mode 01h buffer 01h.
//
// WRITE BUFFER: bytes 3-5 offset and 6-8 length (24-bit big-endian), byte 9
// control, byte 10 bank. Data goes into the download buffer at bank x 64 KiB
// + offset (a whole-image transfer names bank 0, so its address is the
// offset; a bank transfer's offset lies inside its 64 KiB). Control:
//
//   00h  data.
//   7Fh  the last piece of a flash profile (below).
//        A 00h or 7Fh write longer than the drive's largest block (machine
//        file "largestBlock"), or without data: 05h/24h/00h.
//   80h  commit, and A0h (the updater's final commit): the drive treats the
//   A0h  two alike. It programs what it received since the last commit or
//        profile (erase the sectors, then program), then restarts: not ready
//        (02h/04h/01h) while the flash is busy and kRestartSeconds more, then
//        unit attention 06h/29h/00h, the identification read from the new
//        flash contents, and a profile expected again. The same for every
//        bank and every order (the updater sends A0h with bank 0, which is
//        the first bank of an ascending transfer and the last of a
//        descending one, so A0h cannot mean "nothing follows"). The commit
//        carries no data or 16 bytes: the CMAC tag when the encrypted bank is
//        part of what it commits, else ignored. Its offset must be 0.
//
// Flash profile: unless the vendor page's flags (byte 112) have bit 2 ("no
// profile"), the drive expects one before each bank's or the image's data,
// written from offset 0 in pieces with control 00h, the last with 7Fh.
// Plain: its own 4-byte flash identifier, a 16-bit big-endian length L, L
// bytes, and one zero byte when L is odd. Bit 3: 16 zero bytes instead.
// Encryption asked (byte 114 bits 0-3, not for the zero profile): the plain
// form, zero-padded to 16 bytes, as AES-128-CBC ciphertext (key: the 16
// bytes after the range records; chain: page bytes 16-31), followed by the
// 16-byte AES-CMAC tag of the ciphertext; the tag is checked first. A
// profile that does not check out: 05h/26h/00h, and the drive again expects
// one. While a profile is expected, every data write is taken as a piece
// of one: a write for another bank or not following the pieces before is
// refused with 05h/2Ch/00h (image data before the profile), and a piece
// the profile rules out with 05h/26h/00h (a plain profile's first bytes
// not the drive's flash identifier, more bytes than its header declares, a
// zero profile that is not zeros or longer than 16 bytes). So image data
// sent before a plain or zero profile is refused at once; an encrypted
// profile's pieces cannot be told from data before its tag arrives, and
// such data is refused at the latest by the commit.
//
// The encrypted bank (encryption asked): bank (byte 106 + byte 107) mod 8
// when byte 111 > 8, else mod byte 111; byte 111 = 0: no encrypted bank.
// It arrives as CBC ciphertext, the chain running over the bank in address
// order from the page's chain value; the drive keeps the ciphertext (the
// read-back returns exactly what was received) and deciphers the bank from
// its start when it commits, so an attempt that writes block 0 again starts
// the chain again. Its commit must carry the CMAC tag of the bank's
// ciphertext, else 05h/26h/00h and nothing is programmed.
//
// Commit refusals: no valid profile when one is expected: 05h/2Ch/00h;
// offset not 0, length not 0 or 16, no such bank, or nothing received for
// the bank named: 05h/24h/00h; a bank touched but not received completely
// (banks end at the end of the flash), data past the end of the flash, or a
// missing or wrong tag: 05h/26h/00h. A refused commit programs nothing; one
// refused for what it would program (the last three) also drops what was
// received since the last commit, profile included, so the host starts over.
//
// READ BUFFER 3Ch 01h 01h reads the download buffer at the offset within the
// bank the last data write named (bank 0 after a profile, a commit or a
// restart).
#pragma once

#include "sim/loader.h"

#include <array>
#include <optional>

namespace zeffra::sim {

// What the drive's firmware knows about itself, as its vendor page shows it.
struct DownloadSetup {
  std::optional<std::array<std::uint8_t, 4>> flashId;
  std::uint8_t flags = 0;        // page byte 112
  std::uint8_t encryption = 0;   // page byte 114
  std::uint8_t bankModulus = 8;  // page byte 111
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 16> chain{};  // page bytes 16-31
  std::size_t flashSize = 0;
  std::optional<std::uint32_t> largestBlock;

  bool profileExpected() const { return !(flags & 0x04); }
  bool zeroProfile() const { return flags & 0x08; }
  bool encrypted() const { return encryption & 0x0F; }
  // The bank sent encrypted; none without encryption or with modulus 0.
  std::optional<std::uint32_t> encryptedBank() const;
};

class DownloadLoader {
 public:
  static constexpr std::uint32_t kBankSize = 0x10000;
  static constexpr std::uint32_t kMinimumBuffer = 0x20000;  // room for the largest profile

  explicit DownloadLoader(std::size_t flashSize);

  LoaderAnswer write(const LoaderCommand& command, const DownloadSetup& setup);  // 3Bh
  LoaderAnswer readBack(const LoaderCommand& command);                           // 3Ch 01h 01h

  std::size_t bufferSize() const { return buffer_.size(); }
  void resize(std::size_t flashSize);
  // After a restart: a profile expected, nothing received, window at bank 0.
  void reset();

 private:
  LoaderAnswer data(std::uint32_t offset, std::uint8_t bank, std::span<const std::uint8_t> piece,
                    const DownloadSetup& setup);
  LoaderAnswer profileEnd(std::uint32_t offset, std::uint8_t bank, std::span<const std::uint8_t> piece,
                          const DownloadSetup& setup);
  LoaderAnswer commit(std::uint32_t offset, std::uint8_t bank, std::span<const std::uint8_t> tag,
                      const DownloadSetup& setup);
  std::optional<Sense> refusesAsProfilePiece(std::uint32_t offset, std::uint8_t bank,
                                             std::span<const std::uint8_t> piece, const DownloadSetup& setup) const;
  static bool profileChecksOut(std::span<const std::uint8_t> profile, const DownloadSetup& setup);

  std::vector<std::uint8_t> buffer_;
  ByteRanges received_;
  bool profileValid_ = false;
  std::uint8_t window_ = 0;
};

// The flash as the drive reads it out when its page asks for encryption:
// every 128-byte piece (the last may be shorter) enciphered with AES-128-CBC
// from `chain`, each piece starting the chain afresh. `plain.size()` must
// be a multiple of 16.
std::vector<std::uint8_t> encryptFlashPieces(std::span<const std::uint8_t> plain, const std::array<std::uint8_t, 16>& key,
                                             const std::array<std::uint8_t, 16>& chain);

}  // namespace zeffra::sim
