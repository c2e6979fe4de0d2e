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
  // With `plain` the image goes in as it is (a checksummed slot, which is
  // never de-scrambled).
  STRUCT_THREAD_PARAMETER jobFor(const std::vector<std::uint8_t>& image, bool plain = false) {
    copy = image;
    if (!plain) scramble(copy, table, key);
    STRUCT_THREAD_PARAMETER job;
    job.device = device.get();
    job.image = copy.data();
    job.imageSize = static_cast<std::int32_t>(copy.size());
    job.scrambleTable = table.data();
    job.scrambleKey = key;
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

// ---------------------------------------------------------------- checksummed FAh

constexpr std::size_t kChunk = 16384;

struct Sums {
  std::uint16_t s = 0;
  std::uint16_t r = 0;
};

// The sums as the drive family defines them, written out independently.
Sums sumsOf(std::span<const std::uint8_t> payload) {
  Sums out;
  for (const std::uint8_t b : payload) {
    out.s = static_cast<std::uint16_t>((out.s + b) & 0xFFFF);
    const std::uint16_t rotated = static_cast<std::uint16_t>((out.r & 1) ? (out.r >> 1) | 0x8000 : out.r >> 1);
    out.r = static_cast<std::uint16_t>((rotated + b) & 0xFFFF);
  }
  return out;
}

// A 36-byte header, the payload, and the trailer S, R (little-endian).
std::vector<std::uint8_t> checksummedImage(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> image(36, 0x5A);
  image.insert(image.end(), payload.begin(), payload.end());
  const Sums sums = sumsOf(payload);
  image.insert(image.end(), {static_cast<std::uint8_t>(sums.s), static_cast<std::uint8_t>(sums.s >> 8),
                             static_cast<std::uint8_t>(sums.r), static_cast<std::uint8_t>(sums.r >> 8)});
  return image;
}

json checksummedDrive(json faults = json::array(), json extra = json::object()) {
  json d = engineDrive(k256k, json::object(), json::object(), std::move(faults));
  d["loader"] = "checksummed";
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

TEST_F(Family, ChecksummedDriveGetsWholeChunksAndTheTailCountsInTheSumsOnly) {
  start(checksummedDrive());
  const auto payload = newImage(3 * kChunk + 100);
  auto job = jobFor(checksummedImage(payload), true);
  job.alternativePath = true;
  const double before = machine->seconds();
  EXPECT_EQ(runJob(job), 0);
  EXPECT_GE(machine->seconds() - before, 10.0) << "9 s after the flash, then 1 s";

  const Sums sums = sumsOf(payload);
  const auto chunks = received({0xFA});
  ASSERT_EQ(chunks.size(), 3u);
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const auto& c = chunks[k].cdb;
    EXPECT_EQ(c, std::vector<std::uint8_t>({0xFA, std::uint8_t(sums.s >> 8), std::uint8_t(sums.s), std::uint8_t(sums.r >> 8),
                                            std::uint8_t(sums.r), std::uint8_t(k), 0x01, std::uint8_t(sums.s >> 8),
                                            std::uint8_t(sums.s), std::uint8_t(sums.r >> 8), std::uint8_t(sums.r), 3}));
    EXPECT_EQ(chunks[k].length, kChunk);
  }
  // INQUIRY 100 and the signature came first.
  EXPECT_EQ(received({0x12, 0x00, 0x00, 0x00, 100}).size(), 1u);
  const auto all = sim().received();
  const auto firstChunk = std::find_if(all.begin(), all.end(), [](auto& c) { return c.cdb[0] == 0xFA; });
  EXPECT_TRUE(std::any_of(all.begin(), firstChunk, [](auto& c) {
    return c.cdb[0] == 0xFD && std::equal(kLoaderSignature.begin(), kLoaderSignature.end(), c.cdb.begin() + 2);
  }));

  const auto flash = sim().flash();
  EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + 3 * kChunk, flash.begin()));
  EXPECT_EQ(reportedRevision(), "KQ27");
}

TEST_F(Family, ChecksummedFailuresEndWith42AndProgramNothing) {
  struct Case {
    const char* name;
    json drive;
    int damagedTrailerByte;  // -1: the trailer is right
    bool commandsSent;
  };
  const Case cases[] = {
      {"WrongSumInTrailer", checksummedDrive(), 0, false},
      {"WrongRotatingSumInTrailer", checksummedDrive(), 3, false},
      {"DriveOfAnotherSignature", checksummedDrive(json::array(), {{"signature", "ABCD"}}), -1, true},
      {"SecondChunkRefused",
       checksummedDrive({{{"command", "FA"}, {"effect", "sense"}, {"sense", "03/0C/00"}, {"skip", 1}}}), -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.drive);
    const auto before = sim().flash();
    auto image = checksummedImage(newImage(3 * kChunk));
    if (c.damagedTrailerByte >= 0) image[image.size() - 4 + static_cast<std::size_t>(c.damagedTrailerByte)] ^= 0x01;
    auto job = jobFor(image, true);
    job.alternativePath = true;
    EXPECT_EQ(runJob(job), kFlashFailed);
    EXPECT_EQ(sent({0x12, 0x00, 0x00, 0x00, 100}).empty(), !c.commandsSent);
    EXPECT_EQ(sent({0xFD}).empty(), !c.commandsSent);
    EXPECT_EQ(sim().flash(), before);
  }
}

// ---------------------------------------------------------------- tray-open FAh

constexpr const char* kTrayOpenProduct = "DVD RW QX-K770B";

