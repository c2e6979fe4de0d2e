// Download mode from the host's side of the cable: raw WRITE BUFFER and
// READ BUFFER blocks, profiles and ciphertext made here with OpenSSL.
#include "sim/test_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace zeffra::sim {
namespace {

using test::Bytes;
using test::kGood;

// Banks are 64 KiB apart, so bank n starts at n × kBank in the image; for example, bank 3 starts
// at 0x30000.
constexpr std::uint32_t kBank = 0x10000;
// Refusals that keep what was received: an offset, length, bank or control byte the command rules
// out, or a block larger than the drive takes.
constexpr Sense kInvalidField{0x05, 0x24, 0x00};
// Refused profile pieces, wrong or missing tags and incomplete banks; a refused commit of this
// kind also drops the profile and the data.
constexpr Sense kInvalidParameter{0x05, 0x26, 0x00};
// The drive still expects a profile: data for another bank, a piece that does not follow the last
// one, or a commit before any profile.
constexpr Sense kSequence{0x05, 0x2C, 0x00};
constexpr Sense kBecomingReady{0x02, 0x04, 0x01};
constexpr Sense kPowerOn{0x06, 0x29, 0x00};
// Plain profiles must start with these bytes. EncryptedBank derives its encrypted bank from the
// first two: (191 + 180) mod 8 = 3.
constexpr std::array<std::uint8_t, 4> kFlashId{0xBF, 0xB4, 0x00, 0x00};  // the drive's default

// Copies n bytes starting at `at`; at + n must not exceed b.size().
Bytes slice(const Bytes& b, std::size_t at, std::size_t n) {
  return {b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n)};
}

// Identifier, 16-bit length, the profile, a zero byte when the length is odd.
Bytes plainProfile(std::array<std::uint8_t, 4> id, std::uint16_t length) {
  // Example: length 997 gives 4 + 2 + 997 + 1 = 1004 bytes, and 452 gives 458.
  Bytes p(id.begin(), id.end());
  p.push_back(static_cast<std::uint8_t>(length >> 8));
  p.push_back(static_cast<std::uint8_t>(length));
  // Filler bytes that follow from their index (i * 7 + 1, cut to 8 bits), so any two profiles of
  // one length are equal.
  for (std::uint32_t i = 0; i < length; ++i) p.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  // The pad byte keeps the total even. DownloadProfiles damage 3 sets it to 1 to break this.
  if (length & 1) p.push_back(0);
  return p;
}

