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

// 256 KiB (262144 bytes): the flash size of the buffer-mode and checksummed drives and the image
// size most tests use.
constexpr std::size_t k256k = 256 << 10;

// Fixture for the older families. Every test scrambles with one fixed table and key, so the
// worker's de-scrambling must undo exactly what `scramble` did here.
class Family : public EngineTest {
 protected:
  // Seeding with 41 makes the table the same on every run; each table byte is the low 8 bits of
  // one draw.
  Family() {
    std::mt19937 random(41);
    for (auto& b : table) b = static_cast<std::uint8_t>(random());
  }
  // A job for the selected drive with `image` stored scrambled, as the
  // package holds it; the revision check is on.
  // With `plain` the image goes in as it is (a checksummed slot, which is
  // never de-scrambled).
  STRUCT_THREAD_PARAMETER jobFor(const std::vector<std::uint8_t>& image, bool plain = false) {
    // `copy` is a member because the job keeps only a pointer into it. A second `jobFor` call
    // replaces it, so a job must run before the next one is made.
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
  // Returns the revision of the first drive found, or an empty text when none is, so a drive that
  // vanished fails the comparison instead of crashing.
  std::string reportedRevision() {
    AtapiDevice fresh;  // identifies the drives anew
    return fresh.EntryAt(0) ? fresh.EntryAt(0)->revision : "";
  }

  // The key is the sum of the new revision's four characters: 75 + 81 + 50 + 55 = 261.
  static constexpr std::int32_t key = 'K' + 'Q' + '2' + '7';
  std::array<std::uint8_t, kScrambleTableSize> table{};
  std::vector<std::uint8_t> copy;
};

// ---------------------------------------------------------------- buffer mode 6/7

json bufferModeDrive(json faults = json::array(), json extra = json::object()) {
  // A 256 KiB drive that speaks buffer mode 6/7. Each key in `extra` replaces the same key of the
  // base entry, which is how a test gives the drive another signature.
  json d = engineDrive(k256k, json::object(), json::object(), std::move(faults));
  d["loader"] = "bufferMode";
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

// Image of 262144 − 1000 = 261144 bytes in 4096-byte blocks: 63 full blocks and a 64th at 63 ×
// 4096 = 258048 holding 4096 − 1000 = 3096 bytes.
TEST_F(Family, BufferModeDriveTakesTheImageInBlocksAndReportsTheNewRevision) {
  start(bufferModeDrive());
  // Not a multiple of the block size: the last block goes out short.
  const auto image = newImage(k256k - 1000);
  EXPECT_EQ(runJob(jobFor(image)), 0);
  const auto flash = sim().flash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_EQ(reportedRevision(), "KQ27");

  // `received` counts what the drive took. 64 mode-6 writes, 64 mode-2 read-backs and a single
  // mode-7 activation mean one write and one check per block, then one activation.
  const auto writes = received({0x3B, 0x06});
  ASSERT_EQ(writes.size(), 64u);
  EXPECT_EQ(be24(writes.back().cdb, 3), 63u * 4096);
  EXPECT_EQ(be24(writes.back().cdb, 6), 4096u - 1000);
  EXPECT_EQ(received({0x3C, 0x02, 0x00}).size(), 64u);
  EXPECT_EQ(received({0x3B, 0x07, 0x00}).size(), 1u);
  EXPECT_TRUE(received({0x3B, 0x05}).empty()) << "no download mode";
  // The probe was refused, the signature taken.
  const auto signature = sent({0xFD, 0xF1});
  // The first FD F1 carries the loader signature from byte 2 on. There is only one because this
  // drive takes it, so the plain command is never needed.
  ASSERT_FALSE(signature.empty());
  EXPECT_TRUE(std::equal(kLoaderSignature.begin(), kLoaderSignature.end(), signature[0].begin() + 2));
  EXPECT_EQ(signature.size(), 1u);
}

// A drive with signature "ABCD" refuses the loader signature. The updater then sends FD F1 with
// bytes 2..11 all zero, traces the probe as "plainSignature", and still flashes the full 256 KiB.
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

// The fault skips three read-backs and damages byte 5 of the fourth, which is block 3's. Block 3
// is therefore written again: writes[3] and writes[4] both sit at 3 × 4096, for 65 writes in all.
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

// Each failure must end with kFlashFailed, both as the job's result and as the device's
// resultCode. Nothing may be activated and the flash must stay unchanged.
TEST_F(Family, BufferModeFailuresEndTheFlashWith42) {
  struct Case {
    const char* name;
    json fault;
    std::size_t writes;  // mode 6 writes sent
    std::size_t reads;   // mode 2 reads sent
  };
  // `sent` counts refused commands too. A write refused three times gives 3 writes and no read. A
  // read refused three times follows a single write. A block that never matches gives 9 writes and
  // 9 reads.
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
    // Snapshot of the flash before the run, to prove that a failed transfer programmed nothing.
    const auto before = sim().flash();
    EXPECT_EQ(runJob(jobFor(newImage(k256k))), kFlashFailed);
    EXPECT_EQ(device->resultCode, kFlashFailed);
    EXPECT_EQ(sent({0x3B, 0x06}).size(), c.writes);
    EXPECT_EQ(sent({0x3C, 0x02}).size(), c.reads);
    EXPECT_TRUE(sent({0x3B, 0x07}).empty()) << "nothing activated";
    EXPECT_EQ(sim().flash(), before);
  }
}

// A download-mode drive answers the probe, so the buffer-mode check settles without sending any
// FDh command.
TEST_F(Family, DownloadDriveAnswersTheProbeAndIsNotTakenForBufferMode) {
  start(engineDrive(k256k));
  EXPECT_FALSE(device->IsBufferModeDrive());
  EXPECT_TRUE(sent({0xFD}).empty());
}

// ---------------------------------------------------------------- checksummed FAh

constexpr std::size_t kChunk = 16384;

// `s` is a plain 16-bit sum of the payload bytes; `r` is the rotating sum.
struct Sums {
  std::uint16_t s = 0;
  std::uint16_t r = 0;
};

// The sums as the drive family defines them, written out independently.
Sums sumsOf(std::span<const std::uint8_t> payload) {
  Sums out;
  for (const std::uint8_t b : payload) {
    out.s = static_cast<std::uint16_t>((out.s + b) & 0xFFFF);
    // Rotate `r` right by one bit within 16 bits, then add the byte. Example: r = 0x0001 rotates
    // to 0x8000, and adding b = 2 gives 0x8002.
    const std::uint16_t rotated = static_cast<std::uint16_t>((out.r & 1) ? (out.r >> 1) | 0x8000 : out.r >> 1);
    out.r = static_cast<std::uint16_t>((rotated + b) & 0xFFFF);
  }
  return out;
}

// A 36-byte header, the payload, and the trailer S, R (little-endian).
std::vector<std::uint8_t> checksummedImage(const std::vector<std::uint8_t>& payload) {
  // 36 header bytes of 0x5A, which are not part of the sums, then the payload, then S and R low
  // byte first.
  std::vector<std::uint8_t> image(36, 0x5A);
  image.insert(image.end(), payload.begin(), payload.end());
  const Sums sums = sumsOf(payload);
  image.insert(image.end(), {static_cast<std::uint8_t>(sums.s), static_cast<std::uint8_t>(sums.s >> 8),
                             static_cast<std::uint8_t>(sums.r), static_cast<std::uint8_t>(sums.r >> 8)});
  return image;
}

// Same pattern as bufferModeDrive, with the checksummed loader.
json checksummedDrive(json faults = json::array(), json extra = json::object()) {
  json d = engineDrive(k256k, json::object(), json::object(), std::move(faults));
  d["loader"] = "checksummed";
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

// Payload of 3 × 16384 + 100 = 49252 bytes. Only the three whole chunks are sent; the 100-byte
// tail only enters the sums.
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
  // Each FAh CDB repeats S and R high byte first, twice. Byte 5 is the chunk's index k, byte 6 is
  // 01h and byte 11 is the chunk count, 3.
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
  // Everything the drive took, in order. The signature command must come before the first FAh
  // chunk.
  const auto all = sim().received();
  const auto firstChunk = std::find_if(all.begin(), all.end(), [](auto& c) { return c.cdb[0] == 0xFA; });
  EXPECT_TRUE(std::any_of(all.begin(), firstChunk, [](auto& c) {
    return c.cdb[0] == 0xFD && std::equal(kLoaderSignature.begin(), kLoaderSignature.end(), c.cdb.begin() + 2);
  }));

  const auto flash = sim().flash();
  // The drive's flash holds only the three chunks: no header, no tail and no trailer.
  EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + 3 * kChunk, flash.begin()));
  EXPECT_EQ(reportedRevision(), "KQ27");
}

