// The worker body as one job runs it against a simulated drive: the whole
// road from a scrambled image copy to a drive that reports the new revision,
// the cases that skip de-scrambling, the tray-open model, and failures that
// always end as 42 or 208.
#include "crypto/scramble.h"
#include "flash/engine_test_support.h"
#include "flash/worker.h"

#include <random>

namespace zeffra::testing {
namespace {

constexpr std::size_t k1M = 1 << 20;
constexpr std::size_t k256k = 256 << 10;
constexpr std::size_t k128k = 128 << 10;
constexpr const char* kKey = "00112233445566778899AABBCCDDEEFF";
constexpr const char* kTrayOpenProduct = "DVD RW QX-K770B";

std::array<std::uint8_t, kScrambleTableSize> scrambleTable() {
  std::array<std::uint8_t, kScrambleTableSize> t;
  std::mt19937 random(99);
  for (auto& b : t) b = static_cast<std::uint8_t>(random());
  return t;
}

class Worker : public EngineTest {
 protected:
  // A job for the selected drive whose image copy is `stored` (the bytes
  // as the package holds them).
  STRUCT_THREAD_PARAMETER jobFor(std::vector<std::uint8_t> stored) {
    copy = std::move(stored);
    STRUCT_THREAD_PARAMETER job;
    job.device = device.get();
    job.image = copy.data();
    job.imageSize = static_cast<std::int32_t>(copy.size());
    job.scrambleTable = table.data();
    job.scrambleKey = 'K' + 'Q' + '2' + '7';
    job.newRevision = "KQ27";
    return job;
  }
  std::vector<std::uint8_t> scrambled(std::vector<std::uint8_t> image) {
    scramble(image, table, 'K' + 'Q' + '2' + '7');
    return image;
  }
  std::string reportedRevision() {
    AtapiDevice fresh;  // identifies the drives anew
    return fresh.EntryAt(0) ? fresh.EntryAt(0)->revision : "";
  }

