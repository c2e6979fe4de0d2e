/*
 * Tests SimDrive's command handling directly, without a machine file. Each test builds a drive
 * from DriveSettings and a flash image, sends CDBs through execute, and checks status, sense,
 * transferred length and answer bytes. The drive shares the fixture's VirtualClock, so tray and
 * spin-up delays are seen by reading or advancing that clock rather than by waiting. Further tests
 * pin the SplitMix64 draws that fault probabilities rely on, and check that every row of the
 * command table is one the dispatch can use.
 */
#include "sim/drive.h"

#include "sim/split_mix64.h"
#include "sim/virtual_clock.h"

#include <gtest/gtest.h>

#include <functional>

#include <set>

namespace zeffra::sim {
namespace {

// One command's outcome: the drive's response and the answer bytes, trimmed to what the drive
// transferred.
struct Result {
  DriveResponse response;
  std::vector<std::uint8_t> data;
};

class DriveModel : public ::testing::Test {
 protected:
  // Replaces any earlier drive. When no flash is given, a 1 << 17 = 131072-byte image is generated
  // from a default description.
  void make(DriveSettings settings = {}, std::vector<std::uint8_t> flash = {}) {
    if (flash.empty()) {
      FirmwareDescription d;
      d.size = 1u << 17;
      flash = makeFirmwareImage(d);
    }
    drive = std::make_unique<SimDrive>(std::move(settings), std::move(flash), clock);
  }
  Result run(std::vector<std::uint8_t> cdb, std::uint32_t length = 0, DataDirection direction = DataDirection::In) {
    // Short CDBs are padded with zeros to 12 bytes, so tests can write only the leading bytes.
    // Empty CDBs and those starting with FFh are left as they are. A test that needs a block
    // shorter than its command calls execute itself, as the 6-byte MODE SENSE(10) below does.
    if (cdb.size() < 12 && !cdb.empty() && cdb[0] != 0xFF) cdb.resize(12, 0);
    Result r;
    // The buffer is pre-filled with EEh so bytes the drive did not write stay recognisable. A zero
    // length sends DataDirection::None.
    r.data.assign(length, 0xEE);
    r.response = drive->execute(cdb, length ? direction : DataDirection::None, r.data);
    r.data.resize(r.response.transferred);
    return r;
  }
  // Status 2 is CHECK CONDITION. Any other status gives an empty Sense, so comparing with a
  // particular sense also fails when the command succeeded.
  static Sense senseOf(const Result& r) { return r.response.status == 2 ? r.response.sense : Sense{}; }
  double seconds() { return std::chrono::duration<double>(clock.now()).count(); }