// In every case the run fails and the flash is unchanged. `commandsSent` tells whether the image
// checks passed so that INQUIRY and the signature reached the drive.
TEST_F(Family, ChecksummedFailuresEndWith42AndProgramNothing) {
  struct Case {
    const char* name;
    json drive;
    int damagedTrailerByte;  // -1: the trailer is right
    bool commandsSent;
    std::size_t payload = 3 * kChunk;
  };
  const Case cases[] = {
      // A success that sends nothing would leave the old firmware.
      {"PayloadShorterThanAChunk", checksummedDrive(), -1, false, kChunk - 1},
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
    // A payload under 32768 bytes (only the 16383-byte case) is all 0x33. The larger ones are
    // pseudo-random so that wrong sums can show.
    std::vector<std::uint8_t> payload(c.payload, 0x33);
    if (c.payload >= 0x8000) payload = newImage(c.payload);
    auto image = checksummedImage(payload);
    // Trailer index 0 is S's low byte and index 3 is R's high byte; flipping their lowest bit
    // breaks the matching sum.
    if (c.damagedTrailerByte >= 0) image[image.size() - 4 + static_cast<std::size_t>(c.damagedTrailerByte)] ^= 0x01;
    auto job = jobFor(image, true);
    job.alternativePath = true;
    EXPECT_EQ(runJob(job), kFlashFailed);
    // Bad sizes and bad trailers are refused before INQUIRY or FDh is sent. A drive of another
    // signature, or one that refuses the second chunk, has already received both.
    EXPECT_EQ(sent({0x12, 0x00, 0x00, 0x00, 100}).empty(), !c.commandsSent);
    EXPECT_EQ(sent({0xFD}).empty(), !c.commandsSent);
    EXPECT_EQ(sim().flash(), before);
  }
}

