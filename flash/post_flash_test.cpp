// The steps after a flash against a simulated drive: tray cycles, the
// revision check, the read-back verification with its tolerated ranges, the
// NVRAM marker, the final command, and the handshake.
#include "flash/engine_test_support.h"
#include "flash/post_flash.h"

namespace zeffra::testing {
namespace {

// 64 KiB images, so a read-back is 512 chunks of 128 bytes.
constexpr std::size_t k64k = 64 << 10;

class PostFlash : public EngineTest {
 protected:
  // A job whose image is what the drive holds now.
  void startJob(const json& drive) {
    start(drive);
    // The image is the simulator's current flash, so the read-back matches unless a test changes
    // image.
    image = sim().flash();
    job = {};
    job.device = device.get();
    job.image = image.data();
    job.imageSize = static_cast<std::int32_t>(image.size());
  }
  int run() {
    // Cleared first because runPostFlashSteps writes resultCode only on failure; the boolean
    // result is dropped and only the code is checked.
    device->resultCode = 0;
    runPostFlashSteps(*device, job, image);
    return device->resultCode;
  }
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    // The step names of the flash trace lines, in emission order, so whole sequences can be
    // compared.
    for (const auto& line : flashLines()) out.push_back(line["step"]);
    return out;
  }

  std::vector<std::uint8_t> image;
  STRUCT_THREAD_PARAMETER job;
};

TEST_F(PostFlash, StepsRunInTheirOrder) {
  startJob(engineDrive(k64k));
  job.trayCycles = 1;
  job.option23 = true;
  job.newRevision = "KQ26";
  job.option18 = true;
  job.packageFlag0 = true;
  job.packageFlag1 = true;
  EXPECT_EQ(run(), 0);
  // With all five switches on and nothing failing, there is exactly one trace line per step, in
  // the fixed order.
  EXPECT_EQ(steps(), (std::vector<std::string>{"trayCycles", "revision", "verify", "marker", "finalCommand"}));
}

TEST_F(PostFlash, TwoTrayCyclesAreEjectLoadEjectLoadAfterOneWait) {
  startJob(engineDrive(k64k));
  job.trayCycles = 2;
  EXPECT_EQ(run(), 0);
  std::vector<std::uint8_t> sequence;
  for (const auto& c : sim().received()) {
    // START STOP UNIT commands; byte 4 is 02h to eject and 03h to load.
    if (c.cdb[0] == 0x1B) sequence.push_back(c.cdb[4]);
  }
  EXPECT_EQ(sequence, (std::vector<std::uint8_t>{0x02, 0x03, 0x02, 0x03}));
  // The first command is 00h from the single wait, ahead of every eject.
  EXPECT_EQ(sim().received().front().cdb[0], 0x00) << "the wait comes first";
}

// ---------------------------------------------------------------- revision check

TEST_F(PostFlash, RevisionCheckTrimsAndUpperCases) {
  struct Case {
    const char* name;
    const char* driveRevision;
    const char* extended;  // the image's extended revision, checked in extended mode
    const char* newRevision;
    json faults;
    int code;
  };
  // The last case's fault on 12 00 00 00 60 makes identification fail, so the KQ99 mismatch is
  // never compared and the code stays 0.
  const std::vector<Case> cases = {
      {"LowerCaseWithTrailingBlank", "kq7 ", "", "KQ7", json::array(), 0},
      {"BlanksAroundTheNewRevision", "kq7 ", "", "  kq7   ", json::array(), 0},
      {"Differs", "kq7 ", "", "KQ8", json::array(), 42},
      {"Extended", "KQ27", "kq27-1a", "KQ27-1A", json::array(), 0},
      {"ExtendedDiffers", "KQ27", "KQ27-1B", "KQ27-1A", json::array(), 42},
      {"IdentificationFailsIsNoFailure", "KQ27", "", "KQ99",
       json::array({{{"command", "12 00 00 00 60"}, {"effect", "sense"}, {"sense", "04/44/00"}}}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json drive = engineDrive(k64k, json::object(), json::object(), c.faults);
    drive["firmware"]["revision"] = c.driveRevision;
    // An empty extended string leaves the drive without one and runs the check on the plain
    // revision.
    if (*c.extended) drive["firmware"]["extendedRevision"] = c.extended;
    startJob(drive);
    device->extendedRevisionMode = *c.extended != '\0';
    job.option23 = true;
    job.extendedRevision = *c.extended != '\0';
    job.newRevision = c.newRevision;
    EXPECT_EQ(run(), c.code);
  }
}

// ---------------------------------------------------------------- verification

TEST_F(PostFlash, DifferencesPassOnlyInsideTheRangesThatCount) {
  struct Case {
    const char* name;
    json ranges;
    bool option5;
    std::vector<std::uint32_t> differences;
    int code;
  };
  // All three span 1200h-12FFh, the chunks at 1200h and 1280h; a difference at 1234h falls in the
  // chunk at 1200h.
  const json kind1 = {{"kind", 1}, {"first", 0x1200}, {"last", 0x12FF}};
  const json kind5 = {{"kind", 5}, {"first", 0x1200}, {"last", 0x12FF}};
  const json kind0 = {{"kind", 0}, {"first", 0x1200}, {"last", 0x12FF}};
  // Ends exactly at the chunk start 1200h: it excuses 1200h but leaves 1210h to be checked.
  const json endsAtChunkStart = {{"kind", 1}, {"first", 0x1100}, {"last", 0x1200}};
  // Ends one byte later, so after 1200h is excused the rest of that chunk, 1210h included, is not
  // compared.
  const json endsPastChunkStart = {{"kind", 1}, {"first", 0x1100}, {"last", 0x1201}};
  // Covers only 1210h, the byte the first record leaves to be checked.
  const json second = {{"kind", 1}, {"first", 0x1210}, {"last", 0x1210}};
  const std::vector<Case> cases = {
      {"Identical", json::array(), false, {}, 0},
      {"NoRanges", json::array(), false, {0x1234}, 208},
      {"Kind1", {kind1}, false, {0x1234}, 0},
      {"Kind1WithOption5", {kind1}, true, {0x1234}, 0},
      {"Kind5NeverCounts", {kind5}, false, {0x1234}, 208},
      {"Kind0WithoutOption5", {kind0}, false, {0x1234}, 0},
      {"Kind0WithOption5", {kind0}, true, {0x1234}, 208},
      {"OutsideTheRange", {kind1}, false, {0x1300}, 208},
      // A record that ends at the chunk's start covers that byte only: the
      // next difference in the chunk is checked again.
      {"EndsAtTheChunkStart", {endsAtChunkStart}, false, {0x1200, 0x1210}, 208},
      {"EndsAtTheChunkStartAndAnotherCovers", {endsAtChunkStart, second}, false, {0x1200, 0x1210}, 0},
      {"EndsPastTheChunkStartSkipsTheRest", {endsPastChunkStart}, false, {0x1200, 0x1210}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startJob(engineDrive(k64k, {{"ranges", c.ranges}}));
    // XOR with 5Ah changes the expected byte while the simulated flash keeps the original.
    for (const auto a : c.differences) image[a] ^= 0x5A;
    job.option18 = true;
    job.option5 = c.option5;
    EXPECT_EQ(run(), c.code);
  }
}

TEST_F(PostFlash, TheProbeChoosesTheReadCommand) {
  for (const bool readBufferF0 : {true, false}) {
    SCOPED_TRACE(readBufferF0);
    startJob(engineDrive(k64k, json::object(), {{"readBufferF0", readBufferF0}}));
    job.option18 = true;
    EXPECT_EQ(run(), 0);
    // The first READ BUFFER mode 1 buffer F0h command is always the probe.
    const auto readBuffers = received({0x3C, 0x01, 0xF0});
    const auto vendorReads = received({0xDF, 0x83});
    // 65536 / 128 = 512 chunk reads plus the probe; when the probe is refused it is the only READ
    // BUFFER, and all 512 reads use DFh 83h.
    EXPECT_EQ(readBuffers.size(), readBufferF0 ? 1u + 512u : 1u);
    EXPECT_EQ(vendorReads.size(), readBufferF0 ? 0u : 512u);
    if (!readBufferF0) {
      EXPECT_EQ(vendorReads[300].cdb[4], 0xFF);
      // Chunk 300 carries selector FFh in byte 4 and offset 300 x 128 = 38400 in bytes 6-8.
      EXPECT_EQ(be24(vendorReads[300].cdb, 6), 300u * 128);
    }
  }
}

TEST_F(PostFlash, ThePartialLastChunkIsComparedToo) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged);
    startJob(engineDrive(k64k));
    // 507 x 128 = 64896, which leaves 104 bytes, so one extra chunk is read.
    image.resize(65000);  // 507 chunks and 104 bytes
    job.imageSize = 65000;
    // The last whole chunk ends at 64895, so only the extra chunk can catch byte 64990.
    if (damaged) image[64990] ^= 0x01;
    job.option18 = true;
    EXPECT_EQ(run(), damaged ? 208 : 0);
    const auto reads = received({0x3C, 0x01, 0xF0});
    // The probe, 507 whole chunks and the overlapping chunk at 64872.
    ASSERT_EQ(reads.size(), 1u + 508u);
    EXPECT_EQ(be24(reads.back().cdb, 3), 65000u - 128) << "the image's last 128 bytes, nothing past it";
  }
}

// ---------------------------------------------------------------- marker and final command

TEST_F(PostFlash, TheMarkerGoesWhereTheDriveKindSays) {
  struct Case {
    const char* name;
    json profiles;
    std::uint32_t base;
    bool dvdRomBytes;
  };
  // A lone 08h profile gives CD-ROM at 000h; 10h with 08h gives DVD-ROM at 1D0h with five extra
  // writes; the long list falls to 3D0h.
  const std::vector<Case> cases = {
      {"CdRom", {0x08}, 0x000, false},
      {"DvdRom", {0x10, 0x08}, 0x1D0, true},
      {"DvdDual", {0x2B, 0x1B, 0x1A, 0x14, 0x13, 0x12, 0x11, 0x10, 0x0A, 0x09, 0x08}, 0x3D0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startJob(engineDrive(k64k, json::object(), {{"profiles", c.profiles}}));
    job.packageFlag0 = true;
    EXPECT_EQ(run(), 0);
    const auto nvram = sim().settings().nvram;
    // -1 marks an NVRAM address the simulator never had written.
    const auto at = [&](std::uint32_t a) { return nvram.count(a) ? int(nvram.at(a)) : -1; };
    EXPECT_EQ(at(c.base), 'M');
    EXPECT_EQ(at(c.base + 1), 'T');
    EXPECT_EQ(at(c.base + 2), 'B');
    EXPECT_EQ(at(c.base + 3), 'F');
    const auto writes = received({0xDF, 0x8A});
    // Four marker writes, plus 3Ch-3Fh and 35h on DVD-ROM: 4 + 5 = 9.
    EXPECT_EQ(writes.size(), c.dvdRomBytes ? 9u : 4u);
    if (c.dvdRomBytes) {
      for (std::uint32_t a = 0x3C; a <= 0x3F; ++a) EXPECT_EQ(at(a), 0x00) << a;
      EXPECT_EQ(at(0x35), 0x99);
    }
    EXPECT_EQ(received({0xDF, 0x00, 0x40}).size(), 1u);
  }
}

TEST_F(PostFlash, TheFinalCommandCarriesItsGuardAndItsFailureIs42) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    json faults = json::array();
    // The drive refuses the final command with sense 05/24/00, which must become code 42.
    if (fails) faults.push_back({{"command", "DF 0A 00 00 F0"}, {"effect", "sense"}, {"sense", "05/24/00"}});
    startJob(engineDrive(k64k, json::object(), json::object(), faults));
    job.packageFlag1 = true;
    EXPECT_EQ(run(), fails ? 42 : 0);
    // In both cases the command is sent exactly once, not retried, and carries the guard bytes 6Bh
    // 1Dh.
    const auto finals = sent({0xDF, 0x0A, 0x00, 0x00, 0xF0});
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0][10], 0x6B);
    EXPECT_EQ(finals[0][11], 0x1D);
  }
}

