// Download mode against a simulated drive: banks and their order, commits,
// the encrypted bank and its tag, the flash profile, the legacy F2h set and
// the 512-byte fallback. After every successful flash the drive's flash
// holds the image byte for byte.
#include "flash/engine_test_support.h"
#include "flash/worker.h"

#include <algorithm>

namespace zeffra::testing {
namespace {

constexpr std::size_t k1M = 1 << 20;
constexpr std::size_t k256k = 256 << 10;
constexpr std::size_t k128k = 128 << 10;
constexpr const char* kKey = "00112233445566778899AABBCCDDEEFF";

class Download : public EngineTest {};

// ---------------------------------------------------------------- banks

struct BankCase {
  const char* name;
  int flags;  // vendor page byte 112
  bool option5;
  bool descending;
};

class BankOrder : public EngineTest, public ::testing::WithParamInterface<BankCase> {};

TEST_P(BankOrder, SixteenBanksEachWrittenReadBackAndCommitted) {
  const BankCase& c = GetParam();
  start(engineDrive(k1M, {{"flags", c.flags}}));
  const auto image = newImage(k1M);
  ASSERT_TRUE(device->FlashImage(image, c.option5));

  std::vector<int> expected(16);
  for (int i = 0; i < 16; ++i) expected[i] = c.descending ? 15 - i : i;
  EXPECT_EQ(bankOrder(), expected);
  const auto all = commits();
  ASSERT_EQ(all.size(), 16u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].bank, expected[i]);
    EXPECT_EQ(all[i].length, 0u);
    const bool a0 = c.option5 && all[i].bank == 0;
    EXPECT_EQ(all[i].control, a0 ? 0xA0 : 0x80) << "bank " << int(all[i].bank);
  }
  // 16 blocks of 4096 bytes per bank, each read back.
  const auto writes = downloadWrites();
  EXPECT_EQ(std::count_if(writes.begin(), writes.end(), [](auto& w) { return w.control == 0 && w.length == 4096; }),
            256);
  // Each read back, after the 64-byte probe that tells download mode from
  // buffer mode.
  const auto reads = received({0x3C, 0x01, 0x01});
  ASSERT_EQ(reads.size(), 257u);
  EXPECT_EQ(be24(reads[0].cdb, 6), 64u);
  EXPECT_EQ(sim().flash(), image);
}