json trayOpenDrive(json extra = json::object()) {
  json d = engineDrive(k256k);
  d["loader"] = "trayOpen";
  d["firmware"]["product"] = kTrayOpenProduct;
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

std::uint32_t wordSum(std::span<const std::uint8_t> image) {
  std::uint32_t t = 0;
  for (std::size_t i = 0; i + 4 <= image.size(); i += 4) {
    t = static_cast<std::uint32_t>((std::uint64_t{t} + (std::uint32_t{image[i]} << 24 | std::uint32_t{image[i + 1]} << 16 |
                                                        std::uint32_t{image[i + 2]} << 8 | image[i + 3])) &
                                   0xFFFFFFFFu);
  }
  return t;
}

// `size` pseudo-random bytes ending in 16 spaces.
std::vector<std::uint8_t> textTailed(std::size_t size) {
  std::vector<std::uint8_t> image(size);
  std::mt19937 random(static_cast<unsigned>(size));
  for (auto& b : image) b = static_cast<std::uint8_t>(random());
  std::fill(image.end() - 16, image.end(), ' ');
  return image;
}

std::vector<std::uint8_t> chunkCodes(const std::vector<sim::ReceivedCommand>& writes) {
  std::vector<std::uint8_t> codes;
  for (const auto& w : writes) codes.push_back(w.cdb[5]);
  return codes;
}

TEST_F(Family, TrayOpenModelFlashesWithItsTrayOpenAndReportsTheNewRevision) {
  start(trayOpenDrive());
  sim::FirmwareDescription desc;
  desc.identity.product = "DVD RW QX-K770B ";
  desc.identity.revision = "KQ27";
  desc.size = 0x10000 - 16;
  desc.textTail = "QX-K770B KQ27 OK";
  const auto image = sim::makeFirmwareImage(desc);
  ASSERT_EQ(image.size(), 0x10000u);
  auto job = jobFor(image, true);
  job.imageStoredPlain = true;  // the packaging step stores this model's images plain
  EXPECT_EQ(runJob(job), 0);

  const auto unlock = received({0xF0});
  ASSERT_EQ(unlock.size(), 1u);
  EXPECT_TRUE(std::equal(kUnlockGuard.begin(), kUnlockGuard.end(), unlock[0].cdb.begin() + 2));
  const auto writes = received({0xFA});
  EXPECT_EQ(chunkCodes(writes), std::vector<std::uint8_t>({0x00, 0xFF, 0xFF, 0x10}));
  const std::uint32_t t = wordSum(image);
  for (const auto& w : writes) {
    EXPECT_EQ(be24(w.cdb, 1) << 8 | w.cdb[4], t);
    EXPECT_EQ(be24(w.cdb, 7) << 8 | w.cdb[10], t);
    EXPECT_EQ(w.cdb[6], 0x01);
    EXPECT_EQ(w.cdb[11], kUnlockGuard.back());
  }
  const auto flash = sim().flash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_FALSE(sim().settings().state.trayOpen) << "loaded again";
  EXPECT_EQ(reportedRevision(), "KQ27");
}

TEST_F(Family, TrayOpenChunksAndTheBufferThatKeepsThePreviousTail) {
  struct Case {
    std::size_t size;
    std::vector<std::uint8_t> codes;
  };
  for (const Case& c : {Case{kChunk, {0x00}}, Case{kChunk + 1, {0x00, 0x10}}, Case{3 * kChunk + 7, {0x00, 0xFF, 0xFF, 0x10}}}) {
    SCOPED_TRACE(c.size);
    start(trayOpenDrive());
    const auto image = textTailed(c.size);
    auto job = jobFor(image, true);
    job.imageStoredPlain = true;
    job.option23 = false;  // the synthetic image carries no identification
    EXPECT_EQ(runJob(job), 0);
    const auto writes = received({0xFA});
    EXPECT_EQ(chunkCodes(writes), c.codes);
    for (const auto& w : writes) EXPECT_EQ(w.length, kChunk);
    // The drive programmed every chunk: the image, then what the buffer
    // kept of the chunk before.
    const auto flash = sim().flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    const std::size_t rest = c.codes.size() * kChunk - c.size;
    if (c.codes.size() > 1) {
      EXPECT_TRUE(std::equal(flash.begin() + c.size, flash.begin() + c.size + rest, image.begin() + (c.size - kChunk)));
    }
  }
}

TEST_F(Family, TrayOpenFailuresEndWith42AndProgramNothing) {
  struct Case {
    const char* name;
    json extra;
    std::uint8_t lastByte;
    bool unlockSent;
  };
  const Case cases[] = {
      {"ImageEndingInNul", json::object(), 0x00, false},
      {"ImageEndingInByte127", json::object(), 127, false},
      {"DriveOfAnotherUnlockGuard", {{"unlockGuard", "51 58 4B 55 4E 4C 4F 43 4B 00"}}, ' ', true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(trayOpenDrive(c.extra));
    const auto before = sim().flash();
    auto image = textTailed(2 * kChunk);
    image.back() = c.lastByte;
    auto job = jobFor(image, true);
    job.imageStoredPlain = true;
    EXPECT_EQ(runJob(job), kFlashFailed);
    EXPECT_EQ(sent({0xF0}).size(), c.unlockSent ? 1u : 0u);
    EXPECT_EQ(sim().flash(), before);
    EXPECT_FALSE(sim().settings().state.trayOpen) << "loaded again";
  }
}

}  // namespace
}  // namespace zeffra::testing