// Builds raw CDBs for the Host's out/in calls; the fixtures below mix it with a gtest base.
class DownloadHost : public test::Host {
 public:
  // 12-byte CDB with a 24-bit big-endian offset and length; only the low 24 bits survive, so
  // offset 0x012345 becomes 01 23 45.
  static Bytes writeCdb(std::uint32_t offset, std::uint32_t length, std::uint8_t control, std::uint8_t bank) {
    return {0x3B, 0x05, 0x01, static_cast<std::uint8_t>(offset >> 16), static_cast<std::uint8_t>(offset >> 8),
            static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), control, bank, 0};
  }
  Sense write(std::uint32_t offset, const Bytes& data, std::uint8_t control = 0x00, std::uint8_t bank = 0) {
    // The length field is taken from data.size(), so an empty vector sends a commit with no data.
    return out(writeCdb(offset, static_cast<std::uint32_t>(data.size()), control, bank), data).sense();
  }
  // The offset is within the bank that the last data write named, not an absolute address.
  Bytes readBack(std::uint32_t offset, std::uint32_t length) {
    return in({0x3C, 0x01, 0x01, static_cast<std::uint8_t>(offset >> 16), static_cast<std::uint8_t>(offset >> 8),
               static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(length >> 16),
               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)},
              length)
        .data;
  }
  Sense commit(std::uint8_t bank, std::uint8_t control, const Bytes& tag = {}) {
    // A commit is a write at offset 0 whose data is the tag: empty, or 16 bytes.
    return write(0, tag, control, bank);
  }
  // A profile in pieces of `block` bytes from offset 0, the last with 7Fh.
  Sense profile(const Bytes& payload, std::size_t block = 4096) {
    // Example: 1004 bytes in blocks of 512 go as 512 bytes at 0 with 00h, then 492 bytes at 512
    // with 7Fh. An empty payload sends nothing and returns kGood.
    for (std::size_t at = 0; at < payload.size(); at += block) {
      const std::size_t n = std::min(block, payload.size() - at);
      const bool last = at + n == payload.size();
      const auto s = write(static_cast<std::uint32_t>(at), slice(payload, at, n), last ? 0x7F : 0x00);
      // Stops at the first refusal and returns its sense, so no later piece reaches the drive.
      if (!(s == kGood)) return s;
    }
    return kGood;
  }
  // `data` in blocks, each read back and compared; bank 255 is a whole-image
  // transfer (the offset is the address, bank byte 0).
  Sense blocks(const Bytes& data, std::uint8_t bank, std::size_t block = 4096) {
    // Each block is written at its offset within the bank, and then read back at that same offset,
    // which reads from the same window.
    for (std::size_t at = 0; at < data.size(); at += block) {
      const auto piece = slice(data, at, std::min(block, data.size() - at));
      // Bank 255 is only a marker here. The drive gets bank 0 with the offset as the address, so 1
      // MiB in 4 KiB blocks is 256 writes at 0 through 0xFF000.
      const auto s = write(static_cast<std::uint32_t>(at), piece, 0x00, bank == 255 ? 0 : bank);
      if (!(s == kGood)) return s;
      EXPECT_EQ(readBack(static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(piece.size())), piece)
          << "block at " << at;
    }
    return kGood;
  }

  std::array<std::uint8_t, 16> key() {
    const auto p = vendorPage();
    std::array<std::uint8_t, 16> k{};
    // Byte 115 gives the number of 8-byte range records that start at 116; the key follows them,
    // so one record puts it at 124.
    std::copy_n(p.begin() + 116 + 8 * p[115], 16, k.begin());
    return k;
  }
  std::array<std::uint8_t, 16> chain() {
    const auto p = vendorPage();
    std::array<std::uint8_t, 16> c{};
    std::copy_n(p.begin() + 16, 16, c.begin());
    return c;
  }
  // Padded to 16 bytes, enciphered from the page's chain value, the tag after it.
  Bytes encryptedProfile(Bytes plain) {
    // Rounds up with zeros to a whole cipher block: 1004 becomes 1008 and 458 becomes 464.
    plain.resize((plain.size() + 15) / 16 * 16, 0);
    auto c = test::cbcEncrypt(key(), chain(), plain);
    const auto tag = test::cmac(key(), c);
    // The CMAC tag covers the ciphertext and is sent after it, so 1008 bytes go out as 1024.
    c.insert(c.end(), tag.begin(), tag.end());
    return c;
  }
};

class Download : public ::testing::Test, public DownloadHost {};

// ---------------------------------------------------------------- banks and images

struct BankOrder {
  const char* name;
  std::uint8_t flags;  // vendor page byte 112
  bool descending;
  bool finalCommit;  // A0h for bank 0, else 80h throughout
};

class DownloadBanks : public ::testing::TestWithParam<BankOrder>, public DownloadHost {};

// Sixteen 64 KiB banks make the 1 MiB image. Each bank gets its own profile, data and commit,
// followed by a restart.
TEST_P(DownloadBanks, SixteenBanksEndInFlashAndTheNewRevisionShows) {
  DriveSettings s;
  // Both flag values leave bits 2 and 3 clear, so a plain profile is expected before each bank.
  s.vendorPage.flags = GetParam().flags;
  make(s, test::image("KQ26", 1u << 20));
  const auto next = test::image("KQ27", 1u << 20, 2);
  const auto profile = plainProfile(kFlashId, 452);
  for (int i = 0; i < 16; ++i) {
    const auto bank = static_cast<std::uint8_t>(GetParam().descending ? 15 - i : i);
    // Waits for readiness before each profile.
    waitReady();
    // Each commit and restart makes the drive expect a profile again, so every bank sends one.
    ASSERT_EQ(this->profile(profile), kGood) << "bank " << int(bank);
    ASSERT_EQ(blocks(slice(next, bank * kBank, kBank), bank), kGood) << "bank " << int(bank);
    // A0h goes with bank 0, which comes first in ascending order and last in descending order; the
    // drive must take it either way.
    const std::uint8_t control = GetParam().finalCommit && bank == 0 ? 0xA0 : 0x80;
    ASSERT_EQ(commit(bank, control), kGood) << "bank " << int(bank);
    // A restart shows exactly two senses: not ready while it lasts, then unit attention.
    EXPECT_EQ(waitReady(), (std::vector<Sense>{kBecomingReady, kPowerOn})) << "the drive restarts";
  }
  EXPECT_EQ(drive->flash(), next);
  EXPECT_EQ(revision(), "KQ27");
}