  VirtualClock clock;
  std::unique_ptr<SimDrive> drive;
};

TEST_F(DriveModel, RefusesWhatItDoesNotUnderstand) {
  make();
  EXPECT_EQ(senseOf(run({0xA8})), (Sense{0x05, 0x20, 0x00})) << "an opcode it does not have";
  Result shortBlock;
  shortBlock.response = drive->execute(std::vector<std::uint8_t>{0x5A, 0, 0x2A, 0, 0, 0}, DataDirection::None, {});
  EXPECT_EQ(senseOf(shortBlock), (Sense{0x05, 0x24, 0x00})) << "a 10-byte command in 6 bytes";
  // INQUIRY with byte 1 = 02h sets the CmdDt bit, which is refused as an invalid field.
  EXPECT_EQ(senseOf(run({0x12, 0x02, 0, 0, 96}, 96)), (Sense{0x05, 0x24, 0x00})) << "CmdDt";
  EXPECT_EQ(senseOf(run({0x3C, 0x01, 0x77, 0, 0, 0, 0, 0, 16}, 16)), (Sense{0x05, 0x24, 0x00})) << "no such buffer";
  // READ BUFFER mode 01h with offset 000400h = 1024 in bytes 3-5 and length 16 in bytes 6-8 is
  // refused, so buffer E2h does not reach 1024 + 16 = 1040 bytes.
  EXPECT_EQ(senseOf(run({0x3C, 0x01, 0xE2, 0, 0x04, 0x00, 0, 0, 16}, 16)), (Sense{0x05, 0x24, 0x00}))
      << "past the end of buffer E2h";
  // MODE SENSE(10) page 2Ah with page control 11b (C0h) asks for saved values, which are refused
  // with 39/00.
  EXPECT_EQ(senseOf(run({0x5A, 0, 0xC0 | 0x2A, 0, 0, 0, 0, 0, 42}, 42)), (Sense{0x05, 0x39, 0x00})) << "saved values";
  // GET EVENT STATUS NOTIFICATION without the Polled bit in byte 1 is refused.
  EXPECT_EQ(senseOf(run({0x4A, 0x00, 0, 0, 0x10, 0, 0, 0, 8}, 8)), (Sense{0x05, 0x24, 0x00})) << "not polled";
}

TEST_F(DriveModel, TrayAndMediumPhases) {
  DriveSettings s;
  s.state.trayOpen = true;
  s.state.medium = Medium::CdRom;
  s.hardware.spinUpSeconds = 4;
  s.hardware.trayMoveSeconds = 1.5;
  make(s);
  const std::vector<std::uint8_t> tur{0x00};
  // Open tray: not ready, medium not present, tray open.
  EXPECT_EQ(senseOf(run(tur)), (Sense{0x02, 0x3A, 0x02}));
  const double before = seconds();
  // START STOP UNIT with byte 4 = 03h (LoEj and Start) loads. The call itself moves the virtual
  // clock by the tray time.
  EXPECT_EQ(run({0x1B, 0, 0, 0, 0x03}).response.status, 0) << "load";
  EXPECT_GE(seconds() - before, 1.5) << "the tray takes its time";
  // Closed but still spinning up: 04/01, becoming ready, until spinUpSeconds have passed.
  EXPECT_EQ(senseOf(run(tur)), (Sense{0x02, 0x04, 0x01}));
  clock.advance(std::chrono::seconds(4));
  // The first command after spin-up reports the not-ready-to-ready change once. The next command
  // succeeds.
  EXPECT_EQ(senseOf(run(tur)), (Sense{0x06, 0x28, 0x00}));
  EXPECT_EQ(run(tur).response.status, 0);
  // A slot loader has no tray to open: the disc comes out.
  DriveSettings slot;
  slot.hardware.loader = Loader::Slot;
  slot.state.medium = Medium::DvdRom;
  make(slot);
  // Byte 1 = 01h is Immed and byte 4 = 02h ejects. Afterwards the sense is 3A/01: no medium, tray
  // closed.
  EXPECT_EQ(run({0x1B, 0x01, 0, 0, 0x02}).response.status, 0);
  EXPECT_EQ(senseOf(run(tur)), (Sense{0x02, 0x3A, 0x01}));
  // Polled GET EVENT STATUS NOTIFICATION for the media class (10h in byte 4), 8 bytes.
  const auto event = run({0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8}, 8);
  ASSERT_EQ(event.data.size(), 8u);
  EXPECT_EQ(event.data[4], 3) << "media removal";
  EXPECT_EQ(event.data[5], 0x01) << "an empty slot reads as an open door, with no medium";
}

// Every vendor-page field gets a distinct value, so each offset of the INQUIRY answer can be
// checked on its own.
TEST_F(DriveModel, VendorPageLayout) {
  DriveSettings s;
  s.vendorPage.signature = "DUVUVERU";
  s.vendorPage.flags = 0x11;
  s.vendorPage.bankModulus = 9;
  s.vendorPage.encryption = 1;
  s.vendorPage.ranges = {{1, 0x1200, 0x12FF}, {5, 0x020000, 0x03FFFF}};
  for (int i = 0; i < 16; ++i) s.vendorPage.key[i] = static_cast<std::uint8_t>(0xA0 + i);
  s.hardware.flashId = std::array<std::uint8_t, 4>{0xBF, 0xD6, 0x00, 0x01};
  make(s);
  const auto standard = run({0x12, 0, 0, 0, 240}, 240);
  EXPECT_EQ(standard.data.size(), 96u) << "without the control bit: standard data";
  // Byte 5, the control byte, = 40h asks for the vendor page instead of the standard data.
  const auto page = run({0x12, 0, 0, 0, 240, 0x40}, 240);
  ASSERT_EQ(page.data.size(), 240u);
  const auto& p = page.data;
  EXPECT_EQ(std::string(p.begin() + 16, p.begin() + 32), "DVD+-RW QX-3N4TR");
  EXPECT_EQ(std::string(p.begin() + 96, p.begin() + 104), "DUVUVERU");
  EXPECT_EQ(p[104] << 8 | p[105], 26 + 16);
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 106, p.begin() + 110), (std::vector<std::uint8_t>{0xBF, 0xD6, 0x00, 0x01}));
  EXPECT_EQ(p[111], 9);
  EXPECT_EQ(p[112], 0x11);
  EXPECT_EQ(p[114], 1);
  EXPECT_EQ(p[115], 2);
  // Each range is an 8-byte record: kind, a zero byte, then first and last as 3-byte big-endian
  // values. 0x1200 to 0x12FF gives 00 12 00 and 00 12 FF, and the second record starts at 124.
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 116, p.begin() + 124),
            (std::vector<std::uint8_t>{1, 0, 0x00, 0x12, 0x00, 0x00, 0x12, 0xFF}));
  EXPECT_EQ(p[124], 5);
  EXPECT_EQ(p[116 + 16], 0xA0) << "the key follows the range records";
  // With two records the key spans 132 to 147, so its last byte AFh is at 131 + 16.
  EXPECT_EQ(p[131 + 16], 0xAF);
}

