/*
 * Exercises AtapiDevice against a simulated machine. Each test describes drives in JSON (address,
 * firmware, state, injected faults) and builds a TestMachine from it. It then constructs an
 * AtapiDevice, whose constructor already runs the drive scan, since DriveCount is read right after
 * construction. From there it selects a drive, issues commands, and checks the drive table, the
 * outcome fields and the command blocks the simulated drive received. The TestMachine is always
 * created before the device so the scan sees its drives. Groups cover scanning and sort order,
 * selection and identity, transport and timeouts, waiting for ready, the command set's byte
 * layouts, re-finding a vanished drive, and the ASPI path.
 */
#include "drive/atapi_device.h"

#include "drive/drive_messages.h"
#include "drive/test_machine.h"
#include "platform/trace.h"
#include "sim/firmware_image.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zeffra {
namespace {

using nlohmann::json;
using testing::ide;
using testing::simDrive;
using testing::TestMachine;

// Turns a character field of a table entry into a std::string so EXPECT_EQ compares contents
// rather than pointers; the copy stops at the first NUL, so a field the scan left cleared compares
// equal to "".
std::string text(const char* s) { return std::string(s); }

// The order of the drive table, as root paths.
std::vector<std::string> roots(const AtapiDevice& d) {
  // Collects rootPath for indices 0 to DriveCount()-1 only, so EntryAt never gets an out-of-range
  // index here.
  std::vector<std::string> out;
  for (int i = 0; i < d.DriveCount(); ++i) out.push_back(d.EntryAt(i)->rootPath);
  return out;
}

// ---------------------------------------------------------------- the scan

TEST(DriveScan, UsbDriveWithoutAddressSortsAfterTwoDrivesOnTheSecondaryChannel) {
  // The address query of this USB drive fails ("fails"), yet the drive is kept: the scan gives it
  // adapter 2 and target 0, which sorts it after both drives on adapter 1 even though its letter
  // D: comes first.
  auto usb = simDrive("D:", "fails", "KQ30");
  usb["bus"] = "usb";
  // E: is ide(1, 1) and F: is ide(1, 0): on the same adapter, target 0 sorts first, so the
  // expected order is F:, E:, D:.
  TestMachine m({{"drives", {usb, simDrive("E:", ide(1, 1), "KQ27"), simDrive("F:", ide(1, 0), "KQ26")}}});
  AtapiDevice d;
  ASSERT_EQ(d.DriveCount(), 3);
  EXPECT_EQ(roots(d), (std::vector<std::string>{"F:\\", "E:\\", "D:\\"}));
  const auto* last = d.EntryAt(2);
  EXPECT_EQ(last->adapter, 2);
  EXPECT_EQ(last->target, 0);
  EXPECT_EQ(text(last->revision), "KQ30");
  EXPECT_EQ(text(d.EntryAt(0)->revision), "KQ26");
  // vendorProduct is the 8-byte vendor field followed by the 16-byte product field of the INQUIRY
  // answer, padding spaces kept, as the separate vendor check below shows.
  EXPECT_EQ(text(d.EntryAt(0)->vendorProduct), "VEXO    DVD+-RW QX-3N4TR");
  EXPECT_EQ(text(d.EntryAt(0)->vendor), "VEXO    ");
  EXPECT_EQ(d.EntryAt(0)->adapter, 1);
  // Drives found through the pass-through scan carry viaAspi 0; the ASPI scan test expects 1.
  EXPECT_EQ(d.EntryAt(0)->viaAspi, 0);
  // After the scan CurrentIndex is kNoDriveSelected, so every test must call SelectDrive before
  // issuing commands.
  EXPECT_EQ(d.CurrentIndex(), kNoDriveSelected) << "the scan leaves no drive open";
}

// One sort scenario: addresses are handed out to letters D:, E:, F: in order, and order lists the
// roots expected after the scan sorts them.
struct SortCase {
  const char* name;
  std::vector<json> addresses;     // by drive letter D:, E:, ...
  std::vector<std::string> order;  // expected roots
};

// Parameterized over SortCase; each instance name comes from SortCase::name.
class DriveSort : public ::testing::TestWithParam<SortCase> {};

// Builds one simulated drive per address, lettered from D: upward, then compares the scanned table
// order with the expected roots.
TEST_P(DriveSort, OrdersByAdapterPathTargetLun) {
  json drives = json::array();
  char letter = 'D';
  for (const auto& a : GetParam().addresses) drives.push_back(simDrive(std::string(1, letter++) + ":", a));
  TestMachine m({{"drives", drives}});
  AtapiDevice d;
  EXPECT_EQ(roots(d), GetParam().order);
}

// The key order is adapter, path, target, lun (ide arguments: port, target, path, lun). For
// PathOneAfterEveryPathZero: F: (path 0, target 1) precedes E: (path 0, target 5), and D: (path 1)
// comes last despite its target 0. With equal keys the letter order is kept, so the sort is
// stable.
INSTANTIATE_TEST_SUITE_P(
    Keys, DriveSort,
    ::testing::Values(SortCase{"TargetOneAfterTargetZero", {ide(0, 1), ide(0, 0)}, {"E:\\", "D:\\"}},
                      SortCase{"PathOneAfterEveryPathZero", {ide(0, 0, 1), ide(0, 5, 0), ide(0, 1, 0)}, {"F:\\", "E:\\", "D:\\"}},
                      SortCase{"PortBeforePath", {ide(1, 0, 0), ide(0, 0, 1)}, {"E:\\", "D:\\"}},
                      SortCase{"LunAfterTarget", {ide(0, 0, 0, 1), ide(0, 0, 0, 0)}, {"E:\\", "D:\\"}},
                      SortCase{"EqualKeysKeepLetterOrder", {ide(0, 0), ide(0, 0)}, {"D:\\", "E:\\"}}),
    [](const auto& info) { return info.param.name; });

// A: is the first root the scan can meet; it must be inquired and entered like any other, not
// skipped.
TEST(DriveScan, FirstRootOfTheListIsExaminedLikeEveryOther) {
  TestMachine m({{"drives", {simDrive("A:", ide(0, 0))}}});
  AtapiDevice d;
  ASSERT_EQ(d.DriveCount(), 1);
  EXPECT_EQ(text(d.EntryAt(0)->rootPath), "A:\\");
}

// Twelve drives, two targets on each of adapters 0 to 5 (i / 2, i % 2). Only D:'s INQUIRY (opcode
// 12h) goes unanswered.
TEST(DriveScan, TwelveDrivesWhoseFirstNeverAnswersInquiry) {
  json drives = json::array();
  for (int i = 0; i < 12; ++i) {
    auto drive = simDrive(std::string(1, static_cast<char>('D' + i)) + ":", ide(i / 2, i % 2));
    if (i == 0) drive["faults"] = {{{"command", "12"}, {"effect", "noAnswer"}}};
    drives.push_back(drive);
  }
  TestMachine m({{"drives", drives}});
  AtapiDevice d;
  // The unanswered drive keeps its slot with empty identity fields, and the scan still identifies
  // the eleven after it.
  ASSERT_EQ(d.DriveCount(), 12);
  EXPECT_EQ(d.EntryAt(0)->present, 1) << "stays in the table";
  EXPECT_EQ(text(d.EntryAt(0)->vendorProduct), "");
  EXPECT_EQ(text(d.EntryAt(0)->revision), "");
  for (int i = 1; i < 12; ++i) EXPECT_EQ(text(d.EntryAt(i)->revision), "KQ26") << i;
}

// Eighteen drives on adapter 0, targets 0 to 17, so sort order equals letter order. The table
// stops at sixteen, and index 15 is 'D' + 15, that is S:.
TEST(DriveScan, KeepsTheFirstSixteenDrives) {
  json drives = json::array();
  for (int i = 0; i < 18; ++i) drives.push_back(simDrive(std::string(1, static_cast<char>('D' + i)) + ":", ide(0, i)));
  TestMachine m({{"drives", drives}});
  AtapiDevice d;
  EXPECT_EQ(d.DriveCount(), 16);
  EXPECT_EQ(text(d.EntryAt(15)->rootPath), "S:\\");
}

// D: cannot be opened (error 5) and E: reports a zero-length address; both are dropped, only F:
// remains, and lastOpenError keeps the open error.
TEST(DriveScan, DrivesThatCannotBeOpenedOrHaveAnEmptyAddressAreLeftOut) {
  auto denied = simDrive("D:", ide(0, 0));
  denied["openError"] = 5;
  TestMachine m({{"drives", {denied, simDrive("E:", "zeroLength"), simDrive("F:", ide(0, 1))}}});
  AtapiDevice d;
  EXPECT_EQ(roots(d), (std::vector<std::string>{"F:\\"}));
  EXPECT_EQ(d.lastOpenError, 5u);
}

// EntryAt returns null for any index outside 0 to DriveCount()-1, negative included, and
// CurrentEntry is null while no drive is selected.
TEST(DriveScan, EntryAtCountIsNone) {
  TestMachine m({{"drives", {simDrive("D:", ide(0, 0)), simDrive("E:", ide(0, 1))}}});
  AtapiDevice d;
  ASSERT_EQ(d.DriveCount(), 2);
  EXPECT_NE(d.EntryAt(1), nullptr);
  EXPECT_EQ(d.EntryAt(2), nullptr);
  EXPECT_EQ(d.EntryAt(-1), nullptr);
  EXPECT_EQ(d.CurrentEntry(), nullptr);
}

// ---------------------------------------------------------------- selection

TEST(DriveSelection, AbsentEntryKeepsTheOpenDrive) {
  // SelectDrive with an index past the table fails without closing the drive already open.
  // TestUnitReady either succeeds or returns status 2 (check condition); both prove the handle
  // still reaches the drive.
  TestMachine m({{"drives", {simDrive("D:", ide(0, 0))}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  EXPECT_FALSE(d.SelectDrive(1));
  EXPECT_EQ(d.CurrentIndex(), 0);
  EXPECT_TRUE(d.TestUnitReady() || d.outcome.status == 2) << "still open: the command reached the drive";
  EXPECT_EQ(text(d.currentRevision), "KQ26");
  // After CloseDrive the index returns to kNoDriveSelected and commands fail without a drive to
  // send to.
  d.CloseDrive();
  EXPECT_EQ(d.CurrentIndex(), kNoDriveSelected);
  EXPECT_FALSE(d.TestUnitReady());
}

// The vanish fault on DFh 04h (the VendorWriteMemory block) removes the drive for good. A later
// SelectDrive of the same index fails and resets index, adapter and target to -1, with
// kErrorFileNotFound in lastOpenError.
TEST(DriveSelection, OpenFailureSetsIndexAndAddressToMinusOne) {
  auto drive = simDrive("D:", ide(0, 0));
  drive["faults"] = {{{"command", "DF 04"}, {"effect", "vanish"}}};
  TestMachine m({{"drives", {drive}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  d.VendorWriteMemory(0x5000, 1);  // the drive leaves the machine for good
  EXPECT_FALSE(d.SelectDrive(0));
  EXPECT_EQ(d.CurrentIndex(), -1);
  EXPECT_EQ(d.currentAdapter, -1);
  EXPECT_EQ(d.currentTarget, -1);
  EXPECT_EQ(d.lastOpenError, platform::kErrorFileNotFound);
}

// The flash is replaced after the scan, so the table still holds KQ26. SelectDrive copies that
// cached revision, and only RefreshIdentity re-reads the drive and updates both the current copy
// and the table entry.
TEST(DriveIdentity, RefreshReadsWhatTheFlashNowHolds) {
  TestMachine m({{"drives", {simDrive("D:", ide(0, 0))}}});
  AtapiDevice d;
  sim::FirmwareDescription next;
  next.identity.revision = "KQ27";
  next.size = 65536;
  m.drive(0).setFlash(sim::makeFirmwareImage(next));
  ASSERT_TRUE(d.SelectDrive(0));
  EXPECT_EQ(text(d.currentRevision), "KQ26") << "selection copies the table";
  ASSERT_TRUE(d.RefreshIdentity());
  EXPECT_EQ(text(d.currentRevision), "KQ27");
  EXPECT_EQ(text(d.EntryAt(0)->revision), "KQ27");
}

// A drive answering fewer INQUIRY bytes than asked must not inherit what an
// earlier drive left in the buffer: 36 bytes identify it without the
// vendor-specific field, fewer identify nothing. ASPI reports no residual:
// there the missing bytes read as the zeros the buffer was cleared to (a
// drive answering nothing then identifies nothing).
class ShortInquiry : public ::testing::TestWithParam<bool> {};

// In ASPI mode drives get no root and no IDE address, only an adapter and target, and windows98()
// makes the machine use ASPI. Drive 0 answers 96 bytes, drive 1 exactly 36, drive 2 35
// (pass-through) or 0 (ASPI).
TEST_P(ShortInquiry, ADriveIsIdentifiedOnlyByTheBytesItSent) {
  const bool aspi = GetParam();
  const auto drive = [&](int target, const char* product, const char* revision, const char* specific, int length) {
    auto d = simDrive(aspi ? "" : std::string(1, static_cast<char>('D' + target)) + ":", aspi ? json() : ide(0, target));
    if (aspi) d["aspi"] = {{"adapter", 0}, {"target", target}};
    d["firmware"] = {{"product", product}, {"revision", revision}, {"vendorSpecific", specific}, {"size", 65536}};
    d["hardware"] = {{"inquiryLength", length}};
    return d;
  };
  json machine = {{"drives",
                   {drive(0, "DVD+-RW QX-3N4TR", "KQ26", "2009/05/12", 96), drive(1, "DVD-ROM QX-1200A", "KQ30", "2011/02/03", 36),
                    drive(2, "DVD-RW QX-9000", "KQ40", "2012/03/04", aspi ? 0 : 35)}}};
  if (aspi) machine["windows"] = testing::windows98();
  TestMachine m(machine);
  AtapiDevice d;
  ASSERT_EQ(d.DriveCount(), 3);
  // Only the first ten characters of vendorSpecific are compared, because the field may hold more
  // bytes of the 96-byte answer after the date.
  EXPECT_EQ(text(d.EntryAt(0)->product), "DVD+-RW QX-3N4TR");
  EXPECT_EQ(text(d.EntryAt(0)->vendorSpecific).substr(0, 10), "2009/05/12");
  EXPECT_EQ(text(d.EntryAt(1)->product), "DVD-ROM QX-1200A");
  EXPECT_EQ(text(d.EntryAt(1)->revision), "KQ30");
  EXPECT_EQ(text(d.EntryAt(1)->vendorSpecific), "") << "bytes 36-51 never came";
  EXPECT_EQ(text(d.EntryAt(2)->vendorProduct), "") << "too few bytes identify nothing";
  EXPECT_EQ(text(d.EntryAt(2)->revision), "");
  // Selecting drive 2 still works, but Identify fails because its short answer yields no identity.
  ASSERT_TRUE(d.SelectDrive(2));
  EXPECT_FALSE(d.Identify());
}

// Instance names are PassThrough for false and Aspi for true.
INSTANTIATE_TEST_SUITE_P(Transports, ShortInquiry, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Aspi" : "PassThrough"; });

// One extended-revision scenario: the string placed in the firmware image, the revision the scan
// should store, and how many bytes of the F3h answer the drive sends.
struct ExtendedCase {
  const char* name;
  std::string extended;  // in the image; empty: the drive rejects F3h 0Eh 02h
  std::string expected;
  int answered = -1;     // bytes of the F3h answer the drive sends; -1 all
};

class ExtendedRevision : public ::testing::TestWithParam<ExtendedCase> {};

// AtapiDevice(1) turns on extendedRevisionMode, in which the scan also sends F3h 0Eh 02h. A
// second, default device on the same machine must leave extendedRevision empty.
TEST_P(ExtendedRevision, ComesFromTheDriveOrFallsBackToTheRevision) {
  auto drive = simDrive("D:", ide(0, 0));
  if (!GetParam().extended.empty()) drive["firmware"]["extendedRevision"] = GetParam().extended;
  if (GetParam().answered >= 0) {
    drive["faults"] = {{{"command", "F3"}, {"effect", "shortAnswer"}, {"bytes", GetParam().answered}}};
  }
  TestMachine m({{"drives", {drive}}});
  AtapiDevice d(1);
  ASSERT_TRUE(d.extendedRevisionMode);
  EXPECT_EQ(text(d.EntryAt(0)->extendedRevision), GetParam().expected);
  AtapiDevice plain;
  EXPECT_EQ(text(plain.EntryAt(0)->extendedRevision), "") << "read only in extended-revision mode";
}

// A rejected command falls back to the plain revision KQ26. A seven-byte answer still yields
// KQ26-1A, while six bytes count as no answer and also fall back to KQ26.
INSTANTIATE_TEST_SUITE_P(Cases, ExtendedRevision,
                         ::testing::Values(ExtendedCase{"Answered", "KQ26-1A", "KQ26-1A"},
                                           ExtendedCase{"Rejected", "", "KQ26"},
                                           ExtendedCase{"SevenBytes", "KQ26-1A", "KQ26-1A", 7},
                                           ExtendedCase{"SixBytesCountAsNone", "KQ26-1A", "KQ26", 6}),
                         [](const auto& info) { return info.param.name; });

// A vendor inquiry page: the signature at its start, its length field, and whether VendorInquiry
// should accept it.
struct PageCase {
  const char* name;
  const char* signature;
  int length;
  bool valid;
};

class VendorPage : public ::testing::TestWithParam<PageCase> {};

// VendorInquiry accepts the page only for the two signatures in the table; with DUVUVERU the
// length must be at least ten, as 9 is refused and 10 accepted.
TEST_P(VendorPage, NeedsTheSignatureAndALengthOfTen) {
  auto drive = simDrive("D:", ide(0, 0));
  drive["vendorPage"] = {{"signature", GetParam().signature}, {"length", GetParam().length}};
  TestMachine m({{"drives", {drive}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  EXPECT_EQ(d.VendorInquiry(), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Cases, VendorPage,
                         ::testing::Values(PageCase{"SecondSignatureLengthNine", "DUVUVERU", 9, false},
                                           PageCase{"SecondSignatureLengthTen", "DUVUVERU", 10, true},
                                           PageCase{"FirstSignature", "TARNVELD", 26, true},
                                           PageCase{"OtherSignature", "TARNVELT", 26, false}),
                         [](const auto& info) { return info.param.name; });

// D: has a vendor page carrying the flash identifier, E: has no page but answers DFh 11h, and F:
// has neither. ReadFlashId leaves the four identifier bytes at the start of ReadBuffer.
TEST(VendorPage, FlashIdentifierFromThePageOrFromTheVendorCommand) {
  auto paged = simDrive("D:", ide(0, 0));
  paged["hardware"] = {{"flashId", "C2 20 00 16"}};
  auto pageless = simDrive("E:", ide(0, 1));
  pageless["vendorPage"] = false;
  pageless["hardware"] = {{"flashId", "DA C8 00 00"}};
  auto none = simDrive("F:", ide(0, 2));
  none["vendorPage"] = false;
  none["hardware"] = {{"flashId", nullptr}};
  TestMachine m({{"drives", {paged, pageless, none}}});
  AtapiDevice d;
  const auto id = [&] { return std::vector<std::uint8_t>(d.ReadBuffer(), d.ReadBuffer() + 4); };
  ASSERT_TRUE(d.SelectDrive(0));
  ASSERT_TRUE(d.ReadFlashId());
  EXPECT_EQ(id(), (std::vector<std::uint8_t>{0xC2, 0x20, 0x00, 0x16}));
  // With the received log cleared, a second ReadFlashId on D: sends exactly one command, the page
  // inquiry, so the identifier comes from the page alone.
  m.drive(0).clearReceived();
  ASSERT_TRUE(d.ReadFlashId());
  EXPECT_EQ(m.drive(0).received().size(), 1u) << "no DFh 11h when the page carries the identifier";
  ASSERT_TRUE(d.SelectDrive(1));
  ASSERT_TRUE(d.ReadFlashId());
  EXPECT_EQ(id(), (std::vector<std::uint8_t>{0xDA, 0xC8, 0x00, 0x00}));
  // Without a page and without an identifier from DFh 11h, ReadFlashId fails.
  ASSERT_TRUE(d.SelectDrive(2));
  EXPECT_FALSE(d.ReadFlashId());
}

// ---------------------------------------------------------------- transport

TEST(Transport, SixAndTenByteCommandsGoOutAsTwelveBytes) {
  // TEST UNIT READY and START STOP are 6-byte commands and MODE SENSE(10) is 10 bytes, yet every
  // block the drive receives is 12 bytes long. Four calls give four received blocks.
  TestMachine m({{"drives", {simDrive("D:", ide(0, 0))}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  m.drive(0).clearReceived();
  d.TestUnitReady();
  d.StopSpindle();
  d.PreventAllowRemoval(false, false, 0);
  d.ModeSense10(false, 0, 0x2A, 42, 0);
  for (const auto& c : m.drive(0).received()) EXPECT_EQ(c.cdb.size(), 12u) << std::hex << int(c.cdb[0]);
  EXPECT_EQ(m.drive(0).received().size(), 4u);
}

// A no-data scenario: the system description, whether the drive loses commands that move no data,
// whether the scan should turn the workaround on, and how TEST UNIT READY should then arrive.
struct NoDataCase {
  const char* name;
  json windows;
  json lost;             // the system drops commands without data (noDataCommandsLost)
  bool workaround;       // expected after the scan
  sim::DataDirection testUnitReadyDirection;
  std::uint32_t testUnitReadyLength;
};

class NoDataWorkaround : public ::testing::TestWithParam<NoDataCase> {};

// The scan runs the probe on the first drive, and afterwards neither the plain nor the persistent
// lock may remain set.
TEST_P(NoDataWorkaround, ProbedOnTheFirstDriveAndAppliedToCommandsWithoutData) {
  const auto& p = GetParam();
  auto drive = simDrive("D:", ide(0, 0));
  drive["noDataCommandsLost"] = p.lost;
  TestMachine m({{"windows", p.windows}, {"drives", {drive}}});
  AtapiDevice d;
  EXPECT_EQ(d.noDataWorkaround, p.workaround);
  EXPECT_FALSE(m.drive(0).settings().state.prevent) << "the probe leaves the lock as it found it";
  EXPECT_FALSE(m.drive(0).settings().state.persistentPrevent);
  ASSERT_TRUE(d.SelectDrive(0));
  m.drive(0).clearReceived();
  // With the workaround, TEST UNIT READY goes out as a 16-byte data-in transfer, and a zero-length
  // WRITE BUFFER keeps its data-out direction but is padded to 16 bytes. Without it both carry no
  // data, with direction None for TEST UNIT READY.
  d.TestUnitReady();
  d.WriteBufferData(0x05, 0x01, 0x80, 0, 0);
  const auto got = m.drive(0).received();
  ASSERT_EQ(got.size(), 2u) << "both reached the drive";
  EXPECT_EQ(got[0].direction, p.testUnitReadyDirection);
  EXPECT_EQ(got[0].length, p.testUnitReadyLength);
  // A data-out command without data keeps its direction.
  EXPECT_EQ(got[1].direction, p.workaround ? sim::DataDirection::Out : sim::DataDirection::None);
  EXPECT_EQ(got[1].length, p.workaround ? 16u : 0u);
}

// Only a WoW64 system that drops no-data commands ends with the workaround on; a working WoW64
// system and the default system leave it off.
INSTANTIATE_TEST_SUITE_P(
    Systems, NoDataWorkaround,
    ::testing::Values(NoDataCase{"Wow64DroppingNoData", testing::windows7x64Wow64(), true, true, sim::DataDirection::In, 16},
                      NoDataCase{"Wow64Working", testing::windows7x64Wow64(), false, false, sim::DataDirection::None, 0},
                      NoDataCase{"ThirtyTwoBit", json::object(), false, false, sim::DataDirection::None, 0}),
    [](const auto& info) { return info.param.name; });

TEST(NoDataWorkaround, TheProbeTriesThePersistentLockAndRestoresIt) {
  // Plain PREVENT ALLOW is lost on the way, the persistent one arrives: the
  // probe's last step takes effect, is undone with the persistent bit, and
  // no-data commands count as working.
  auto drive = simDrive("D:", ide(0, 0));
  // The received sequence is sense, sense, persistent prevent, sense, persistent allow. The plain
  // PREVENT sent after the first read is lost, so it never appears, and the second read shows no
  // change. Byte 4 of 1Eh is 03h for persistent prevent and 02h for persistent allow.
  drive["noDataCommandsLost"] = "exceptPersistentPrevent";
  TestMachine m({{"windows", testing::windows7x64Wow64()}, {"drives", {drive}}});
  AtapiDevice d;
  EXPECT_FALSE(d.noDataWorkaround);
  std::vector<std::string> seen;
  for (const auto& c : m.drive(0).received()) {
    if (c.cdb[0] == 0x5A) seen.push_back("sense");
    if (c.cdb[0] == 0x1E) seen.push_back(c.cdb[4] == 0x03 ? "persistent prevent" : c.cdb[4] == 0x02 ? "persistent allow" : "plain");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"sense", "sense", "persistent prevent", "sense", "persistent allow"}));
  EXPECT_FALSE(m.drive(0).settings().state.persistentPrevent);
  EXPECT_FALSE(m.drive(0).settings().state.prevent);
}

// The capabilities page is cut to 14 bytes, indices 0 to 13. The lock bit sits in byte 14 (see the
// eject test), so the first read already lacks it and the probe stops there, leaving the
// workaround off.
TEST(NoDataWorkaround, ACapabilitiesPageShortOfTheLockByteFailsTheProbe) {
  auto drive = simDrive("D:", ide(0, 0));
  drive["noDataCommandsLost"] = true;
  drive["faults"] = {{{"command", "5A"}, {"effect", "shortAnswer"}, {"bytes", 14}}};
  TestMachine m({{"windows", testing::windows7x64Wow64()}, {"drives", {drive}}});
  AtapiDevice d;
  EXPECT_FALSE(d.noDataWorkaround) << "no lock state was read: nothing is known about no-data commands";
  int pages = 0;
  for (const auto& c : m.drive(0).received()) {
    if (c.cdb[0] == 0x5A) ++pages;
  }
  EXPECT_EQ(pages, 1) << "the probe ends at its first read";
}

// One failure mode injected into the vendor read: the expected status, sense triple, lastIoError
// and whether the command counts as timed out.
struct FailureCase {
  const char* name;
  json fault;
  std::uint8_t status;
  std::uint8_t senseKey, asc, ascq;
  std::uint32_t ioError;
  bool timedOut;
};

class CommandFailure : public ::testing::TestWithParam<FailureCase> {};

// With a 20-second timeout, VendorReadMemory (DFh 03h) must fail. Only a check condition (status
// 2) fills the sense fields, and transport failures leave status 0 with the error in lastIoError.
// No bytes count as transferred, and lastCdb records the block even on failure.
TEST_P(CommandFailure, CheckConditionCarriesSenseATransportFailureDoesNot) {
  const auto& p = GetParam();
  auto drive = simDrive("D:", ide(0, 0));
  drive["faults"] = {p.fault};
  TestMachine m({{"drives", {drive}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  d.SetTimeout(20);
  const double before = m.seconds();
  EXPECT_FALSE(d.VendorReadMemory(0x4810));
  EXPECT_EQ(d.outcome.status, p.status);
  EXPECT_EQ(d.outcome.senseKey, p.senseKey);
  EXPECT_EQ(d.outcome.asc, p.asc);
  EXPECT_EQ(d.outcome.ascq, p.ascq);
  EXPECT_EQ(d.outcome.bytesTransferred, 0u);
  EXPECT_EQ(d.outcome.timedOut, p.timedOut);
  EXPECT_EQ(d.lastIoError, p.ioError);
  EXPECT_EQ(d.outcome.lastCdb[0], 0xDF);
  if (p.timedOut) {
    EXPECT_GE(m.seconds() - before, 20.0) << "the drive was given the whole timeout";
  }
}

// LateAnswer replies after 30 seconds, beyond the 20-second timeout, so it is handled exactly like
// no answer at all: timedOut and error 121.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandFailure,
    ::testing::Values(
        FailureCase{"CheckCondition", {{"command", "DF 03"}, {"effect", "sense"}, {"sense", "05/24/00"}}, 2, 5, 0x24, 0, 0, false},
        FailureCase{"TransportError", {{"command", "DF"}, {"effect", "transportError"}, {"error", 1117}}, 0, 0, 0, 0, 1117, false},
        FailureCase{"NoAnswer", {{"command", "DF"}, {"effect", "noAnswer"}}, 0, 0, 0, 0, 121, true},
        FailureCase{"LateAnswer", {{"command", "DF"}, {"effect", "noAnswer"}, {"seconds", 30}}, 0, 0, 0, 0, 121, true}),
    [](const auto& info) { return info.param.name; });

// A reply after 5 seconds stays inside the 20-second timeout, so the read completes good with its
// 128 bytes and the outcome records at least 5 seconds elapsed.
TEST(Transport, LateAnswerWithinTheTimeoutCompletesGood) {
  auto drive = simDrive("D:", ide(0, 0));
  drive["faults"] = {{{"command", "DF"}, {"effect", "noAnswer"}, {"seconds", 5}}};
  TestMachine m({{"drives", {drive}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  d.SetTimeout(20);
  EXPECT_TRUE(d.VendorReadMemory(0x4810));
  EXPECT_EQ(d.outcome.bytesTransferred, 128u);
  EXPECT_GE(d.outcome.elapsedSeconds, 5.0);
}

// A command on a closed drive fails before anything is built: status stays 1 and lastCdb[4] stays
// 96 from the earlier INQUIRY instead of becoming 36. A read longer than kTransferBufferSize is
// refused the same way, even with a drive open.
TEST(Transport, CommandsOnAClosedDriveLeaveTheOutcomeAlone) {
  TestMachine m({{"drives", {simDrive("D:", ide(0, 0))}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  ASSERT_TRUE(d.Inquiry(false, false, 0, 96, 0));
  d.CloseDrive();
  EXPECT_FALSE(d.Inquiry(false, false, 0, 36, 0));
  EXPECT_EQ(d.outcome.status, 1);
  EXPECT_EQ(d.outcome.lastCdb[4], 96);
  ASSERT_TRUE(d.SelectDrive(0));
  EXPECT_FALSE(d.ReadBufferData(1, 1, 0, kTransferBufferSize + 1, 0)) << "longer than the buffers";
  EXPECT_EQ(d.outcome.lastCdb[4], 96);
}

// Trace lines are captured in memory while the device lives in its own block, so its destructor
// has run before the lines are read. Capture is then switched off and cleared so later tests start
// empty.
TEST(Transport, TraceHasTheCommandButNeverTheVendorPageKey) {
  auto drive = simDrive("D:", ide(0, 0));
  drive["vendorPage"] = {{"key", "A1B2C3D4E5F60718293A4B5C6D7E8F90"}};
  TestMachine m({{"drives", {drive}}});
  platform::trace::captureInMemory(true);
  platform::trace::clearCaptured();
  {
    AtapiDevice d;
    ASSERT_TRUE(d.SelectDrive(0));
    ASSERT_TRUE(d.VendorInquiry());
  }
  const auto lines = platform::trace::captured();
  platform::trace::captureInMemory(false);
  platform::trace::clearCaptured();
  bool sawPage = false;
  for (const auto& line : lines) {
    const auto dump = line.dump();
    // Every traced line is searched for the start of the page's key in upper and lower case, with
    // and without a space between bytes.
    for (const char* key : {"A1B2", "A1 B2", "a1b2", "a1 b2"}) EXPECT_EQ(dump.find(key), std::string::npos) << dump;
    // The page inquiry is INQUIRY with allocation length F0h, 240 bytes, and 40h in the control
    // byte; its trace line must report direction in, length 240, status 1 and empty sense.
    if (line.value("type", "") == "scsi" && line["cdb"] == "12 00 00 00 F0 40 00 00 00 00 00 00") {
      sawPage = true;
      EXPECT_EQ(line["direction"], "in");
      EXPECT_EQ(line["length"], 240);
      EXPECT_EQ(line["status"], 1);
      EXPECT_EQ(line["sense"], "00/00/00");
    }
  }
  EXPECT_TRUE(sawPage);
}

// ---------------------------------------------------------------- waiting

TEST(WaitReady, SixtySecondsOfBusyAnswersRunOut) {
  // TEST UNIT READY answers busy (02h/04h) for 500 seconds. WaitReady(60) gives up after 60
  // seconds and under 61, leaving the busy sense in the outcome.
  auto drive = simDrive("D:", ide(0, 0));
  drive["state"] = {{"medium", "dvd-rom"}};
  drive["faults"] = {{{"command", "00"}, {"effect", "busy"}, {"seconds", 500}, {"count", 1}}};
  TestMachine m({{"drives", {drive}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  const double start = m.seconds();
  EXPECT_FALSE(d.WaitReady(60));
  EXPECT_GE(m.seconds() - start, 60.0);
  EXPECT_LT(m.seconds() - start, 61.0);
  EXPECT_TRUE(d.SenseIs(0x02, 0x04));
}

// A limit of 0 means no limit: WaitReady keeps polling through the 500 busy seconds and returns
// true with the final good status.
TEST(WaitReady, ZeroWaitsAsLongAsTheDriveNeeds) {
  auto drive = simDrive("D:", ide(0, 0));
  drive["state"] = {{"medium", "dvd-rom"}};
  drive["faults"] = {{{"command", "00"}, {"effect", "busy"}, {"seconds", 500}, {"count", 1}}};
  TestMachine m({{"drives", {drive}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  const double start = m.seconds();
  EXPECT_TRUE(d.WaitReady(0));
  EXPECT_GE(m.seconds() - start, 500.0);
  EXPECT_LT(m.seconds() - start, 501.0);
  EXPECT_EQ(d.outcome.status, 1);
}

// Loading the tray starts an 8-second spin-up, and right after it TEST UNIT READY reports 02h/04h.
// WaitReady returns once the drive is ready, at least 7 seconds later, having consumed the unit
// attention the load raised, so the next TEST UNIT READY succeeds.
TEST(WaitReady, ThroughBecomingReadyAndTheUnitAttentionOfALoad) {
  auto drive = simDrive("D:", ide(0, 0));
  drive["state"] = {{"medium", "dvd+rw"}, {"tray", "open"}};
  drive["hardware"] = {{"spinUpSeconds", 8}};
  TestMachine m({{"drives", {drive}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  EXPECT_TRUE(d.IsTrayOpen());
  ASSERT_TRUE(d.LoadTray());
  EXPECT_FALSE(d.IsTrayOpen());
  EXPECT_FALSE(d.TestUnitReady());
  EXPECT_TRUE(d.SenseIs(0x02, 0x04));
  const double start = m.seconds();
  EXPECT_TRUE(d.WaitReady(60));
  EXPECT_GE(m.seconds() - start, 7.0);
  EXPECT_TRUE(d.TestUnitReady()) << "the unit attention was taken by the wait";
}

// With no medium the drive answers 02h/3Ah, which ends the wait at once with success and leaves
// NoMedium true.
TEST(WaitReady, NoMediumEndsTheWaitAtOnce) {
  auto drive = simDrive("D:", ide(0, 0));
  drive["state"] = {{"tray", "open"}};
  TestMachine m({{"drives", {drive}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  const double start = m.seconds();
  EXPECT_TRUE(d.WaitReady(60));
  EXPECT_LT(m.seconds() - start, 0.1);
  EXPECT_TRUE(d.SenseIs(0x02, 0x3A));
  EXPECT_TRUE(d.NoMedium());
}

// A pending 06h/29h unit attention is cleared with exactly two commands reaching the drive, the
// last one completing good.
TEST(WaitReady, ClearUnitAttentionTakesItOnce) {
  auto drive = simDrive("D:", ide(0, 0));
  drive["state"] = {{"medium", "cd-rom"}, {"unitAttention", "06/29/00"}};
  TestMachine m({{"drives", {drive}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  m.drive(0).clearReceived();
  d.ClearUnitAttention();
  EXPECT_EQ(m.drive(0).received().size(), 2u);
  EXPECT_EQ(d.outcome.status, 1);
}

// ---------------------------------------------------------------- command set

struct KindCase {
  const char* name;
  std::vector<std::string> profiles;
  int kind;
  const char* kindName;
};

class DriveKind : public ::testing::TestWithParam<KindCase> {};

// A pending 06h/28h unit attention must not spoil the answer. The table shows the mapping: DVD+RW
// (1Ah) alone counts as COMBO, 1Ah with DVD+R (1Bh) as DVD+R/+RW, and both plus DVD-R (11h) and
// DVD-RW (13h) as DVD DUAL. With no DVD writing profiles and only the CD ones the kind is still
// COMBO.
TEST_P(DriveKind, FromCapabilitiesAndProfiles) {
  auto drive = simDrive("D:", ide(0, 0));
  drive["hardware"] = {{"profiles", GetParam().profiles}};
  drive["state"] = {{"unitAttention", "06/28/00"}};
  TestMachine m({{"drives", {drive}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  const int kind = d.DriveKind();
  EXPECT_EQ(kind, GetParam().kind);
  EXPECT_STREQ(DriveKindName(kind), GetParam().kindName);
}

// CD-ROM read is 08h, CD-R write 09h, CD-RW write 0Ah, DVD-ROM read 10h.
INSTANTIATE_TEST_SUITE_P(
    Table, DriveKind,
    ::testing::Values(
        KindCase{"CdRom", {"0x08"}, 1, "CD-ROM"}, KindCase{"DvdRom", {"0x10", "0x08"}, 2, "DVD-ROM"},
        KindCase{"CdRw", {"0x0A", "0x09", "0x08"}, 3, "CD-RW"},
        KindCase{"DvdDual", {"0x1A", "0x1B", "0x13", "0x11", "0x10", "0x0A", "0x09", "0x08"}, 11, "DVD DUAL"},
        KindCase{"PlusOnly", {"0x1A", "0x1B", "0x10", "0x0A", "0x09", "0x08"}, 9, "DVD+R/+RW"},
        KindCase{"MinusROnePlusRw", {"0x1A", "0x11", "0x10", "0x0A", "0x09", "0x08"}, 4, "COMBO"},
        KindCase{"PlusRwOnlyIsCombo", {"0x1A", "0x10", "0x0A", "0x09", "0x08"}, 4, "COMBO"},
        KindCase{"MinusR", {"0x11", "0x10", "0x0A", "0x09", "0x08"}, 5, "DVD-R"},
        KindCase{"PlusR", {"0x1B", "0x10", "0x0A", "0x09", "0x08"}, 6, "DVD+R"},
        KindCase{"MinusRw", {"0x13", "0x10", "0x0A", "0x09", "0x08"}, 8, "DVD-RW"},
        KindCase{"MinusBoth", {"0x13", "0x11", "0x10", "0x0A", "0x09", "0x08"}, 10, "DVD-R/-RW"},
        KindCase{"NoDvdProfiles", {"0x10", "0x0A", "0x09", "0x08"}, 4, "COMBO"}),
    [](const auto& info) { return info.param.name; });

// Feature 0003h is present. For the missing 0107h, GET CONFIGURATION still completes good (status
// 1) with just the header, whose data length in byte 3 is 4, and HasFeature reports false. Only
// E:, configured as a slot loader, reports IsSlotLoader.
TEST(CommandSet, HasFeatureNeedsALengthOfEight) {
  auto tray = simDrive("D:", ide(0, 0));
  auto slot = simDrive("E:", ide(0, 1));
  slot["hardware"] = {{"loader", "slot"}};
  TestMachine m({{"drives", {tray, slot}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  EXPECT_TRUE(d.HasFeature(0x0003));
  EXPECT_FALSE(d.IsSlotLoader());
  // The drive does not have feature 0107h: the command succeeds with the
  // header alone (data length 4).
  EXPECT_FALSE(d.HasFeature(0x0107));
  EXPECT_EQ(d.outcome.status, 1);
  EXPECT_EQ(d.ReadBuffer()[3], 4);
  ASSERT_TRUE(d.SelectDrive(1));
  EXPECT_TRUE(d.IsSlotLoader());
}

// On the empty drive BackgroundFormatStatus returns 4, the value it also gives when byte 7 of the
// disc information is missing. A disc formatting in the background reports 2, and after CLOSE
// TRACK/SESSION it reports 1.
TEST(CommandSet, BackgroundFormatAndStoppingIt) {
  auto empty = simDrive("D:", ide(0, 0));
  auto formatting = simDrive("E:", ide(0, 1));
  formatting["state"] = {{"medium", "dvd+rw"}, {"backgroundFormat", 2}};
  TestMachine m({{"drives", {empty, formatting}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  EXPECT_EQ(d.BackgroundFormatStatus(), 4);
  EXPECT_TRUE(d.NoMedium());
  ASSERT_TRUE(d.SelectDrive(1));
  EXPECT_FALSE(d.NoMedium());
  EXPECT_EQ(d.BackgroundFormatStatus(), 2);
  EXPECT_TRUE(d.CloseTrackSession(false, 0, 0, 0));
  EXPECT_EQ(d.BackgroundFormatStatus(), 1);
}

// While removal is prevented, eject fails with status 2 and sense 05h/53h, and bit 1 of byte 14 of
// capabilities page 2Ah shows the lock. After ALLOW the eject succeeds, the tray is open, and the
// drive answers 02h/3Ah.
TEST(CommandSet, EjectIsRefusedWhileRemovalIsPrevented) {
  auto drive = simDrive("D:", ide(0, 0));
  drive["state"] = {{"medium", "cd-rom"}};
  TestMachine m({{"drives", {drive}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  ASSERT_TRUE(d.PreventAllowRemoval(true, false, 0));
  EXPECT_FALSE(d.EjectTray());
  EXPECT_EQ(d.outcome.status, 2);
  EXPECT_TRUE(d.SenseIs(0x05, 0x53));
  ASSERT_TRUE(d.ModeSense10(true, 0, 0x2A, 240, 0));
  EXPECT_EQ(d.ReadBuffer()[14] & 0x02, 0x02) << "lock state in the capabilities page";
  ASSERT_TRUE(d.PreventAllowRemoval(false, false, 0));
  EXPECT_TRUE(d.EjectTray());
  EXPECT_TRUE(d.IsTrayOpen());
  EXPECT_TRUE(d.NoMedium()) << "02h/3Ah while the tray is open";
}

// VendorReadPage(0xFF, 0, 0x4000) returns the 128 flash bytes at 4000h. Page 1 would start past
// the end of the 64 KiB flash and gets 05h/21h. READ BUFFER with buffer id F0h and offset 4080h
// reads the next 128 flash bytes.
TEST(CommandSet, VendorReadsOfFlashAndMemory) {
  auto drive = simDrive("D:", ide(0, 0));
  drive["memory"] = {{"0x4810", "11 22 33"}};
  TestMachine m({{"drives", {drive}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  const auto flash = m.drive(0).flash();
  ASSERT_TRUE(d.VendorReadPage(0xFF, 0, 0x4000));
  EXPECT_EQ(std::memcmp(d.ReadBuffer(), flash.data() + 0x4000, 128), 0);
  EXPECT_FALSE(d.VendorReadPage(0xFF, 1, 0)) << "past the end of a 64 KiB flash";
  EXPECT_TRUE(d.SenseIs(0x05, 0x21));
  ASSERT_TRUE(d.ReadBufferData(1, 0xF0, 0, 128, 0x4080));
  EXPECT_EQ(std::memcmp(d.ReadBuffer(), flash.data() + 0x4080, 128), 0);
  // Memory read returns bytes from address 4810h, so byte 1 is 4811h. After writing 99h there, a
  // fresh read shows it.
  ASSERT_TRUE(d.VendorReadMemory(0x4810));
  EXPECT_EQ(d.ReadBuffer()[1], 0x22);
  ASSERT_TRUE(d.VendorWriteMemory(0x4811, 0x99));
  ASSERT_TRUE(d.VendorReadMemory(0x4810));
  EXPECT_EQ(d.ReadBuffer()[1], 0x99);
}

// The helper reads the bus type as the little-endian 16-bit value at bytes 28-29 of the 40-byte
// storage descriptor, or -1 when the query fails. USB gives 7 and the IDE drive 2; a drive with
// the query disabled and a letter with no drive both give -1.
TEST(CommandSet, StorageBusType) {
  auto usb = simDrive("D:", "fails");
  usb["bus"] = "usb";
  auto broken = simDrive("F:", ide(0, 1));
  broken["storageQuery"] = false;
  TestMachine m({{"drives", {usb, simDrive("E:", ide(0, 0)), broken}}});
  AtapiDevice d;
  const auto busType = [&](const char* root) -> int {
    std::array<std::uint8_t, 40> query{};
    if (!d.QueryStorageProperty(root, query)) return -1;
    return query[28] | query[29] << 8;
  };
  EXPECT_EQ(busType("D:\\"), 7);
  EXPECT_EQ(busType("E:\\"), 2);
  EXPECT_EQ(busType("F:\\"), -1);
  EXPECT_EQ(busType("Q:\\"), -1);
}

// Each derived test reads only the bytes the drive sent: a drive that stops
// short of a byte it reads gives the negative answer. The fault lets the
// first command through whole and cuts the second.
struct ShortAnswerCase {
  const char* name;
  json drive;           // fields added to the drive entry
  const char* command;  // the command block prefix the answer of which is cut
  int bytes;            // ... to this many bytes
  int (*ask)(AtapiDevice&);
  int whole;            // the answer with the whole reply
  int cut;              // with the cut one
};

class ShortAnswer : public ::testing::TestWithParam<ShortAnswerCase> {};

// drive.update merges the scenario's settings into the default drive. skip 1 lets the first
// matching command through whole, so the first ask must give whole and the second, cut, must give
// the negative answer.
TEST_P(ShortAnswer, IsANegativeAnswer) {
  const auto& p = GetParam();
  auto drive = simDrive("D:", ide(0, 0));
  drive.update(p.drive);
  drive["faults"] = {{{"command", p.command}, {"effect", "shortAnswer"}, {"bytes", p.bytes}, {"skip", 1}}};
  TestMachine m({{"drives", {drive}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  EXPECT_EQ(p.ask(d), p.whole);
  EXPECT_EQ(p.ask(d), p.cut);
}

// The cuts stop just short of the byte each query reads. GET EVENT STATUS at 5 bytes lacks media
// byte 5. Disc information at 7 lacks byte 7, giving 4. GET CONFIGURATION at 20 bytes holds the
// 8-byte header, a 4-byte feature header and only two 4-byte profiles, 1Ah and 1Bh, so the kind
// drops from DVD DUAL to DVD+R/+RW. A 3-byte flash identifier is one short of four.
INSTANTIATE_TEST_SUITE_P(
    Table, ShortAnswer,
    ::testing::Values(
        ShortAnswerCase{"TrayOpen", {{"state", {{"tray", "open"}}}}, "4A", 5,
                        [](AtapiDevice& d) { return int(d.IsTrayOpen()); }, 1, 0},
        ShortAnswerCase{"FeatureWithoutItsHeader", json::object(), "46", 10,
                        [](AtapiDevice& d) { return int(d.HasFeature(0x0003)); }, 1, 0},
        ShortAnswerCase{"SlotLoaderWithoutTheMechanismByte", {{"hardware", {{"loader", "slot"}}}}, "46", 12,
                        [](AtapiDevice& d) { return int(d.IsSlotLoader()); }, 1, 0},
        ShortAnswerCase{"BackgroundFormatWithoutByteSeven", {{"state", {{"medium", "dvd+rw"}, {"backgroundFormat", 2}}}}, "51", 7,
                        [](AtapiDevice& d) { return d.BackgroundFormatStatus(); }, 2, 4},
        ShortAnswerCase{"DriveKindWithoutTheCapabilities", {{"hardware", {{"profiles", {"0x1A", "0x1B", "0x13", "0x11", "0x10", "0x0A", "0x09", "0x08"}}}}},
                        "5A", 11, [](AtapiDevice& d) { return d.DriveKind(); }, kDriveKindDvdDual, kDriveKindUnknown},
        ShortAnswerCase{"DriveKindFromTheProfilesThatCame", {{"hardware", {{"profiles", {"0x1A", "0x1B", "0x13", "0x11", "0x10", "0x0A", "0x09", "0x08"}}}}},
                        "46 02", 20, [](AtapiDevice& d) { return d.DriveKind(); }, kDriveKindDvdDual, kDriveKindDvdPlusRPlusRw},
        ShortAnswerCase{"VendorPageShorterThanItsLength", json::object(), "12 00 00 00 F0 40", 131,
                        [](AtapiDevice& d) { return int(d.VendorInquiry()); }, 1, 0},
        ShortAnswerCase{"FlashIdentifierOfThreeBytes", {{"vendorPage", false}}, "DF 11", 3,
                        [](AtapiDevice& d) { return int(d.ReadFlashId()); }, 1, 0}),
    [](const auto& info) { return info.param.name; });

// The strict drive refuses a command whose block or data phase is wrong, as
// the updater would meet it through the pass-through path.
struct RefusalCase {
  // One raw command for the strict drive: its block, the direction and buffer length passed to
  // ExecuteCommand, and the expected status, sense key, ASC and byte count.
  const char* name;
  Cdb cdb;
  TransferDirection direction;
  std::uint32_t length;
  std::uint8_t status;  // outcome.status
  std::uint8_t senseKey, asc;
  std::uint32_t bytes;  // outcome.bytesTransferred
};

class StrictDrive : public ::testing::TestWithParam<RefusalCase> {};

// The first 64 bytes of the write buffer are filled with 5Ah, so data-out cases send known bytes.
// ExecuteCommand must return true exactly when status is 1, and every case must reach the drive,
// so each refusal comes from the drive rather than the device.
TEST_P(StrictDrive, RefusesWhatARealDriveRefuses) {
  const auto& p = GetParam();
  auto drive = simDrive("D:", ide(0, 0));
  drive["state"] = {{"medium", "cd-rom"}};
  // Its loader takes image data without a flash profile first.
  drive["vendorPage"] = {{"flags", 4}};
  TestMachine m({{"drives", {drive}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  std::memset(d.WriteBuffer(), 0x5A, 64);
  EXPECT_EQ(d.ExecuteCommand(p.cdb, p.direction, p.length), p.status == 1);
  EXPECT_EQ(d.outcome.status, p.status);
  EXPECT_EQ(d.outcome.senseKey, p.senseKey);
  EXPECT_EQ(d.outcome.asc, p.asc);
  EXPECT_EQ(d.outcome.bytesTransferred, p.bytes);
  EXPECT_FALSE(m.drive(0).received().empty());
}

// Short names for the transfer directions used in the refusal table.
constexpr auto kIn = TransferDirection::In;
constexpr auto kOut = TransferDirection::Out;
constexpr auto kNone = TransferDirection::None;

// A wrong direction, or a buffer smaller than the allocation length, gives 0Bh/4Bh. In
// InquiryLengthInByteThree, bytes 3-4 form 0100h = 256, more than the 96-byte buffer. Reserved
// bits, NACA (04h in the control byte), a subpage, and an unknown subcommand give 05h/24h, and an
// unknown opcode gives 05h/20h.
INSTANTIATE_TEST_SUITE_P(
    Table, StrictDrive,
    ::testing::Values(
        RefusalCase{"InquiryAsDataOut", {0x12, 0, 0, 0, 96}, kOut, 96, 2, 0x0B, 0x4B, 0},
        RefusalCase{"InquiryWithoutData", {0x12, 0, 0, 0, 96}, kNone, 96, 2, 0x0B, 0x4B, 0},
        RefusalCase{"InquiryIntoAShortBuffer", {0x12, 0, 0, 0, 96}, kIn, 36, 2, 0x0B, 0x4B, 0},
        RefusalCase{"InquiryLengthInByteThree", {0x12, 0, 0, 0x01, 0x00}, kIn, 96, 2, 0x0B, 0x4B, 0},
        RefusalCase{"VendorReadIntoAShortBuffer", {0xDF, 0x03, 0, 0, 0x01, 0, 0, 0x48, 0x10}, kIn, 64, 2, 0x0B, 0x4B, 0},
        RefusalCase{"WriteBufferWithoutAllItsData", {0x3B, 0x05, 0x01, 0, 0, 0, 0, 0, 16}, kOut, 8, 2, 0x0B, 0x4B, 0},
        RefusalCase{"WriteBufferAsDataIn", {0x3B, 0x05, 0x01, 0, 0, 0, 0, 0, 16}, kIn, 16, 2, 0x0B, 0x4B, 0},
        RefusalCase{"ReservedBitInInquiry", {0x12, 0x04, 0, 0, 96}, kIn, 96, 2, 0x05, 0x24, 0},
        RefusalCase{"NacaInTheControlByte", {0x00, 0, 0, 0, 0, 0x04}, kNone, 0, 2, 0x05, 0x24, 0},
        RefusalCase{"ReservedByteOfGetConfiguration", {0x46, 0x02, 0, 0x03, 0, 0x01, 0, 0x04, 0}, kIn, 1024, 2, 0x05, 0x24, 0},
        RefusalCase{"ModeSenseSubpage", {0x5A, 0, 0x2A, 0x01, 0, 0, 0, 0, 42}, kIn, 42, 2, 0x05, 0x24, 0},
        RefusalCase{"VendorSubcommandItLacks", {0xDF, 0x77}, kNone, 0, 2, 0x05, 0x24, 0},
        RefusalCase{"OpcodeItLacks", {0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 1}, kIn, 2048, 2, 0x05, 0x20, 0},
        // Accepted: a larger buffer gets the answer and the residual, and
        // data without an announced length moves nothing.
        RefusalCase{"InquiryIntoALargerBuffer", {0x12, 0, 0, 0, 36}, kIn, 96, 1, 0, 0, 36},
        RefusalCase{"RequestSenseIntoALargerBuffer", {0x03, 0, 0, 0, 18}, kIn, 252, 1, 0, 0, 18},
        RefusalCase{"WriteBufferWithItsData", {0x3B, 0x05, 0x01, 0, 0, 0, 0, 0, 16}, kOut, 16, 1, 0, 0, 16},
        RefusalCase{"InquiryAllocationZero", {0x12, 0, 0, 0, 0}, kNone, 0, 1, 0, 0, 0}),
    [](const auto& info) { return info.param.name; });

// Every command block the command set builds, as the drive received it.
struct BlockCase {
  // A command-set call and the 12-byte block the drive should receive for it.
  const char* name;
  void (*send)(AtapiDevice&);
  std::vector<std::uint8_t> cdb;
};

class CommandBlocks : public ::testing::TestWithParam<BlockCase> {};

// Only the last received block is compared, since a call may send other commands first.
TEST_P(CommandBlocks, ReachTheDriveAsDocumented) {
  auto drive = simDrive("D:", ide(0, 0));
  drive["vendorPage"] = false;  // ReadFlashId then asks DFh 11h
  TestMachine m({{"drives", {drive}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  m.drive(0).clearReceived();
  GetParam().send(d);
  const auto got = m.drive(0).received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().cdb, GetParam().cdb);
}

// Multi-byte fields are big-endian. ReadBufferData offset 710 becomes 00 02 C6 in bytes 3-5 and
// length 16 goes in bytes 6-8. WriteBufferData puts offset 010203h in bytes 3-5, length 1234h in
// bytes 6-8 and 80h in byte 9. ModeSense10 sets 08h in byte 1 and joins page control 1 with page
// 2Ah as 6Ah. VendorReadPage puts page 3 in byte 6 and offset 0390h in bytes 7-8.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandBlocks,
    ::testing::Values(
        BlockCase{"TestUnitReady", [](AtapiDevice& d) { d.TestUnitReady(); }, {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        BlockCase{"StartStopUnit", [](AtapiDevice& d) { d.StartStopUnit(true, 3, true, false); },
                  {0x1B, 0x01, 0, 0, 0x32, 0, 0, 0, 0, 0, 0, 0}},
        BlockCase{"EjectTray", [](AtapiDevice& d) { d.EjectTray(); }, {0x1B, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}},
        BlockCase{"LoadTray", [](AtapiDevice& d) { d.LoadTray(); }, {0x1B, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0}},
        BlockCase{"StopSpindle", [](AtapiDevice& d) { d.StopSpindle(); }, {0x1B, 0, 0, 0, 0x00, 0, 0, 0, 0, 0, 0, 0}},
        BlockCase{"PreventAllowRemoval", [](AtapiDevice& d) { d.PreventAllowRemoval(true, true, 0x40); },
                  {0x1E, 0, 0, 0, 0x03, 0x40, 0, 0, 0, 0, 0, 0}},
        BlockCase{"Inquiry", [](AtapiDevice& d) { d.Inquiry(false, true, 0x80, 0xFE, 0); },
                  {0x12, 0x01, 0x80, 0, 0xFE, 0, 0, 0, 0, 0, 0, 0}},
        BlockCase{"ReadBufferData", [](AtapiDevice& d) { d.ReadBufferData(0x01, 0xE2, 0, 16, 710); },
                  {0x3C, 0x01, 0xE2, 0x00, 0x02, 0xC6, 0x00, 0x00, 0x10, 0, 0, 0}},
        BlockCase{"WriteBufferData", [](AtapiDevice& d) { d.WriteBufferData(0x05, 0x01, 0x80, 0x1234, 0x010203); },
                  {0x3B, 0x05, 0x01, 0x01, 0x02, 0x03, 0x00, 0x12, 0x34, 0x80, 0, 0}},
        BlockCase{"ModeSense10", [](AtapiDevice& d) { d.ModeSense10(true, 1, 0x2A, 0x0123, 0); },
                  {0x5A, 0x08, 0x6A, 0, 0, 0, 0, 0x01, 0x23, 0, 0, 0}},
        BlockCase{"GetConfiguration", [](AtapiDevice& d) { d.GetConfiguration(2, 0x0003, 1024, 0); },
                  {0x46, 0x02, 0x00, 0x03, 0, 0, 0, 0x04, 0x00, 0, 0, 0}},
        BlockCase{"GetEventStatus", [](AtapiDevice& d) { d.GetEventStatus(true, 0x10, 8, 0); },
                  {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0x00, 0x08, 0, 0, 0}},
        BlockCase{"ReadDiscInformation", [](AtapiDevice& d) { d.ReadDiscInformation(256, 0); },
                  {0x51, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0, 0, 0}},
        BlockCase{"CloseTrackSession", [](AtapiDevice& d) { d.CloseTrackSession(true, 3, 0x0102, 0); },
                  {0x5B, 0x01, 0x03, 0, 0x01, 0x02, 0, 0, 0, 0, 0, 0}},
        BlockCase{"VendorReadPage", [](AtapiDevice& d) { d.VendorReadPage(0xFF, 3, 0x0390); },
                  {0xDF, 0x83, 0, 0, 0xFF, 0, 0x03, 0x03, 0x90, 0, 0, 0}},
        BlockCase{"VendorReadMemory", [](AtapiDevice& d) { d.VendorReadMemory(0x12345678); },
                  {0xDF, 0x03, 0, 0, 0x01, 0x12, 0x34, 0x56, 0x78, 0, 0, 0}},
        BlockCase{"VendorWriteMemory", [](AtapiDevice& d) { d.VendorWriteMemory(0x00004811, 0x99); },
                  {0xDF, 0x04, 0, 0, 0x01, 0x00, 0x00, 0x48, 0x11, 0x99, 0, 0}},
        BlockCase{"ReadExtendedRevision", [](AtapiDevice& d) { d.ReadExtendedRevision(); },
                  {0xF3, 0x0E, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        BlockCase{"ReadFlashIdAsksTheVendorCommand", [](AtapiDevice& d) { d.ReadFlashId(); },
                  {0xDF, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- re-finding

TEST(RefindDrive, WaitsForTheDriveLetterToComeBack) {
  // DFh 04h makes the drive vanish and return 7 seconds later. The write fails with
  // kErrorDeviceNotConnected, and the old handle stays unusable.
  auto drive = simDrive("D:", ide(1, 0));
  drive["faults"] = {{{"command", "DF 04"}, {"effect", "vanish"}, {"seconds", 7}}};
  TestMachine m({{"drives", {drive}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  EXPECT_FALSE(d.VendorWriteMemory(0x5000, 1));
  EXPECT_EQ(d.lastIoError, platform::kErrorDeviceNotConnected);
  EXPECT_FALSE(d.TestUnitReady()) << "the old handle stays dead";
  const double start = m.seconds();
  // RefindDrive accepts a lower-case letter and waits until the drive returns, at least 6 seconds.
  // It then reselects index 0 so commands work again.
  ASSERT_TRUE(d.RefindDrive("d:"));
  EXPECT_GE(m.seconds() - start, 6.0);
  EXPECT_EQ(d.CurrentIndex(), 0);
  EXPECT_TRUE(d.Inquiry(false, false, 0, 96, 0));
}

// With a drive that never comes back, RefindDrive fails after at least 120 seconds and under 125.
TEST(RefindDrive, GivesUpAfterTwoMinutes) {
  auto drive = simDrive("D:", ide(1, 0));
  drive["faults"] = {{{"command", "DF 04"}, {"effect", "vanish"}}};
  TestMachine m({{"drives", {drive}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  d.VendorWriteMemory(0x5000, 1);
  const double start = m.seconds();
  EXPECT_FALSE(d.RefindDrive("D:"));
  EXPECT_GE(m.seconds() - start, 120.0);
  EXPECT_LT(m.seconds() - start, 125.0);
}

// ---------------------------------------------------------------- ASPI

struct AspiLoadCase {
  // One ASPI loading failure: the layer settings, and the caption and text of the single message
  // expected.
  const char* name;
  json aspi;
  const char* caption;
  const char* text;
};

class AspiLoading : public ::testing::TestWithParam<AspiLoadCase> {};

// Under windows98 the device uses ASPI. A load failure shows exactly one error-icon message (flags
// & F0h), leaves the table empty, and makes SelectDrive fail. The device is destroyed before the
// message box hook is cleared and the messages are checked, so later tests keep no hook.
TEST_P(AspiLoading, ShowsItsMessageOnceAndFindsNoDrive) {
  auto drive = simDrive("", nullptr);
  drive["aspi"] = {{"adapter", 0}, {"target", 1}};
  TestMachine m({{"windows", testing::windows98()}, {"aspi", GetParam().aspi}, {"drives", {drive}}});
  std::vector<std::pair<std::string, std::string>> shown;
  setDriveMessageBox([&](const std::string& text, const std::string& caption, unsigned flags) {
    shown.emplace_back(caption, text);
    EXPECT_EQ(flags & 0xF0, kDriveMessageIconError);
  });
  {
    AtapiDevice d;
    EXPECT_TRUE(d.useAspi);
    EXPECT_EQ(d.DriveCount(), 0);
    EXPECT_FALSE(d.SelectDrive(0));
  }
  setDriveMessageBox(nullptr);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, GetParam().caption);
  EXPECT_EQ(shown[0].second, GetParam().text);
}

// false for the aspi setting means the library is absent. Status E1h, E2h and E3h each have their
// own text, and other statuses such as E4h get the general initialization message.
INSTANTIATE_TEST_SUITE_P(
    Cases, AspiLoading,
    ::testing::Values(
        AspiLoadCase{"NoLibrary", false, "Error FS 002", "LoadLibrary:\nWNASPI32.DLL not found."},
        AspiLoadCase{"NoSupportInfo", {{"getSupportInfo", false}}, "Error FS 003", "GetProcAddress:\nGetASPI32SupportInfo not fount."},
        AspiLoadCase{"NoSendCommand", {{"sendCommand", false}}, "Error FS 004", "GetProcAddress:\npfnSendASPI32Command not found."},
        AspiLoadCase{"OldManager", {{"status", 0xE1}}, "GetASPISupportInfo:", "Old ASPI manager."},
        AspiLoadCase{"RealMode", {{"status", 0xE2}}, "GetASPISupportInfo:", "ASPI for Windows does not support real mode."},
        AspiLoadCase{"NoManager", {{"status", 0xE3}}, "GetASPISupportInfo:", "Could not find the ASPI manager."},
        AspiLoadCase{"OtherStatus", {{"status", 0xE4}}, "GetASPISupportInfo:", "Error initializing ASPI."}),
    [](const auto& info) { return info.param.name; });

// The drives are listed adapter 1 first, but the scan sorts adapter 0 to index 0. Drive 1 has no
// medium, so TEST UNIT READY gives a check condition with 02h/3Ah, while INQUIRY through the
// adapter moves 96 bytes with the revision at bytes 32-35.
TEST(Aspi, ScansHostAdaptersAndSendsCommandsThroughThem) {
  auto second = simDrive("", nullptr, "KQ27");
  second["aspi"] = {{"adapter", 1}, {"target", 0}};
  auto first = simDrive("", nullptr, "KQ26");
  first["aspi"] = {{"adapter", 0}, {"target", 1}};
  TestMachine m({{"windows", testing::windows98()}, {"drives", {second, first}}});
  AtapiDevice d;
  ASSERT_EQ(d.DriveCount(), 2);
  EXPECT_EQ(text(d.EntryAt(0)->revision), "KQ26");
  EXPECT_EQ(d.EntryAt(0)->adapter, 0);
  EXPECT_EQ(d.EntryAt(0)->target, 1);
  EXPECT_EQ(d.EntryAt(0)->viaAspi, 1);
  EXPECT_EQ(text(d.EntryAt(1)->revision), "KQ27");
  ASSERT_TRUE(d.SelectDrive(1));
  EXPECT_FALSE(d.TestUnitReady());
  EXPECT_EQ(d.outcome.status, 2);
  EXPECT_TRUE(d.SenseIs(0x02, 0x3A));
  ASSERT_TRUE(d.Inquiry(false, false, 0, 96, 0));
  EXPECT_EQ(d.outcome.bytesTransferred, 96u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d.ReadBuffer()) + 32, 4), "KQ27");
}

// One ASPI layer behavior: its settings, and whether a timed-out request is expected to be
// abandoned.
struct AspiTimeoutCase {
  const char* name;
  json aspi;
  bool abandoned;
};

class AspiTimeout : public ::testing::TestWithParam<AspiTimeoutCase> {};

// TEST UNIT READY stays unanswered for 30 seconds against a 10-second timeout. If the layer
// honours the abort, the same request block is reused; otherwise the device sets it aside and
// aspiRequest points at a new block. Either way later commands succeed after the clock passes the
// late answer.
TEST_P(AspiTimeout, APendingRequestIsAbortedOrLeftToTheLayer) {
  auto drive = simDrive("", nullptr);
  drive["aspi"] = {{"adapter", 0}, {"target", 0}};
  drive["state"] = {{"medium", "cd-rom"}};
  drive["faults"] = {{{"command", "00"}, {"effect", "noAnswer"}, {"seconds", 30}, {"count", 1}}};
  TestMachine m({{"windows", testing::windows98()}, {"aspi", GetParam().aspi}, {"drives", {drive}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  d.SetTimeout(10);
  const auto* firstBlock = d.aspiRequest.get();
  EXPECT_FALSE(d.TestUnitReady());
  EXPECT_TRUE(d.outcome.timedOut);
  EXPECT_EQ(d.outcome.status, 0);
  EXPECT_EQ(d.aspiRequest.get() != firstBlock, GetParam().abandoned);
  // The late answer comes while the next commands run: they are not
  // disturbed, and the abandoned block is still there to be written.
  m.machine().virtualClock()->advance(std::chrono::seconds(30));
  EXPECT_TRUE(d.Inquiry(false, false, 0, 96, 0));
  EXPECT_EQ(d.outcome.bytesTransferred, 96u);
  EXPECT_TRUE(d.TestUnitReady());
}

// Instance names come from AspiTimeoutCase::name.
INSTANTIATE_TEST_SUITE_P(Layers, AspiTimeout,
                         ::testing::Values(AspiTimeoutCase{"AbortWorks", json::object(), false},
                                           AspiTimeoutCase{"AbortIgnored", {{"abort", false}}, true},
                                           AspiTimeoutCase{"PolledAbortIgnored", {{"abort", false}, {"events", false}}, true}),
                         [](const auto& info) { return info.param.name; });

// A request abandoned still pending may complete at any later time: what it
// brings must land in its own buffer, not in readBuffer (where a later
// answer now is), and not in freed memory once its device is gone (the
// address sanitizer reports such a write).
TEST(Aspi, ALateAnswerWritesNothingOfOursBeforeOrAfterTheDeviceIsGone) {
  // Both DFh 83h page reads stay unanswered for 30 seconds, and the layer ignores aborts. keeper
  // holds the layer loaded, so the late answers can still arrive.
  auto drive = simDrive("", nullptr);
  drive["aspi"] = {{"adapter", 0}, {"target", 0}};
  drive["memory"] = {{"0x4810", "11 22 33"}};
  drive["faults"] = {{{"command", "DF 83"}, {"effect", "noAnswer"}, {"seconds", 30}, {"count", 2}}};
  TestMachine m({{"windows", testing::windows98()}, {"aspi", {{"abort", false}}}, {"drives", {drive}}});
  AtapiDevice keeper;  // holds the layer loaded after the first device is gone
  auto d = std::make_unique<AtapiDevice>();
  ASSERT_TRUE(d->SelectDrive(0));
  d->SetTimeout(10);
  EXPECT_FALSE(d->VendorReadPage(0xFF, 0, 0));
  EXPECT_TRUE(d->outcome.timedOut);
  // The memory read fills ReadBuffer with 11 22 33. The late page answer completes during the next
  // command and must leave those bytes untouched.
  ASSERT_TRUE(d->VendorReadMemory(0x4810));
  m.machine().virtualClock()->advance(std::chrono::seconds(30));
  d->TestUnitReady();  // the layer completes the late request meanwhile
  EXPECT_EQ(std::vector<std::uint8_t>(d->ReadBuffer(), d->ReadBuffer() + 3), (std::vector<std::uint8_t>{0x11, 0x22, 0x33}));

  // The second page read is abandoned too, and the device is destroyed before its late answer
  // arrives. keeper must then still work, with the memory byte at 4812h reading 33h.
  EXPECT_FALSE(d->VendorReadPage(0xFF, 0, 0));
  d.reset();
  m.machine().virtualClock()->advance(std::chrono::seconds(30));
  ASSERT_TRUE(keeper.SelectDrive(0));
  keeper.TestUnitReady();
  EXPECT_TRUE(keeper.VendorReadMemory(0x4810));
  EXPECT_EQ(keeper.ReadBuffer()[2], 0x33);
}

}  // namespace
}  // namespace zeffra

namespace zeffra {
namespace {

TEST(DemoMachine, ItsDriveReportsTheIdentificationItsFlashHolds) {
  // Loads the demo machine description from the source tree and installs its simulated backend for
  // this test only. The scan finds its single drive, identified from a 1 MiB flash, and the
  // storage query reports a bus type other than 7, USB.
  auto machine = sim::Machine::load(ZEFFRA_SOURCE_DIR "/examples/machines/demo");
  sim::SimBackend backend(*machine);
  platform::ScopedBackend installed(backend);
  AtapiDevice d;
  ASSERT_EQ(d.DriveCount(), 1);
  const auto* e = d.EntryAt(0);
  EXPECT_EQ(text(e->rootPath), "D:\\");
  EXPECT_EQ(text(e->vendor), "VEXO    ");
  EXPECT_EQ(text(e->product), "DVD+-RW QX-3N4TR");
  EXPECT_EQ(text(e->revision), "KQ26");
  EXPECT_EQ(machine->drives[0]->flash().size(), 1u << 20);
  std::array<std::uint8_t, 40> query{};
  ASSERT_TRUE(d.QueryStorageProperty(e->rootPath, query));
  EXPECT_NE(query[28], 7) << "internal";
}

}  // namespace
}  // namespace zeffra

namespace zeffra {
namespace {

// With no high-resolution counter, timing must still come from the machine clock. A drive busy
// without end makes WaitReady(60) stop within 60 to 61 seconds, and RefindDrive for a letter that
// never appears returns in under 122 seconds.
TEST(WaitReady, EndsOnAMachineWithoutAHighResolutionCounter) {
  auto drive = testing::simDrive("D:", testing::ide(0, 0));
  drive["state"] = {{"medium", "dvd-rom"}};
  drive["faults"] = {{{"command", "00"}, {"effect", "busy"}}};
  testing::TestMachine m({{"clock", {{"highResolutionCounter", false}}}, {"drives", {drive}}});
  AtapiDevice d;
  ASSERT_TRUE(d.SelectDrive(0));
  const double start = m.seconds();
  EXPECT_FALSE(d.WaitReady(60));
  EXPECT_GE(m.seconds() - start, 60.0);
  EXPECT_LT(m.seconds() - start, 61.0);
  d.CloseDrive();
  const double refind = m.seconds();
  EXPECT_FALSE(d.RefindDrive("Q:"));
  EXPECT_LT(m.seconds() - refind, 122.0);
}

}  // namespace
}  // namespace zeffra