INSTANTIATE_TEST_SUITE_P(Orders, DownloadBanks,
                         ::testing::Values(BankOrder{"Ascending", 0x01, false, true},
                                           BankOrder{"Descending", 0x11, true, true},
                                           BankOrder{"AscendingWithoutFinalCommit", 0x01, false, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Download, WholeImageInOneTransfer) {
  make({}, test::image("KQ26", 1u << 20));
  const auto next = test::image("KQ27", 1u << 20, 2);
  // In a whole-image transfer, one profile covers all 1 MiB.
  ASSERT_EQ(profile(plainProfile(kFlashId, 314)), kGood);
  ASSERT_EQ(blocks(next, 255), kGood);
  // Simulated seconds, so the programming time can be measured without waiting.
  const double before = std::chrono::duration<double>(clock.now()).count();
  ASSERT_EQ(commit(0, 0xA0), kGood);
  // Identification is read again only at the restart, so the old revision still answers here.
  EXPECT_EQ(revision(), "KQ26") << "the old code answers until the restart";
  EXPECT_EQ(waitReady(), (std::vector<Sense>{kBecomingReady, kPowerOn}));
  // Programming 1 MiB plus the restart delay must take more than 10 simulated seconds.
  EXPECT_GT(std::chrono::duration<double>(clock.now()).count() - before, 10.0) << "1 MiB takes its time to program";
  EXPECT_EQ(drive->flash(), next);
  EXPECT_EQ(revision(), "KQ27");
}

TEST_F(Download, CommitsThatAreRefused) {
  // 256 KiB holds only banks 0 to 3.
  make({}, test::image("KQ26", 1u << 18));
  const auto next = test::image("KQ27", 1u << 18, 2);
  const auto old = drive->flash();
  const auto profile = plainProfile(kFlashId, 452);
  EXPECT_EQ(commit(0, 0x80), kSequence) << "no profile";
  ASSERT_EQ(this->profile(profile), kGood);
  EXPECT_EQ(commit(0, 0x80), kInvalidField) << "nothing received";
  // Bank 1 arrives without its last 4096 bytes, so it is touched but not complete.
  ASSERT_EQ(blocks(slice(next, kBank, kBank - 4096), 1), kGood);
  // Refusals with 24h keep the profile and the partial bank, so the checks that follow still see
  // both.
  EXPECT_EQ(commit(2, 0x80), kInvalidField) << "nothing received for the bank named";
  EXPECT_EQ(write(0, Bytes(16, 0), 0x80, 4), kInvalidField) << "no bank 4 in 256 KiB";
  EXPECT_EQ(out(writeCdb(16, 0, 0x80, 1), {}).sense(), kInvalidField) << "a commit at an offset";
  EXPECT_EQ(write(0, Bytes(8, 0), 0x80, 1), kInvalidField) << "a commit with 8 bytes";
  EXPECT_EQ(write(0, Bytes(16, 0), 0x55, 1), kInvalidField) << "an unknown control byte";
  // The one refusal in this sequence that drops what was received, the profile included.
  EXPECT_EQ(commit(1, 0x80), kInvalidParameter) << "the bank is incomplete";
  EXPECT_EQ(drive->flash(), old) << "nothing was programmed";
  // Offset 0xF000 in bank 1 is refused as a profile piece, because no profile remains after the
  // refusal.
  ASSERT_EQ(write(kBank - 4096, slice(next, 2 * kBank - 4096, 4096), 0x00, 1), kSequence)
      << "the refused bank dropped everything, the profile too";
  ASSERT_EQ(this->profile(profile), kGood);
  // Only the last 4 KiB of bank 1 is held now. The first 0xF000 bytes went with the refusal, so
  // the commit fails again.
  ASSERT_EQ(write(kBank - 4096, slice(next, 2 * kBank - 4096, 4096), 0x00, 1), kGood);
  EXPECT_EQ(commit(1, 0x80), kInvalidParameter) << "what came before the refusal is gone";
  ASSERT_EQ(this->profile(profile), kGood);
  // Bank 1 is sent whole this time, so the commit is accepted.
  ASSERT_EQ(blocks(slice(next, kBank, kBank), 1), kGood);
  EXPECT_EQ(commit(1, 0x80), kGood);
  waitReady();
  EXPECT_EQ(slice(drive->flash(), kBank, kBank), slice(next, kBank, kBank));
  // Bank 0 keeps the old contents because only the bank that was received gets programmed.
  EXPECT_EQ(slice(drive->flash(), 0, kBank), slice(old, 0, kBank));
}

// ---------------------------------------------------------------- profiles

TEST_F(Download, ImageDataBeforeTheProfileIsRefused) {
  make({}, test::image("KQ26", 1u << 18));
  const auto next = test::image("KQ27", 1u << 18, 2);
  // A write at offset 0 is taken as the first profile piece. Image bytes do not start with the
  // flash identifier, so 26h.
  EXPECT_EQ(write(0, slice(next, 0, 4096)), kInvalidParameter) << "not a profile header";
  EXPECT_EQ(write(0, slice(next, kBank, 4096), 0x00, 1), kSequence) << "another bank";
  // Nothing is pending to follow after the refusal, so a piece at 4096 is out of order.
  EXPECT_EQ(write(4096, slice(next, 4096, 4096)), kSequence) << "not following a piece";
  ASSERT_EQ(profile(plainProfile(kFlashId, 452)), kGood);
  // After a valid profile, bank 1 data is accepted as data.
  EXPECT_EQ(write(0, slice(next, kBank, 4096), 0x00, 1), kGood);
  // After a commit the next bank needs its own profile.
  ASSERT_EQ(blocks(slice(next, kBank, kBank), 1), kGood);
  ASSERT_EQ(commit(1, 0x80), kGood);
  waitReady();
  // Bank 2 without its own profile is refused, because the commit's restart asks for one again.
  EXPECT_EQ(write(0, slice(next, 2 * kBank, 4096), 0x00, 2), kSequence);
}

struct ProfileCase {
  const char* name;
  bool encrypted;
  std::uint16_t length;
  std::size_t piece;  // the host's block size
  int damage;  // 0 none, 1 another flash identifier, 2 shorter than its header says, 3 pad byte not zero, 4 tag wrong
  Sense expected;
};

class DownloadProfiles : public ::testing::TestWithParam<ProfileCase>, public DownloadHost {};

TEST_P(DownloadProfiles, AreCheckedBeforeDataIsTaken) {
  const auto& c = GetParam();
  DriveSettings s;
  // Any value with bits 0 to 3 set asks for encryption.
  s.vendorPage.encryption = c.encrypted ? 1 : 0;
  for (int i = 0; i < 16; ++i) s.vendorPage.key[i] = static_cast<std::uint8_t>(0x40 + i);
  make(s, test::image("KQ26", 1u << 18));
  auto plain = plainProfile(c.damage == 1 ? std::array<std::uint8_t, 4>{0xC2, 0x20, 0x00, 0x16} : kFlashId, c.length);
  // The last byte is the pad byte only when the length is odd; every damage-3 case uses 997.
  if (c.damage == 3) plain.back() = 0x01;
  // Plain: 1003 bytes instead of 1004. Encrypted: 1004 / 16 = 62, so (62 − 1) × 16 = 976 bytes are
  // enciphered, fewer than the header declares.
  if (c.damage == 2) plain.resize(c.encrypted ? (plain.size() / 16 - 1) * 16 : plain.size() - 1);
  auto payload = c.encrypted ? encryptedProfile(plain) : plain;
  // Flipping one bit in the last byte of the tag makes the CMAC check fail.
  if (c.damage == 4) payload.back() ^= 0x01;
  EXPECT_EQ(profile(payload, c.piece), c.expected);
  const auto next = test::image("KQ27", 1u << 18, 2);
  // Bank 1 data shows the state: accepted after a valid profile, refused with 2Ch while one is
  // still expected.
  const Sense data = write(0, slice(next, kBank, 4096), 0x00, 1);
  if (c.expected == kGood) {
    EXPECT_EQ(data, kGood) << "image data follows a valid profile";
  } else {
    EXPECT_EQ(data, kSequence) << "the drive still expects a profile";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadProfiles,
    ::testing::Values(
        ProfileCase{"OddLength", false, 997, 4096, 0, kGood},                       // 1004 bytes
        ProfileCase{"OddLengthInPieces", false, 997, 512, 0, kGood},                // 512 + 492
        ProfileCase{"EvenLengthFullPieces", false, 1018, 512, 0, kGood},            // 512 + 512
        ProfileCase{"AnotherFlash", false, 452, 4096, 1, kInvalidParameter},
        ProfileCase{"AnotherFlashInPieces", false, 997, 512, 1, kInvalidParameter},  // its first piece
        ProfileCase{"LengthDoesNotMatch", false, 997, 4096, 2, kInvalidParameter},
        ProfileCase{"PadByteNotZero", false, 997, 4096, 3, kInvalidParameter},
        ProfileCase{"EncryptedOddLength", true, 997, 4096, 0, kGood},     // 1008 + 16
        ProfileCase{"EncryptedInPieces", true, 997, 512, 0, kGood},       // 512 + 512
        ProfileCase{"EncryptedAnotherFlash", true, 452, 4096, 1, kInvalidParameter},
        ProfileCase{"EncryptedLengthDoesNotMatch", true, 997, 4096, 2, kInvalidParameter},
        ProfileCase{"EncryptedWrongTag", true, 997, 4096, 4, kInvalidParameter}),
    [](const auto& info) { return info.param.name; });

TEST_F(Download, ZeroProfileAndNoProfile) {
  DriveSettings zero;
  // Bit 3 asks for the 16-zero profile; bit 2 is clear, so a profile is still expected.
  zero.vendorPage.flags = 0x08;
  zero.vendorPage.encryption = 1;  // the zero block is never enciphered
  make(zero, test::image("KQ26", 1u << 18));
  // Sixteen nonzero bytes with 7Fh cannot be the zero profile, so 26h.
  EXPECT_EQ(write(0, Bytes(16, 0x01), 0x7F), kInvalidParameter);
  EXPECT_EQ(write(0, Bytes(16, 0x00), 0x7F), kGood);
  EXPECT_EQ(write(0, Bytes(4096, 0x5A), 0x00, 1), kGood);

  DriveSettings none;
  // Bit 2 set means no profile is expected, so data comes first.
  none.vendorPage.flags = 0x04;
  make(none, test::image("KQ26", 1u << 18));
  EXPECT_EQ(write(0, Bytes(4096, 0x5A), 0x00, 1), kGood) << "data at once";
  // 7Fh is refused here with 24h.
  EXPECT_EQ(write(0, plainProfile(kFlashId, 452), 0x7F), kInvalidField) << "this drive takes no profile";
}

TEST_F(Download, LargerBlocksThanTheDriveTakesAreRefused) {
  DriveSettings s;
  // The limit applies to the 00h and 7Fh writes.
  s.loader.largestBlock = 512;
  make(s, test::image("KQ26", 1u << 17));
  const auto next = test::image("KQ27", 1u << 17, 2);
  EXPECT_EQ(profile(plainProfile(kFlashId, 997), 4096), kInvalidField) << "one 1004-byte piece";
  // With 512-byte pieces the profile fits: 512 + 492 bytes.
  ASSERT_EQ(profile(plainProfile(kFlashId, 997), 512), kGood);
  // A 4 KiB data block is over the limit too; 512-byte blocks are needed, 128 of them per bank.
  EXPECT_EQ(write(0, slice(next, kBank, 4096), 0x00, 1), kInvalidField);
  EXPECT_EQ(blocks(slice(next, kBank, kBank), 1, 512), kGood);
  EXPECT_EQ(commit(1, 0x80), kGood);
}

// ---------------------------------------------------------------- the encrypted bank

class EncryptedBank : public ::testing::Test, public DownloadHost {
 protected:
  // 256 KiB, flash identifier BF B4: (BFh + B4h) mod 8 = bank 3.
  void SetUp() override {
    DriveSettings s;
    // Bits 0 to 3 set, so bank 3 is enciphered and the profile is sent encrypted.
    s.vendorPage.encryption = 0x01;
    // One range record, which moves the key 8 bytes further into the page (see key()).
    s.vendorPage.ranges = {{1, 0x1200, 0x12FF}};
    // The key bytes are 03h, 13h, and so on up to F3h.
    for (int i = 0; i < 16; ++i) s.vendorPage.key[i] = static_cast<std::uint8_t>(0x10 * i + 3);
    make(s, test::image("KQ26", 4 * kBank));
    old = drive->flash();
    plain = slice(test::image("KQ27", 4 * kBank, 2), 3 * kBank, kBank);
    // The whole bank is enciphered as one chain from the page's chain value, as the drive
    // deciphers it.
    ciphertext = test::cbcEncrypt(key(), chain(), plain);
    tag = test::cmac(key(), ciphertext);
    // Encryption is asked, so an encrypted profile is needed before the bank.
    ASSERT_EQ(profile(encryptedProfile(plainProfile(kFlashId, 452))), kGood);
  }
  Bytes old, plain, ciphertext, tag;
};

TEST_F(EncryptedBank, RightTagProgramsTheDecipheredBank) {
  ASSERT_EQ(blocks(ciphertext, 3), kGood) << "the read-back returns the ciphertext";
  ASSERT_EQ(commit(3, 0x80, tag), kGood);
  waitReady();
  // The drive programs the deciphered bank, not the ciphertext it holds.
  EXPECT_EQ(slice(drive->flash(), 3 * kBank, kBank), plain);
  EXPECT_EQ(slice(drive->flash(), 0, 3 * kBank), slice(old, 0, 3 * kBank));
}

TEST_F(EncryptedBank, WrongOrMissingTagProgramsNothing) {
  ASSERT_EQ(blocks(ciphertext, 3, 512), kGood);
  auto wrong = tag;
  // One flipped bit in the tag is enough for a refusal.
  wrong[5] ^= 0x20;
  EXPECT_EQ(commit(3, 0x80, wrong), kInvalidParameter);
  // A second try with the right tag finds neither bank nor profile left.
  EXPECT_EQ(commit(3, 0x80, tag), kSequence) << "the refusal dropped the bank and the profile";
  // A 00h command returns no not-ready sense, so the refused commit did not restart the drive.
  EXPECT_NE(in({0x00}).sense(), kBecomingReady) << "no restart";
  EXPECT_EQ(drive->flash(), old);
  ASSERT_EQ(profile(encryptedProfile(plainProfile(kFlashId, 452))), kGood);
  ASSERT_EQ(blocks(ciphertext, 3, 512), kGood);
  // An encrypted bank's commit needs its tag.
  EXPECT_EQ(commit(3, 0x80), kInvalidParameter) << "no tag";
  EXPECT_EQ(drive->flash(), old);
  ASSERT_EQ(profile(encryptedProfile(plainProfile(kFlashId, 452))), kGood);
  ASSERT_EQ(blocks(ciphertext, 3, 512), kGood);
  // A0h is checked like 80h, so the right tag is accepted.
  EXPECT_EQ(commit(3, 0xA0, tag), kGood) << "sent again whole, with its tag";
}

TEST_F(EncryptedBank, OtherBanksAreSentPlainWithOrWithoutATag) {
  const auto next = test::image("KQ27", 4 * kBank, 2);
  ASSERT_EQ(blocks(slice(next, kBank, kBank), 1), kGood);
  // Bank 1 is not the encrypted bank, so the 16 bytes are not checked.
  ASSERT_EQ(commit(1, 0x80, Bytes(16, 0xAB)), kGood) << "16 bytes, ignored";
  waitReady();
  // After the restart a profile is needed again, and it is encrypted because encryption is still
  // asked.
  ASSERT_EQ(profile(encryptedProfile(plainProfile(kFlashId, 452))), kGood);
  ASSERT_EQ(blocks(slice(next, 2 * kBank, kBank), 2), kGood);
  ASSERT_EQ(commit(2, 0x80), kGood);
  waitReady();
  EXPECT_EQ(slice(drive->flash(), kBank, 2 * kBank), slice(next, kBank, 2 * kBank));
}

class RestartedAttempt : public EncryptedBank, public ::testing::WithParamInterface<bool> {};

TEST_P(RestartedAttempt, BlockZeroAgainStartsTheChainAgain) {
  const bool hostRestartsItsChain = GetParam();
  // A first attempt that ends after four blocks, enciphered as one chain.
  ASSERT_EQ(blocks(slice(ciphertext, 0, 4 * 4096), 3), kGood);
  // The second attempt sends the whole bank from block 0; a host that goes
  // on with its chain instead of starting it from the page's value sends
  // ciphertext the drive deciphers wrongly.
  Bytes second = ciphertext;
  if (!hostRestartsItsChain) {
    std::array<std::uint8_t, 16> carried{};
    // Carries the chain on from the last cipher block of the one-chain ciphertext, instead of
    // taking the page's value.
    std::copy_n(ciphertext.end() - 16, 16, carried.begin());
    second = test::cbcEncrypt(key(), carried, plain);
  }
  ASSERT_EQ(blocks(second, 3), kGood);
  // The tag covers the bytes sent, so the commit passes either way, even when the deciphered bank
  // comes out wrong.
  ASSERT_EQ(commit(3, 0x80, test::cmac(key(), second)), kGood) << "the tag is over what was sent";
  waitReady();
  // The drive deciphers from the page's chain value, so only the restarted chain yields the plain
  // bank.
  EXPECT_EQ(slice(drive->flash(), 3 * kBank, kBank) == plain, hostRestartsItsChain);
}

INSTANTIATE_TEST_SUITE_P(Hosts, RestartedAttempt, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ChainRestarted" : "ChainCarriedOn"; });

TEST_F(EncryptedBank, FlashReadsComeEncryptedInPiecesOf128) {
  // Buffer F0h reads the flash: 256 bytes at 0x004000.
  const auto f0 = in({0x3C, 0x01, 0xF0, 0x00, 0x40, 0x00, 0x00, 0x01, 0x00}, 256).data;
  ASSERT_EQ(f0.size(), 256u);
  EXPECT_NE(slice(f0, 0, 128), slice(old, 0x4000, 128));
  // Each 128-byte piece deciphers alone from the page's chain value, as encryptFlashPieces
  // produces it.
  EXPECT_EQ(test::cbcDecrypt(key(), chain(), slice(f0, 0, 128)), slice(old, 0x4000, 128));
  EXPECT_EQ(test::cbcDecrypt(key(), chain(), slice(f0, 128, 128)), slice(old, 0x4080, 128)) << "a new chain";
  // The expected values show this command returning the 128 bytes at 0x30080, also as one
  // enciphered piece.
  const auto df = in({0xDF, 0x83, 0, 0, 0xFF, 0, 0x03, 0x00, 0x80}, 128).data;
  EXPECT_EQ(test::cbcDecrypt(key(), chain(), df), slice(old, 0x30080, 128));
  // 100 is not a multiple of 16, and encryptFlashPieces needs whole cipher blocks.
  EXPECT_EQ(in({0x3C, 0x01, 0xF0, 0, 0, 0, 0, 0, 100}, 100).sense(), kInvalidField)
      << "not whole cipher blocks";
}

TEST_F(Download, FlashReadsArePlainWithoutEncryption) {
  make({}, test::image("KQ26", 4 * kBank));
  const auto flash = drive->flash();
  // Without encryption the same buffer F0h read returns the flash as stored.
  EXPECT_EQ(in({0x3C, 0x01, 0xF0, 0x00, 0x40, 0x00, 0x00, 0x00, 0x80}, 128).data, slice(flash, 0x4000, 128));
  EXPECT_EQ(in({0xDF, 0x83, 0, 0, 0xFF, 0, 0x03, 0x00, 0x80}, 128).data, slice(flash, 0x30080, 128));
}

// ---------------------------------------------------------------- faults

TEST_F(Download, FaultsReachTheDownloadCommands) {
  DriveSettings s;
  DriveFault failedBlock;
  // Matches on the CDB prefix, so every download write counts, commits included.
  failedBlock.command = {0x3B, 0x05, 0x01};
  // The 458-byte profile goes in one piece, then the first block; the third write fails once.
  failedBlock.skip = 2;  // the profile and the first block pass
  failedBlock.count = 1;
  failedBlock.sense = {0x03, 0x0C, 0x00};
  DriveFault corrupt;
  corrupt.command = {0x3C, 0x01, 0x01};
  corrupt.effect = DriveFault::Effect::Corrupt;
  corrupt.byte = 7;
  corrupt.count = 1;
  DriveFault refusedCommit;
  // This prefix, through control 80h with offset and length zero, matches only a commit without a
  // tag.
  refusedCommit.command = {0x3B, 0x05, 0x01, 0, 0, 0, 0, 0, 0, 0x80};
  refusedCommit.count = 1;
  refusedCommit.sense = {0x05, 0x26, 0x00};
  s.faults = {failedBlock, corrupt, refusedCommit};
  make(s, test::image("KQ26", 1u << 17));
  const auto next = test::image("KQ27", 1u << 17, 2);
  const auto old = drive->flash();
  ASSERT_EQ(profile(plainProfile(kFlashId, 452)), kGood);
  ASSERT_EQ(write(0, slice(next, kBank, 4096), 0x00, 1), kGood);
  const auto back = readBack(0, 4096);
  // The fault inverts the byte (XOR FFh); the data held by the drive stays intact.
  EXPECT_EQ(back[7], static_cast<std::uint8_t>(next[kBank + 7] ^ 0xFF)) << "a corrupted read-back";
  EXPECT_EQ(readBack(0, 4096), slice(next, kBank, 4096)) << "once";
  EXPECT_EQ(write(4096, slice(next, kBank + 4096, 4096), 0x00, 1), (Sense{0x03, 0x0C, 0x00}));
  // The failed block is sent again with the rest, since the fault's count of 1 is used up.
  ASSERT_EQ(blocks(slice(next, kBank, kBank), 1), kGood);
  EXPECT_EQ(commit(1, 0x80), kInvalidParameter) << "the commit refused by the fault";
  EXPECT_EQ(drive->flash(), old);
  // The injected refusal dropped nothing, so the same data commits now without a new profile.
  EXPECT_EQ(commit(1, 0x80), kGood);

  DriveSettings busy;
  DriveFault stays;
  stays.command = {0x3B, 0x05, 0x01};
  // Busy applies to every matching write with no count, so even the first profile piece gets not
  // ready.
  stays.effect = DriveFault::Effect::Busy;
  busy.faults = {stays};
  make(busy, test::image("KQ26", 1u << 17));
  EXPECT_EQ(profile(plainProfile(kFlashId, 452)), kBecomingReady);
  // An hour later the drive is still not ready.
  clock.advance(std::chrono::hours(1));
  EXPECT_EQ(in({0x00}).sense(), kBecomingReady) << "for good";
}

// A part that starts programming and never finishes: what the commit was to
// program is erased, nothing is programmed, and the drive stays not ready
// with the identification it had; commands that program nothing pass.
TEST_F(Download, AFlashThatNeverFinishesProgrammingLeavesErasedSectorsAndABusyDrive) {
  DriveSettings s;
  DriveFault hangs;
  hangs.command = {0x3B, 0x05, 0x01};
  hangs.effect = DriveFault::Effect::NeverFinishes;
  s.faults = {hangs};
  make(s, test::image("KQ26", 1u << 17));
  const auto old = drive->flash();
  const auto next = test::image("KQ27", 1u << 17, 2);
  ASSERT_EQ(profile(plainProfile(kFlashId, 452)), kGood);
  // Data writes only fill the buffer; nothing reaches the flash before a commit.
  ASSERT_EQ(blocks(slice(next, kBank, kBank), 1), kGood) << "the transfer programs nothing";
  ASSERT_EQ(commit(1, 0x80), kGood) << "the commit is taken";
  const auto after = drive->flash();
  EXPECT_TRUE(std::equal(old.begin(), old.begin() + kBank, after.begin())) << "bank 0 untouched";
  // The sectors of bank 1 were erased to FFh, and the programming that should follow never came.
  EXPECT_TRUE(std::all_of(after.begin() + kBank, after.end(), [](std::uint8_t b) { return b == 0xFF; }))
      << "bank 1 erased, not programmed";
  clock.advance(std::chrono::hours(1));
  EXPECT_EQ(in({0x00}).sense(), kBecomingReady) << "for good";
  // The drive never restarts, so it keeps the identification it had.
  EXPECT_EQ(revision(), "KQ26");
}

}  // namespace
}  // namespace zeffra::sim