TEST_F(DriveModel, StrapShowsWhileSelected) {
  DriveSettings s;
  s.hardware.strap = true;
  make(s);
  // The strap reads as bit 1 of byte 4 in the 128-byte answer to DFh 03h. The DFh 04h command sent
  // next must switch it on.
  const auto bit = [&] { return (run({0xDF, 0x03, 0, 0, 0x01, 0, 0, 0x48, 0x10}, 128).data.at(4) >> 1) & 1; };
  EXPECT_EQ(bit(), 0);
  EXPECT_EQ(run({0xDF, 0x04, 0, 0, 0x01, 0, 0, 0x48, 0x16, 0x01}).response.status, 0);
  EXPECT_EQ(bit(), 1);
}

TEST_F(DriveModel, InquiryFromTheBootBlockOrAHardwareError) {
  FirmwareDescription d;
  d.size = 1u << 17;
  auto flash = makeFirmwareImage(d);
  // Clearing one byte of the main inquiry template makes the drive fall back to the boot block's
  // template.
  flash[kInquiryTemplateOffset + 1] = 0;
  make({}, flash);
  const auto boot = run({0x12, 0, 0, 0, 96, 0x40}, 96);
  EXPECT_EQ(std::string(boot.data.begin() + 16, boot.data.begin() + 20), "BOOT") << "and no vendor page";
  // make takes the image by value, so this flash now has both templates cleared, and INQUIRY
  // answers with a hardware error.
  flash[kBootTemplateOffset + 1] = 0;
  make({}, flash);
  EXPECT_EQ(senseOf(run({0x12, 0, 0, 0, 96}, 96)), (Sense{0x04, 0x44, 0x00}));
}