// ---------------------------------------------------------------- tray-open FAh

constexpr const char* kTrayOpenProduct = "DVD RW QX-K770B";

// A 256 KiB tray-open-loader drive whose firmware identifies as the tray-open model; `extra`
// entries replace base keys.
json trayOpenDrive(json extra = json::object()) {
  json d = engineDrive(k256k);
  d["loader"] = "trayOpen";
  d["firmware"]["product"] = kTrayOpenProduct;
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

// Sum of the image's big-endian 32-bit words modulo 2^32; 1..3 trailing bytes are ignored.
// Example: bytes 00 00 01 00 add 256.
std::uint32_t wordSum(std::span<const std::uint8_t> image) {
  std::uint32_t t = 0;
  for (std::size_t i = 0; i + 4 <= image.size(); i += 4) {
    // The sum is widened to 64 bits and masked back to 32, so it wraps instead of overflowing.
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

// Byte 5 of each FAh CDB, which holds the chunk's position code.
std::vector<std::uint8_t> chunkCodes(const std::vector<sim::ReceivedCommand>& writes) {
  std::vector<std::uint8_t> codes;
  for (const auto& w : writes) codes.push_back(w.cdb[5]);
  return codes;
}

// A 0x10000-byte image is four 16 KiB chunks, coded 00 (first), FF, FF (middle) and 10 (last).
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

  // One unlock command carrying the unlock guard from byte 2.
  const auto unlock = received({0xF0});
  ASSERT_EQ(unlock.size(), 1u);
  EXPECT_TRUE(std::equal(kUnlockGuard.begin(), kUnlockGuard.end(), unlock[0].cdb.begin() + 2));
  const auto writes = received({0xFA});
  EXPECT_EQ(chunkCodes(writes), std::vector<std::uint8_t>({0x00, 0xFF, 0xFF, 0x10}));
  const std::uint32_t t = wordSum(image);
  for (const auto& w : writes) {
    // Bytes 1..4 and 7..10 each hold the word sum big-endian. be24 takes three bytes and the
    // fourth is ORed in below them.
    EXPECT_EQ(be24(w.cdb, 1) << 8 | w.cdb[4], t);
    EXPECT_EQ(be24(w.cdb, 7) << 8 | w.cdb[10], t);
    EXPECT_EQ(w.cdb[6], 0x01);
    EXPECT_EQ(w.cdb[11], kUnlockGuard.back());
  }
  const auto flash = sim().flash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  // The tray opened for the flash must be closed again when the run ends.
  EXPECT_FALSE(sim().settings().state.trayOpen) << "loaded again";
  EXPECT_EQ(reportedRevision(), "KQ27");
}

// A single-chunk image gets only code 00. kChunk + 1 gives 00, 10. And 3 × kChunk + 7 gives 00,
// FF, FF, 10.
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
    // Every chunk goes out whole, so the last chunk's unused part is whatever the buffer still
    // held.
    for (const auto& w : writes) EXPECT_EQ(w.length, kChunk);
    // The drive programmed every chunk: the image, then what the buffer
    // kept of the chunk before.
    const auto flash = sim().flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    // Example: size 16385 makes rest = 2 × 16384 − 16385 = 16383. Flash bytes 16385..32767 must
    // equal image bytes 1..16383, the part of chunk 0 that the one-byte last chunk did not
    // overwrite.
    const std::size_t rest = c.codes.size() * kChunk - c.size;
    if (c.codes.size() > 1) {
      EXPECT_TRUE(std::equal(flash.begin() + c.size, flash.begin() + c.size + rest, image.begin() + (c.size - kChunk)));
    }
  }
}