  std::array<std::uint8_t, kScrambleTableSize> table = scrambleTable();
  std::vector<std::uint8_t> copy;
};

// ---------------------------------------------------------------- the whole road

TEST_F(Worker, MultiBankWithAnEncryptedBankEndsWithTheNewRevisionInFlash) {
  struct Case {
    const char* name;
    int largestBlock;
  };
  for (const Case& c : {Case{"Blocks4096", 0}, Case{"RejectsBlocks4096", 512}}) {
    SCOPED_TRACE(c.name);
    // The chip BF B4 00 00: its profile goes out encrypted, and bank
    // (BFh + B4h) mod 8 = 3 too.
    json drive = engineDrive(k1M, {{"flags", 0x01}, {"encryption", 1}, {"bankModulus", 8}, {"key", kKey}});
    if (c.largestBlock) drive["largestBlock"] = c.largestBlock;
    start(drive);
    const auto image = newImage(k1M);
    auto job = jobFor(scrambled(image));
    job.option5 = true;
    job.tagFlag = true;
    job.trayCycles = 1;
    job.option23 = true;
    job.option18 = true;
    job.packageFlag1 = true;
    EXPECT_EQ(runJob(job), 0);
    EXPECT_EQ(device->resultCode, 0);
    EXPECT_EQ(copy, image) << "de-scrambled";
    EXPECT_EQ(sim().flash(), image);
    EXPECT_EQ(device->encryptedBank, 3);
    EXPECT_EQ(flashLines("fallback").size(), c.largestBlock ? 1u : 0u);
    EXPECT_EQ(flashLines("handshake").at(0)["result"], "ok");
    EXPECT_EQ(flashLines("result").back()["code"], 0);
    // The engine's lines never carry the drive's key, in any hex form.
    for (const auto& line : flashLines()) {
      const std::string text = line.dump();
      EXPECT_EQ(text.find("00112233445566778899"), std::string::npos) << text;
      EXPECT_EQ(text.find("00 11 22 33 44 55 66 77"), std::string::npos) << text;
    }
    device.reset();
    EXPECT_EQ(reportedRevision(), "KQ27");
  }
}

// ---------------------------------------------------------------- failures

TEST_F(Worker, AFailureIsAlways42Or208) {
  struct Case {
    const char* name;
    json faults;
    const char* newRevision;
    int code;
  };
  const std::vector<Case> cases = {
      {"EveryDownloadWriteRefused", json::array({{{"command", "3B 05 01"}, {"effect", "sense"}, {"sense", "05/24/00"}}}),
       "KQ27", 42},
      {"EveryReadBackDamaged", json::array({{{"command", "3C 01 01"}, {"effect", "corrupt"}, {"byte", 0}}}), "KQ27",
       42},
      {"DriveKeepsItsRevision", json::array(), "KQ30", 42},
      {"FlashReadsBackWrong", json::array({{{"command", "3C 01 F0"}, {"effect", "corrupt"}, {"byte", 1}, {"skip", 2}}}),
       "KQ27", 208},
      {"FinalCommandRefused",
       json::array({{{"command", "DF 0A 00 00 F0"}, {"effect", "sense"}, {"sense", "05/24/00"}}}), "KQ27", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(engineDrive(k256k, {{"flags", 0x01}}, json::object(), c.faults));
    auto job = jobFor(scrambled(newImage(k256k)));
    job.option23 = true;
    job.option18 = true;
    job.packageFlag1 = true;
    job.newRevision = c.newRevision;
    EXPECT_EQ(runJob(job), c.code);
    EXPECT_EQ(device->resultCode, c.code);
  }
}

TEST_F(Worker, SkipFlashKeepsTheOwnersResultAndSendsNothing) {
  start(engineDrive(k256k));
  auto job = jobFor(scrambled(newImage(k256k)));
  const auto stored = copy;
  job.skipFlash = true;
  device->resultCode = 42;
  EXPECT_EQ(runJob(job), 42);
  EXPECT_EQ(device->resultCode, 42);
  EXPECT_TRUE(sim().received().empty());
  EXPECT_EQ(copy, stored) << "not even de-scrambled";
}

TEST_F(Worker, AScrambledImageWithoutItsTableIsNotFlashed) {
  start(engineDrive(k256k));
  auto job = jobFor(scrambled(newImage(k256k)));
  job.scrambleTable = nullptr;
  EXPECT_EQ(runJob(job), 42);
  EXPECT_TRUE(downloadWrites().empty());
}

TEST_F(Worker, PortLevelEnginesFailUntilTheyAreBuilt) {
  start(engineDrive(k256k));
  for (const bool mtk : {true, false}) {
    auto job = jobFor(newImage(k256k));
    job.useMtkDriver = mtk;
    job.useSerialDriver = !mtk;
    EXPECT_NE(runJob(job), 0);
    EXPECT_TRUE(sim().received().empty());
  }
}

// ---------------------------------------------------------------- de-scrambling

TEST_F(Worker, DescramblingIsSkippedWhereTheImageIsStoredPlain) {
  struct Case {
    const char* name;
    void (*set)(STRUCT_THREAD_PARAMETER&);
    bool descrambles;
  };
  const std::vector<Case> cases = {
      {"Plain", [](STRUCT_THREAD_PARAMETER&) {}, true},
      {"SlotStoredPlain", [](STRUCT_THREAD_PARAMETER& j) { j.imageStoredPlain = true; }, false},
      {"BootFallback", [](STRUCT_THREAD_PARAMETER& j) { j.bootFallback = true; }, false},
      {"ImageFromFile", [](STRUCT_THREAD_PARAMETER& j) { j.imageFromFile = true; }, false},
      {"AlternativePath", [](STRUCT_THREAD_PARAMETER& j) { j.alternativePath = true; }, false},
      {"SerialEngine", [](STRUCT_THREAD_PARAMETER& j) { j.useSerialDriver = true; }, false},
      {"KernelDriverEngine", [](STRUCT_THREAD_PARAMETER& j) { j.useMtkDriver = true; }, true},
      {"Size1F0008h", [](STRUCT_THREAD_PARAMETER& j) { j.imageSize = kUnscrambledImageSize; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    STRUCT_THREAD_PARAMETER job;
    c.set(job);
    EXPECT_EQ(descramblesImage(job), c.descrambles);
  }
}

TEST_F(Worker, TheTrayOpenModelGetsTheUnscrambledImageFromEitherKindOfSlot) {
  // A 128 KiB image takes the download path even on the tray-open model. Its
  // own slot stores the image plain; a slot of placeholder rows stores it
  // scrambled like any other, and the worker must undo that.
  struct Case {
    const char* name;
    bool slotStoredPlain;
  };
  for (const Case c : {Case{"OwnSlot", true}, Case{"PlaceholderSlot", false}}) {
    SCOPED_TRACE(c.name);
    json drive = engineDrive(k128k, {{"flags", 0}});
    drive["firmware"]["product"] = kTrayOpenProduct;
    start(drive);
    const auto image = newImage(k128k);
    auto job = jobFor(c.slotStoredPlain ? image : scrambled(image));
    job.imageStoredPlain = c.slotStoredPlain;
    EXPECT_EQ(runJob(job), 0);
    EXPECT_EQ(flashLines("job").at(0)["trayOpenModel"], true);
    EXPECT_EQ(flashLines("download128k").size(), 1u);
    EXPECT_EQ(sim().flash(), image);
  }
}

TEST_F(Worker, TheTrayOpenModelsTrayIsOpenedForItsFlashAndLoadedAfterwards) {
  struct Case {
    const char* name;
    json faults;
    std::vector<std::uint8_t> trayCommands;  // START STOP UNIT byte 4
  };
  const json trayStuck = {{"command", "1B"}, {"effect", "sense"}, {"sense", "02/53/00"}};
  const std::vector<Case> cases = {
      {"Opens", json::array(), {0x02, 0x03}},
      {"NeverOpensAndIsNotLoaded", json::array({trayStuck}), {0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json drive = engineDrive(k256k, json::object(), json::object(), c.faults);
    drive["firmware"]["product"] = kTrayOpenProduct;
    start(drive);
    auto job = jobFor(newImage(k256k));
    job.imageStoredPlain = true;
    // A drive of the download family, and an image without a text tail:
    // either way the job fails.
    EXPECT_EQ(runJob(job), 42);
    std::vector<std::uint8_t> tray;
    for (const auto& cdb : sent({0x1B})) tray.push_back(cdb[4]);
    EXPECT_EQ(tray, c.trayCommands);
    EXPECT_FALSE(received({0x4A}).empty()) << "the tray was polled";
    EXPECT_TRUE(downloadWrites().empty());
  }
}

}  // namespace
}  // namespace zeffra::testing