TEST_F(DriveModel, FaultsSkipCountAndRepeatWithTheirSeed) {
  DriveSettings s;
  s.state.medium = Medium::CdRom;
  DriveFault f;
  f.command = {0x00};
  // With skip 1 and count 2, the first TEST UNIT READY passes, the next two get the fault, and
  // later ones pass again. `acted` counts the two.
  f.skip = 1;
  f.count = 2;
  f.sense = {0x03, 0x11, 0x00};
  s.faults.push_back(f);
  make(s);
  std::vector<std::uint8_t> statuses;
  for (int i = 0; i < 5; ++i) statuses.push_back(run({0x00}).response.status);
  EXPECT_EQ(statuses, (std::vector<std::uint8_t>{0, 2, 2, 0, 0}));
  EXPECT_EQ(drive->settings().faults[0].acted, 2u);

  // Each call rebuilds the drive with the given seed, so the pattern depends only on the seed and
  // the sequence of 32 INQUIRY commands.
  const auto pattern = [&](std::uint64_t seed) {
    DriveSettings r;
    r.seed = seed;
    DriveFault half;
    half.command = {0x12};
    half.probability = 0.5;
    half.sense = {0x04, 0x44, 0x00};
    r.faults.push_back(half);
    make(r);
    std::string out;
    for (int i = 0; i < 32; ++i) out += run({0x12, 0, 0, 0, 36}, 36).response.status == 0 ? '.' : 'x';
    return out;
  };
  // SplitMix64 from the drive's seed: the same on every library and compiler.
  EXPECT_EQ(pattern(7), "xx..xxxxxxx......x...xxx..xx.x.x");
  EXPECT_NE(pattern(7), pattern(8));
  EXPECT_NE(pattern(7).find('x'), std::string::npos);
  EXPECT_NE(pattern(7).find('.'), std::string::npos);

  DriveSettings c;
  DriveFault corrupt;
  corrupt.command = {0x12};
  corrupt.effect = DriveFault::Effect::Corrupt;
  corrupt.byte = 32;
  c.faults.push_back(corrupt);
  make(c);
  // Corrupt inverts the chosen byte. Offset 32 of standard INQUIRY data is the first revision
  // byte, 'K', so it comes back as 'K' ^ FFh.
  EXPECT_EQ(run({0x12, 0, 0, 0, 96}, 96).data[32], static_cast<std::uint8_t>('K' ^ 0xFF));
}