// ---------------------------------------------------------------- handshake

TEST_F(PostFlash, HandshakeAnswersTheDrivesChallenge) {
  struct Case {
    const char* name;
    json faults;
    bool ok;
    std::size_t challenges;
  };
  // Three not-ready answers and then a ready one make four challenges; 05/20/00 is not retried, so
  // one challenge and no answer block.
  const std::vector<Case> cases = {
      {"Ready", json::array(), true, 1},
      {"BusyThreeTimes",
       json::array({{{"command", "DF 89"}, {"effect", "sense"}, {"sense", "02/04/01"}, {"count", 3}}}), true, 4},
      {"RefusedAtOnce", json::array({{{"command", "DF 89"}, {"effect", "sense"}, {"sense", "05/20/00"}}}), false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startJob(engineDrive(k64k, json::object(), json::object(), c.faults));
    EXPECT_EQ(device->Handshake(), c.ok);
    EXPECT_EQ(sent({0xDF, 0x89}).size(), c.challenges);
    // The answer block DFh 00h 0Ah 01h is sent only when the whole handshake succeeds.
    EXPECT_EQ(received({0xDF, 0x00, 0x0A, 0x01}).size(), c.ok ? 1u : 0u);
  }
}

TEST_F(PostFlash, HandshakeGivesUpWhenTheDriveStaysBusy) {
  startJob(engineDrive(k64k, json::object(), json::object(),
                       json::array({{{"command", "DF 89"}, {"effect", "sense"}, {"sense", "02/04/01"}}})));
  EXPECT_FALSE(device->Handshake());
  const auto tries = sent({0xDF, 0x89}).size();
  // At 100 ms pauses over 60 s there are at most about 600 tries, within both bounds.
  EXPECT_GT(tries, 100u) << "it kept asking";
  EXPECT_LT(tries, 1000u) << "with a pause between tries";
}

}  // namespace
}  // namespace zeffra::testing