// A 32 KiB text-tailed image whose last byte is replaced. NUL and 127 are refused before the
// unlock; a space keeps the image valid, so the drive of another guard is the one that refuses.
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
    // After any failure the tray is loaded again.
    EXPECT_FALSE(sim().settings().state.trayOpen) << "loaded again";
  }
}

// ---------------------------------------------------------------- CBh/CCh

constexpr std::size_t kCcFlash = 0x200000;
// Sizes of the two CBh/CCh images: the main area alone plus its 8-byte trailer, and the whole
// image from 0 through the trailer. The main area starts at 30000h and is 1B0000h bytes long.
constexpr std::size_t kMainOnly = 0x1B0008;
constexpr std::size_t kWhole = 0x1F0008;
constexpr std::size_t kMainAt = 0x30000;
constexpr std::size_t kMainBytes = 0x1B0000;

// A CBh/CCh drive with a 2 MiB flash (200000h); `extra` entries replace base keys.
json ccDrive(json extra = json::object()) {
  json d = engineDrive(kCcFlash);
  d["loader"] = "cc";
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

// 8-byte trailer. Its first two bytes, 12h 34h, come back in the CCh 04h value command.
std::vector<std::uint8_t> trailer() { return {0x12, 0x34, 0, 0, 0, 0, 0, 0}; }

// The main area's firmware (revision KQ27) and its trailer.
std::vector<std::uint8_t> mainOnlyImage() {
  // 1B0000h bytes of firmware plus the trailer: 1B0008h in all.
  auto image = newImage(kMainBytes);
  const auto t = trailer();
  image.insert(image.end(), t.begin(), t.end());
  return image;
}

// A boot area (and what lies up to 30000h), the main area's firmware, trailer.
std::vector<std::uint8_t> wholeImage() {
  // 30000h boot bytes, then 1C0000h main bytes, then the trailer: 1F0008h in all.
  auto image = newImage(kMainAt, "KQ27", 3);
  const auto main = newImage(kWhole - 8 - kMainAt);
  image.insert(image.end(), main.begin(), main.end());
  const auto t = trailer();
  image.insert(image.end(), t.begin(), t.end());
  return image;
}

// One CBh 01h program command as the drive received it.
struct CcProgram {
  std::uint32_t offset;
  std::uint32_t length;
  bool boot;
};

class CcFamily : public Family {
 protected:
  std::vector<CcProgram> programs() {
    std::vector<CcProgram> out;
    for (const auto& c : received({0xCB, 0x01})) {
      // Offset from CDB bytes 2..5 (32-bit, big-endian), length from bytes 6..8, and boot when
      // byte 9 is 01h.
      out.push_back({std::uint32_t{c.cdb[2]} << 24 | be24(c.cdb, 3), be24(c.cdb, 6), c.cdb[9] == 0x01});
    }
    return out;
  }
  // Bytes programmed into the main area, counting every program command not marked as boot.
  std::size_t mainBytesSent() {
    std::size_t n = 0;
    for (const auto& p : programs()) n += p.boot ? 0 : p.length;
    return n;
  }
  // Compares flash[30000h, 1E0000h) with `bytes` starting at `from`.
  bool mainAreaHolds(const std::vector<std::uint8_t>& bytes, std::size_t from) {
    const auto flash = sim().flash();
    return std::equal(flash.begin() + kMainAt, flash.begin() + kMainAt + kMainBytes, bytes.begin() + static_cast<std::ptrdiff_t>(from));
  }
};

// A main-only image lands at 30000h, leaves the boot area as it was, and is sent as 1B0000h bytes
// starting at 30000h.
TEST_F(CcFamily, MainAreaImageIsProgrammedAt30000hAndTheDriveReportsTheNewRevision) {
  start(ccDrive());
  const auto before = sim().flash();
  const auto image = mainOnlyImage();
  EXPECT_EQ(runJob(jobFor(image)), 0);
  EXPECT_TRUE(mainAreaHolds(image, 0));
  const auto flash = sim().flash();
  EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + kMainAt, before.begin())) << "boot area untouched";
  EXPECT_EQ(reportedRevision(), "KQ27");

  EXPECT_EQ(mainBytesSent(), kMainBytes);
  EXPECT_EQ(programs().front().offset, kMainAt);
  // The configuration block went back with its two guard bytes cleared.
  const auto write = received({0xCB, 0x00});
  ASSERT_EQ(write.size(), 1u);
  // The single configuration-block write goes to 020000h.
  EXPECT_EQ(be24(write[0].cdb, 3), 0x020000u);
  // The main area's value from its trailer.
  const auto values = received({0xCC, 0x04});
  ASSERT_EQ(values.size(), 1u);
  // Bytes 2..3 are the trailer's 12h 34h; byte 6 is 1Bh.
  EXPECT_EQ(values[0].cdb, std::vector<std::uint8_t>({0xCC, 0x04, 0x12, 0x34, 0, 0, 0x1B, 0, 0, 0, 0, 0}));
  // 27 = 1B0000h / 10000h: one CBh 04h and one CBh 02h per 64 KiB of main area.
  EXPECT_EQ(received({0xCB, 0x04}).size(), 27u);
  EXPECT_EQ(received({0xCB, 0x02}).size(), 27u);
  const auto selects = received({0xCC, 0x01});
  // The last select command uses code 00h to leave.
  ASSERT_EQ(selects.size(), 3u) << "enter, enter again, leave";
  EXPECT_EQ(selects.back().cdb[2], 0x00);
}