// Fixed outputs for seeds 0, 7 and 1. A change to the generator or to uniform() fails here before
// it shifts fault patterns.
TEST(SplitMix64, FirstDrawsOfASeed) {
  SplitMix64 zero(0);
  EXPECT_EQ(zero.next(), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(zero.next(), 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(zero.next(), 0x06C45D188009454Full);
  SplitMix64 seven(7);
  EXPECT_EQ(seven.next(), 0x63CBE1E459320DD7ull);
  EXPECT_DOUBLE_EQ(SplitMix64(1).uniform(), 0.5665615751722809);
}

// The command table describes and does not code: each row must be one the
// dispatch can use.
TEST(CommandTable, RowsAreWellFormed) {
  // `keyAt`: the byte a sub-table's rows are keyed by (0 for the opcodes).
  std::function<void(std::span<const SimDrive::CommandRow>, std::uint8_t)> check =
      [&](std::span<const SimDrive::CommandRow> rows, std::uint8_t keyAt) {
    // check is a std::function so the lambda can call itself for sub-tables. Rows of a sub-table
    // are keyed by byte keyAt and must be 12-byte commands; the top level is keyed by the opcode
    // at byte 0.
    const bool sub = keyAt != 0;
    std::set<std::uint8_t> codes;
    for (const auto& r : rows) {
      SCOPED_TRACE(::testing::Message() << (sub ? "subcommand " : "opcode ") << std::hex << int(r.code));
      EXPECT_TRUE(codes.insert(r.code).second) << "listed twice";
      EXPECT_TRUE(r.cdbLength == 6 || r.cdbLength == 10 || r.cdbLength == 12);
      EXPECT_EQ(r.reserved[0], 0) << "the opcode is not reserved";
      if (sub) {
        EXPECT_EQ(r.cdbLength, 12);
        EXPECT_EQ(r.reserved[keyAt], 0) << "nor the subcommand";
      }
      // A sub-table is checked recursively with its own key byte, which must lie after the
      // parent's key and inside 12 bytes.
      if (!r.sub.empty()) {
        EXPECT_GT(r.subAt, keyAt) << "a sub-table is keyed by a later byte";
        EXPECT_LT(r.subAt, 12);
        check(r.sub, r.subAt);
      }
      // reserved has one entry per byte position. Positions at or past the command's length must
      // be zero.
      for (std::size_t i = r.cdbLength; i < r.reserved.size(); ++i) EXPECT_EQ(r.reserved[i], 0) << "pad byte " << i;
      // Exactly one of handler and sub-table is set.
      EXPECT_NE(r.handler == nullptr, r.sub.empty()) << "a handler or a sub-table";
      // No data phase means no length at all. Width 0 means a fixed length, which must then be
      // positive. Otherwise the length field must lie inside the CDB and none of its bytes may be
      // marked reserved.
      if (r.phase == SimDrive::Phase::None) {
        EXPECT_EQ(r.length.width, 0);
        EXPECT_EQ(r.length.fixed, 0u);
      } else if (r.length.width == 0) {
        EXPECT_GT(r.length.fixed, 0u);
      } else {
        EXPECT_LE(r.length.at + r.length.width, r.cdbLength) << "the length lies inside the block";
        for (std::size_t i = r.length.at; i < r.length.at + r.length.width; ++i) EXPECT_EQ(r.reserved[i], 0);
      }
    }
  };
  check(SimDrive::commandTable(), 0);
}

TEST_F(DriveModel, AnswersAreCutToTheAllocationLengthAtItsPosition) {
  DriveSettings s;
  s.state.medium = Medium::DvdPlusRw;
  make(s);
  // Advances the virtual clock so the loaded disc has become ready before the cases run.
  clock.advance(std::chrono::seconds(10));
  run({0x00});  // takes the unit attention of the loaded disc
  struct Case {
    std::vector<std::uint8_t> cdb;
    std::uint32_t buffer;
    std::size_t moved;
  };
  // Each buffer is larger than `moved`, so the transfer length can come only from the
  // allocation-length field named in the comment. INQUIRY with 0100h = 256 asks for more than the
  // 96 bytes of standard data, so 96 move. READ BUFFER of buffer F0h with 000100h moves 256.
  const Case cases[] = {
      {{0x12, 0, 0, 0, 36}, 96, 36},              // INQUIRY bytes 3-4
      {{0x12, 0, 0, 0x01, 0x00}, 256, 96},        // ... all of the standard data
      {{0x03, 0, 0, 0, 8}, 18, 8},                // REQUEST SENSE byte 4
      {{0x5A, 0x08, 0x2A, 0, 0, 0, 0, 0, 12}, 42, 12},     // MODE SENSE(10) bytes 7-8
      {{0x46, 0x02, 0, 0x03, 0, 0, 0, 0, 10}, 1024, 10},   // GET CONFIGURATION bytes 7-8
      {{0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 4}, 8, 4},        // GET EVENT STATUS bytes 7-8
      {{0x51, 0, 0, 0, 0, 0, 0, 0, 8}, 256, 8},            // READ DISC INFORMATION bytes 7-8
      {{0x3C, 0x01, 0xF0, 0, 0, 0, 0, 0x01, 0x00}, 4096, 256},  // READ BUFFER bytes 6-8
  };
  for (const auto& c : cases) {
    const auto r = run(c.cdb, c.buffer);
    EXPECT_EQ(r.response.status, 0) << std::hex << int(c.cdb[0]);
    EXPECT_EQ(r.response.transferred, c.moved) << std::hex << int(c.cdb[0]);
  }
}

TEST_F(DriveModel, ShortInquiryAndShortAnswers) {
  DriveSettings s;
  s.hardware.inquiryLength = 36;
  DriveFault cut;
  cut.command = {0xDF, 0x11};
  cut.effect = DriveFault::Effect::ShortAnswer;
  cut.bytes = 2;
  s.faults.push_back(cut);
  make(s);
  const auto standard = run({0x12, 0, 0, 0, 96}, 96);
  ASSERT_EQ(standard.data.size(), 36u);
  // With inquiryLength 36, the additional length in byte 4 is 36 - 5 = 31.
  EXPECT_EQ(standard.data[4], 31) << "the additional length says as much";
  EXPECT_EQ(run({0x12, 0, 0, 0, 240, 0x40}, 240).data.size(), 240u) << "the vendor page is whole";
  // The shortAnswer fault cuts DFh 11h's answer to 2 bytes, while the command still reports status
  // 0.
  const auto id = run({0xDF, 0x11}, 128);
  EXPECT_EQ(id.response.status, 0);
  EXPECT_EQ(id.data, (std::vector<std::uint8_t>{0xBF, 0xB4}));
}

}  // namespace
}  // namespace zeffra::sim
