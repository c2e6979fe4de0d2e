// The older loader families end to end: a job made as the update makes it
// (a scrambled image copy, the slot's table and key, the new revision)
// runs through the worker against a simulated drive of the family, which
// checks what it receives from its own side. After a success the drive's
// flash holds what the family programs and the drive reports the new
// revision; after a failure the job ends with 42.
#include "crypto/scramble.h"
#include "flash/engine_test_support.h"
#include "flash/guard_bytes.h"
#include "flash/worker.h"

#include <random>

namespace zeffra::testing {
namespace {

constexpr std::size_t k256k = 256 << 10;

class Family : public EngineTest {
 protected:
  Family() {
    std::mt19937 random(41);
    for (auto& b : table) b = static_cast<std::uint8_t>(random());
  }
  // A job for the selected drive with `image` stored scrambled, as the
  // package holds it; the revision check is on.
  STRUCT_THREAD_PARAMETER jobFor(const std::vector<std::uint8_t>& image, bool stored_plain = false) {
    copy = image;
    if (!stored_plain) scramble(copy, table, key);
    STRUCT_THREAD_PARAMETER job;
    job.device = device.get();
    job.image = copy.data();
    job.imageSize = static_cast<std::int32_t>(copy.size());
    job.scrambleTable = table.data();
    job.scrambleKey = key;
    job.imageStoredPlain = stored_plain;
    job.newRevision = "KQ27";
    job.option23 = true;
    return job;
  }
  std::string reportedRevision() {
    AtapiDevice fresh;  // identifies the drives anew
    return fresh.EntryAt(0) ? fresh.EntryAt(0)->revision : "";
  }

  static constexpr std::int32_t key = 'K' + 'Q' + '2' + '7';
  std::array<std::uint8_t, kScrambleTableSize> table{};
  std::vector<std::uint8_t> copy;
};

// ---------------------------------------------------------------- buffer mode 6/7

json bufferModeDrive(json faults = json::array(), json extra = json::object()) {
  json d = engineDrive(k256k, json::object(), json::object(), std::move(faults));
  d["loader"] = "bufferMode";
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

TEST_F(Family, BufferModeDriveTakesTheImageInBlocksAndReportsTheNewRevision) {
  start(bufferModeDrive());
  // Not a multiple of the block size: the last block goes out short.
  const auto image = newImage(k256k - 1000);
  EXPECT_EQ(runJob(jobFor(image)), 0);
  const auto flash = sim().flash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_EQ(reportedRevision(), "KQ27");

  const auto writes = received({0x3B, 0x06});
  ASSERT_EQ(writes.size(), 64u);
  EXPECT_EQ(be24(writes.back().cdb, 3), 63u * 4096);
  EXPECT_EQ(be24(writes.back().cdb, 6), 4096u - 1000);
  EXPECT_EQ(received({0x3C, 0x02, 0x00}).size(), 64u);
  EXPECT_EQ(received({0x3B, 0x07, 0x00}).size(), 1u);
  EXPECT_TRUE(received({0x3B, 0x05}).empty()) << "no download mode";
  // The probe was refused, the signature taken.
  const auto signature = sent({0xFD, 0xF1});
  ASSERT_FALSE(signature.empty());
  EXPECT_TRUE(std::equal(kLoaderSignature.begin(), kLoaderSignature.end(), signature[0].begin() + 2));
  EXPECT_EQ(signature.size(), 1u);
}

TEST_F(Family, BufferModeDriveOfAnotherSignatureRefusesItAndAnswersThePlainCommand) {
  start(bufferModeDrive(json::array(), {{"signature", "ABCD"}}));
  const auto image = newImage(k256k);
  EXPECT_EQ(runJob(jobFor(image)), 0);
  const auto signatures = sent({0xFD, 0xF1});
  ASSERT_EQ(signatures.size(), 2u);
  EXPECT_EQ(signatures[1], std::vector<std::uint8_t>({0xFD, 0xF1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(flashLines("bufferModeProbe").at(0).value("by", ""), "plainSignature");
  EXPECT_EQ(sim().flash(), image);
}

TEST_F(Family, BufferModeBlockMatchingOnItsSecondCycleIsAccepted) {
  // The first read-back of block 3 comes back damaged.
  start(bufferModeDrive({{{"command", "3C 02 00"}, {"effect", "corrupt"}, {"byte", 5}, {"skip", 3}, {"count", 1}}}));
  const auto image = newImage(k256k);
  EXPECT_EQ(runJob(jobFor(image)), 0);
  const auto writes = received({0x3B, 0x06});
  ASSERT_EQ(writes.size(), 65u) << "block 3 written twice, nothing started over";
  EXPECT_EQ(be24(writes[3].cdb, 3), 3u * 4096);
  EXPECT_EQ(be24(writes[4].cdb, 3), 3u * 4096);
  EXPECT_EQ(sim().flash(), image);
}

TEST_F(Family, BufferModeFailuresEndTheFlashWith42) {
  struct Case {
    const char* name;
    json fault;
    std::size_t writes;  // mode 6 writes sent
    std::size_t reads;   // mode 2 reads sent
  };
  const Case cases[] = {
      // Three tries of the first write fail: the transfer ends at once.
      {"WriteFailsThreeTimes", {{"command", "3B 06"}, {"effect", "sense"}, {"sense", "03/0C/00"}, {"count", 3}}, 3, 0},
      {"ReadFailsThreeTimes", {{"command", "3C 02"}, {"effect", "sense"}, {"sense", "03/11/00"}, {"count", 3}}, 1, 3},
      // Block 0 never reads back right: three passes of three cycles.
      {"NeverMatches", {{"command", "3C 02"}, {"effect", "corrupt"}, {"byte", 0}}, 9, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(bufferModeDrive(json::array({c.fault})));
    const auto before = sim().flash();
    EXPECT_EQ(runJob(jobFor(newImage(k256k))), kFlashFailed);
    EXPECT_EQ(device->resultCode, kFlashFailed);
    EXPECT_EQ(sent({0x3B, 0x06}).size(), c.writes);
    EXPECT_EQ(sent({0x3C, 0x02}).size(), c.reads);
    EXPECT_TRUE(sent({0x3B, 0x07}).empty()) << "nothing activated";
    EXPECT_EQ(sim().flash(), before);
  }
}

TEST_F(Family, DownloadDriveAnswersTheProbeAndIsNotTakenForBufferMode) {
  start(engineDrive(k256k));
  EXPECT_FALSE(device->IsBufferModeDrive());
  EXPECT_TRUE(sent({0xFD}).empty());
}

}  // namespace
}  // namespace zeffra::testing