TEST_F(CcFamily, WholeImageTakesTheBootAreaOnlyWithOption5) {
  // With option5 the whole image's first 32 KiB are programmed into the boot area and the drive is
  // found again after its reset. Without option5 only the main area changes.
  for (const bool option5 : {true, false}) {
    SCOPED_TRACE(option5 ? "option5" : "no option5");
    start(ccDrive());
    const auto before = sim().flash();
    const auto image = wholeImage();
    auto job = jobFor(image, true);  // an image of 1F0008h bytes is never de-scrambled
    job.option5 = option5;
    const double started = machine->seconds();
    EXPECT_EQ(runJob(job), 0);
    // The whole image's main area starts 30000h bytes in.
    EXPECT_TRUE(mainAreaHolds(image, kMainAt));
    EXPECT_EQ(mainBytesSent(), kMainBytes) << "the last 64 KiB before the trailer stay behind";
    const auto flash = sim().flash();
    if (option5) {
      EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + 0x8000, image.begin()));
      EXPECT_EQ(flashLines("refind").at(0).value("result", ""), "back");
      EXPECT_GE(machine->seconds() - started, 10.0) << "the drive was gone while it reset";
      const auto values = received({0xCC, 0x04});
      ASSERT_EQ(values.size(), 2u);
      // The first value comes from image bytes 7FFEh and 7FFFh, the last two bytes of the first 32
      // KiB.
      EXPECT_EQ(values[0].cdb[2], image[0x7FFE]);
      EXPECT_EQ(values[0].cdb[3], image[0x7FFF]);
      // kWhole − 10008h = 1E0000h = 30000h + 1B0000h, the first of the 64 KiB that are not
      // programmed.
      EXPECT_EQ(values[1].cdb[2], image[kWhole - 0x10008]);
    } else {
      EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + kMainAt, before.begin()));
      for (const auto& p : programs()) EXPECT_FALSE(p.boot);
      EXPECT_TRUE(flashLines("refind").empty());
    }
    EXPECT_EQ(reportedRevision(), "KQ27");
  }
}

// After the boot area the drive resets and must be back within two minutes. At 100 s the flash
// goes on; at 1000 s the run fails after at least 120 s, with no main bytes sent.
TEST_F(CcFamily, TheDriveLetterComingBackWithinTwoMinutesOrNot) {
  struct Case {
    double resetSeconds;
    int result;
  };
  for (const Case c : {Case{100, 0}, Case{1000, kFlashFailed}}) {
    SCOPED_TRACE(c.resetSeconds);
    start(ccDrive({{"resetSeconds", c.resetSeconds}}));
    auto job = jobFor(wholeImage(), true);
    job.option5 = true;
    const double started = machine->seconds();
    EXPECT_EQ(runJob(job), c.result);
    if (c.result != 0) {
      EXPECT_GE(machine->seconds() - started, 120.0);
      EXPECT_EQ(flashLines("refind").at(0).value("result", ""), "gone");
      EXPECT_EQ(mainBytesSent(), 0u);
    } else {
      EXPECT_EQ(mainBytesSent(), kMainBytes);
    }
  }
}