INSTANTIATE_TEST_SUITE_P(Orders, BankOrder,
                         ::testing::Values(BankCase{"AscendingOption5", 0x01, true, false},
                                           BankCase{"DescendingOption5", 0x11, true, true},
                                           BankCase{"AscendingWithoutOption5", 0x01, false, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Download, WithoutTheMultiBankBitOneImageAndOneCommit) {
  for (const bool option5 : {true, false}) {
    SCOPED_TRACE(option5);
    start(engineDrive(k1M, {{"flags", 0}}));
    const auto image = newImage(k1M);
    ASSERT_TRUE(device->FlashImage(image, option5));
    const auto writes = downloadWrites();
    ASSERT_EQ(writes.size(), 1u + 256u + 1u) << "profile, blocks, commit";
    for (std::size_t j = 1; j <= 256; ++j) {
      EXPECT_EQ(writes[j].bank, 0);
      EXPECT_EQ(writes[j].offset, (j - 1) * 4096);
    }
    ASSERT_EQ(commits().size(), 1u);
    EXPECT_EQ(commits()[0].control, option5 ? 0xA0 : 0x80);
    EXPECT_EQ(commits()[0].bank, 0);
    EXPECT_EQ(sim().flash(), image);
  }
}

TEST_F(Download, A128kImageGoesAsTwoBanksBankOneFirst) {
  start(engineDrive(k128k, {{"flags", 0}}));
  const auto image = newImage(k128k);
  ASSERT_TRUE(device->FlashImage(image, true));
  EXPECT_EQ(bankOrder(), (std::vector<int>{1, 0}));
  ASSERT_EQ(commits().size(), 2u);
  EXPECT_EQ(commits()[0].control, 0x80);
  EXPECT_EQ(commits()[1].control, 0xA0);
  EXPECT_EQ(sim().flash(), image);
}

// ---------------------------------------------------------------- the encrypted bank

json encryptedPage(int modulus, int flags) {
  return {{"flags", flags}, {"encryption", 1}, {"bankModulus", modulus}, {"key", kKey}};
}
// Flash identifier bytes F9h + FAh = 499, a chip no profile row knows: the
// page tells the drive to take no profile (flags bit 2).
const json kId499 = {{"flashId", "F9 FA 00 00"}};
constexpr int kMultiBankNoProfile = 0x05;
// The default chip BF B4 00 00: BFh + B4h = 371, bank 3 with modulus 8.
constexpr int kMultiBank = 0x01;

TEST_F(Download, EncryptedBankFromTheIdentifierSumAndTheModulus) {
  struct Case {
    int modulus;
    int bank;
  };
  for (const Case c : {Case{9, 3}, Case{5, 4}}) {
    SCOPED_TRACE(c.modulus);
    start(engineDrive(k1M, encryptedPage(c.modulus, kMultiBankNoProfile), kId499));
    const auto image = newImage(k1M);
    ASSERT_TRUE(device->FlashImage(image, false));
    EXPECT_EQ(device->encryptedBank, c.bank);
    ASSERT_EQ(flashLines("encryptedBank").size(), 1u);
    EXPECT_EQ(flashLines("encryptedBank")[0]["bank"], c.bank);
    // Every commit carries 16 bytes; the drive took the encrypted bank's tag.
    ASSERT_EQ(commits().size(), 16u);
    for (const auto& commit : commits()) EXPECT_EQ(commit.length, 16u);
    EXPECT_EQ(sim().flash(), image);
  }
}

TEST_F(Download, AByteOneHundredElevenOfZeroRefusesTheFlash) {
  start(engineDrive(k1M, encryptedPage(0, kMultiBankNoProfile), kId499));
  EXPECT_FALSE(device->FlashImage(newImage(k1M), false));
  EXPECT_TRUE(downloadWrites().empty()) << "nothing sent";
  EXPECT_EQ(flashLines("refused").size(), 1u);
}

TEST_F(Download, ASecondAttemptRestartsTheChainAndTheTag) {
  // The third read-back of the encrypted bank (bank 3, ascending) comes back
  // damaged once: that bank is sent again from its first block.
  const json fault = {{"command", "3C 01 01"}, {"effect", "corrupt"}, {"byte", 7}, {"skip", 3 * 16 + 2}, {"count", 1}};
  start(engineDrive(k256k, encryptedPage(8, kMultiBank), json::object(), json::array({fault})));
  const auto image = newImage(k256k);
  ASSERT_TRUE(device->FlashImage(image, false));
  ASSERT_EQ(device->encryptedBank, 3);

  std::vector<std::pair<int, std::string>> bank3;
  for (const auto& line : flashLines("bank")) {
    if (line["bank"] == 3) bank3.emplace_back(line["attempt"].get<int>(), line["result"].get<std::string>());
  }
  EXPECT_EQ(bank3, (std::vector<std::pair<int, std::string>>{{1, "failed"}, {2, "ok"}}));
  EXPECT_TRUE(flashLines("fallback").empty()) << "the drive accepted the restarted tag";
  EXPECT_EQ(sim().flash(), image);
}

TEST_F(Download, AWrongTagIsRefusedAndTheRightOneAccepted) {
  // The first vendor page comes back with a damaged key byte (the key
  // follows byte 115 when there are no range records): the encrypted bank
  // goes out under the wrong key and its tag does not hold. The drive
  // refuses that commit; the flash starts again and reads the page anew.
  // No profile, so that only the tag can be wrong; banks from the highest
  // down, so that the encrypted bank is the first one committed.
  const json fault = {{"command", "12 00 00 00 F0 40"}, {"effect", "corrupt"}, {"byte", 116}, {"count", 1}};
  start(engineDrive(k256k, encryptedPage(8, kMultiBankNoProfile | 0x10), json::object(), json::array({fault})));
  const auto image = newImage(k256k);
  ASSERT_TRUE(device->FlashImage(image, false));

  std::vector<std::string> commitResults;
  for (const auto& line : flashLines("commit")) {
    commitResults.push_back(std::to_string(line["bank"].get<int>()) + " " + line["result"].get<std::string>());
  }
  EXPECT_EQ(commitResults, (std::vector<std::string>{"3 failed", "3 ok", "2 ok", "1 ok", "0 ok"}));
  EXPECT_EQ(flashLines("fallback").size(), 1u);
  EXPECT_EQ(sim().flash(), image);
}

// ---------------------------------------------------------------- the profile

TEST_F(Download, AnOddProfileIsPaddedAndEncryptedWhenAsked) {
  struct Case {
    const char* name;
    json page;
    std::uint32_t blockSize;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;  // length, control
  };
  const std::vector<Case> cases = {
      {"Plain", {{"flags", 0}}, 4096, {{1004, 0x7F}}},
      {"PlainIn512BytePieces", {{"flags", 0}}, 512, {{512, 0x00}, {492, 0x7F}}},
      {"Encrypted", {{"flags", 0}, {"encryption", 1}, {"key", kKey}}, 4096, {{1024, 0x7F}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(engineDrive(k256k, c.page, {{"flashId", "01 49 14 00"}}));  // a chip with a 997-byte profile
    device->blockSize = c.blockSize;
    const auto image = newImage(k256k);
    ASSERT_TRUE(device->FlashImage(image, false));
    // The profile is what goes out up to its 7Fh piece.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;
    for (const auto& w : downloadWrites()) {
      pieces.emplace_back(w.length, w.control);
      if (w.control == 0x7F) break;
    }
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(sim().flash(), image);
  }
}

TEST_F(Download, NoProfileOrTheZeroBlockAsThePageSays) {
  struct Case {
    int flags;
    std::vector<std::uint32_t> profileLengths;
  };
  for (const Case& c : {Case{0x04, {}}, Case{0x08, {16}}}) {
    SCOPED_TRACE(c.flags);
    // The zero block goes out plain even to a drive that asks for encryption.
    start(engineDrive(k256k, {{"flags", c.flags}, {"encryption", 1}, {"key", kKey}}, {{"flashId", "01 49 14 00"}}));
    const auto image = newImage(k256k);
    ASSERT_TRUE(device->FlashImage(image, false));
    std::vector<std::uint32_t> lengths;
    for (const auto& w : downloadWrites()) {
      if (w.control == 0x7F) lengths.push_back(w.length);
    }
    EXPECT_EQ(lengths, c.profileLengths);
    EXPECT_EQ(sim().flash(), image);
  }
}

// ---------------------------------------------------------------- 512-byte fallback

TEST_F(Download, ADriveThatRejects4096ByteBlocksGetsTheWholeFlashAgainIn512) {
  json drive = engineDrive(k256k, {{"flags", 0x01}});
  drive["largestBlock"] = 512;
  start(drive);
  const auto image = newImage(k256k);
  ASSERT_TRUE(device->FlashImage(image, true));
  EXPECT_EQ(device->blockSize, 512u) << "and it stays there";
  ASSERT_EQ(flashLines("fallback").size(), 1u);
  // The profile went out once before the fallback and once per bank after it.
  const auto writes = downloadWrites();
  EXPECT_EQ(std::count_if(writes.begin(), writes.end(), [](auto& w) { return w.control == 0x7F; }), 1 + 4);
  const auto firstAfter = std::find_if(writes.begin(), writes.end(), [](auto& w) { return w.control == 0x7F; }) + 1;
  const auto secondProfile = std::find_if(firstAfter, writes.end(), [](auto& w) { return w.control == 0x7F; });
  EXPECT_TRUE(std::all_of(secondProfile + 1, writes.end(),
                          [](auto& w) { return w.control != 0 || w.length == 512; }));
  EXPECT_EQ(commits().size(), 4u);
  EXPECT_EQ(sim().flash(), image);
}

TEST_F(Download, A512ByteBlockSizeThatFailsIsTheEnd) {
  const json rejectsAll = {{"command", "3B 05 01"}, {"effect", "sense"}, {"sense", "05/24/00"}};
  start(engineDrive(k256k, {{"flags", 0x01}}, json::object(), json::array({rejectsAll})));
  const auto before = sim().flash();
  EXPECT_FALSE(device->FlashImage(newImage(k256k), false));
  EXPECT_EQ(flashLines("fallback").size(), 1u) << "one fallback, no more";
  EXPECT_EQ(sim().flash(), before);
}

// ---------------------------------------------------------------- 128 KiB and legacy

TEST_F(Download, FlashImage128kCommitsTheFirstBankWith80h) {
  start(engineDrive(k128k, {{"flags", 0}}));
  const auto image = newImage(k128k);
  ASSERT_TRUE(device->FlashImage128k(image, 4096, true));
  EXPECT_EQ(bankOrder(), (std::vector<int>{1, 0}));
  ASSERT_EQ(commits().size(), 2u);
  EXPECT_EQ(commits()[0].control, 0x80);
  EXPECT_EQ(commits()[1].control, 0xA0);
  EXPECT_EQ(sim().flash(), image);
}

TEST_F(Download, FlashImage128kRefusesADriveThatAsksForEncryption) {
  start(engineDrive(k128k, encryptedPage(8, 0)));
  const auto before = sim().flash();
  EXPECT_FALSE(device->FlashImage128k(newImage(k128k), 4096, false));
  EXPECT_TRUE(downloadWrites().empty());
  EXPECT_EQ(sim().flash(), before);
}

TEST_F(Download, LegacyDriveWithoutFlashIdentifier) {
  struct Case {
    const char* name;
    json flashTexts;
    std::size_t enterCommands;
  };
  // A drive answering from its boot block reports revision "0100".
  for (const Case& c : {Case{"Revision KQ26", json::object(), 1}, Case{"Revision 0100", {{"0x4000", "XXXXXXXX"}}, 0}}) {
    SCOPED_TRACE(c.name);
    json drive = engineDrive(k128k, false, {{"flashId", nullptr}});
    drive["loader"] = "legacy";
    if (!c.flashTexts.empty()) drive["flashTexts"] = c.flashTexts;
    start(drive);
    auto image = newImage(k128k);
    STRUCT_THREAD_PARAMETER job;
    job.device = device.get();
    job.image = image.data();
    job.imageSize = static_cast<std::int32_t>(image.size());
    ASSERT_TRUE(Flash128k(job));
    EXPECT_EQ(received({0xF2, 0x01}).size(), c.enterCommands);
    const auto blocks = received({0xF2, 0x03});
    ASSERT_EQ(blocks.size(), 32u);
    for (std::size_t j = 0; j < blocks.size(); ++j) EXPECT_EQ(be24(blocks[j].cdb, 3), j * 4096) << j;
    ASSERT_EQ(received({0xF2, 0x04}).size(), 1u);
    EXPECT_TRUE(downloadWrites().empty());
    EXPECT_EQ(sim().flash(), image);
  }
}

}  // namespace
}  // namespace zeffra::testing