// A step the drive refuses ends the flash; its trace line still names
// itself "ccStep" and says which step and n failed.
TEST_F(CcFamily, ARefusedStepEndsTheFlashAndItsTraceLineNamesIt) {
  // Only the CBh command whose bytes start 04 00 05 is refused, so the trace line reports cbStep 4
  // and n 5.
  start(ccDrive({{"faults", {{{"command", "CB 04 00 05"}, {"effect", "sense"}, {"sense", "03/0C/00"}}}}}));
  EXPECT_EQ(runJob(jobFor(mainOnlyImage())), kFlashFailed);
  const auto lines = flashLines("ccStep");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("cbStep", 0), 4);
  EXPECT_EQ(lines[0].value("n", 0), 5);
  EXPECT_EQ(lines[0].value("result", ""), "failed");
}

// The drive accepts only the codes in `selectCodes`. The updater tries its select codes in order,
// each from CDB byte 4.
TEST_F(CcFamily, SelectCodesAreTriedInTurnAndADriveOfAnotherCodeRefusesThemAll) {
  struct Case {
    const char* name;
    json codes;
    int result;
  };
  for (const Case& c : {Case{"ThirdCode", json::array({"T604"}), 0}, Case{"OtherCode", json::array({"Z999"}), kFlashFailed}}) {
    SCOPED_TRACE(c.name);
    start(ccDrive({{"selectCodes", c.codes}}));
    const auto before = sim().flash();
    EXPECT_EQ(runJob(jobFor(mainOnlyImage())), c.result);
    const auto selects = sent({0xCC, 0x01});
    ASSERT_GE(selects.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(std::equal(kCcSelectCodes[i].begin(), kCcSelectCodes[i].end(), selects[i].begin() + 4));
    }
    if (c.result != 0) {
      // A drive that accepts none of them sees four select commands and no program command, and
      // its flash stays unchanged.
      EXPECT_EQ(selects.size(), 4u);
      EXPECT_TRUE(programs().empty());
      EXPECT_EQ(sim().flash(), before);
    }
  }
}

TEST_F(CcFamily, ImagesOfOtherSizesAndShortMainAreasAreRefused) {
  start(ccDrive());
  const auto before = sim().flash();
  auto image = mainOnlyImage();
  // One byte past the main-only size fits neither known size, so the job is refused before any CCh
  // 01h or CBh is sent.
  image.push_back(0);
  EXPECT_EQ(runJob(jobFor(image)), kFlashFailed);
  EXPECT_TRUE(sent({0xCC, 0x01}).empty());
  EXPECT_TRUE(sent({0xCB}).empty());
  // An area of the trailer alone has no value 64 KiB before it.
  const std::vector<std::uint8_t> trailerOnly = trailer();
  // Eight bytes have no byte 64 KiB before the trailer, so WriteMainArea refuses them directly.
  EXPECT_FALSE(device->WriteMainArea(trailerOnly, 4096));
  EXPECT_EQ(sim().flash(), before);
}

TEST_F(CcFamily, AConfigurationBlockThatDidNotGoBackKeepsTheAreasProtected) {
  // The write-back's result is not checked; the drive then refuses to program.
  start(ccDrive({{"faults", json::array({{{"command", "CB 00"}, {"effect", "sense"}, {"sense", "05/24/00"}}})}}));
  const auto before = sim().flash();
  EXPECT_EQ(runJob(jobFor(mainOnlyImage())), kFlashFailed);
  // Exactly one program command is sent: the drive refuses it and the flash ends there.
  EXPECT_EQ(programs().size(), 1u) << "the first program command was refused";
  EXPECT_EQ(sim().flash(), before);
}

TEST_F(CcFamily, DrivesOfOtherFamiliesAreNotTakenForCc) {
  // A download-mode drive must not be taken for a CBh/CCh drive.
  start(engineDrive(k256k));
  EXPECT_FALSE(device->IsCcDrive());
}

}  // namespace
}  // namespace zeffra::testing
