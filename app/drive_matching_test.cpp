/*
 * Tests DriveMatcher against a simulated machine described in JSON. The Matching fixture copies
 * the example package's bytes and edits their option digits, slot kinds, rows and new revisions.
 * It then builds a TestMachine, and start() decodes the options, settles the revision mode and
 * creates the AtapiDevice and DriveMatcher over them. The order matters: package edits and
 * machine() come first, and start() or match() comes last, because the device scans the machine
 * and the options are read only when decoding. Parameterized tables cover row and slot choice,
 * revision comparison, the three hardware checks and the port-level tables.
 */
#include "app/drive_matching.h"

#include "drive/test_machine.h"
#include "package/layout.h"
#include "sim/firmware_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace zeffra {
namespace {

using nlohmann::json;
using testing::ide;
using testing::simDrive;
using testing::TestMachine;

// Product identifications and revision codes of made-up drive generations.
constexpr const char* kLegacyX = "DVD-ROM QX-1200A";
constexpr const char* kLegacyY = "CD-RW QX-5200B  ";
constexpr const char* kLegacyZ1 = "DVD-RW QX-2100C ";
constexpr const char* kLegacyZ2 = "DVD-RW QX-2100D ";
constexpr const char* kOurProduct = "DVD+-RW QX-3N4TR";

// Gives each generation list and marker code its own revision code, so that each GenerationCase
// hits exactly one rule, and fills the four product identifications with the 16-character test
// constants.
HardwareTables filledTables() {
  HardwareTables t;
  t.generationSA = {"KS10", "KS11"};
  t.generationSB = {"KS20"};
  t.generationSC = {"KS30"};
  t.generationNA = {"KN10"};
  t.generationNB = {"KN20"};
  t.markerNC1 = "KN31";
  t.markerNC2 = "KN32";
  t.referenceRevision = "KN40";
  t.legacyProductX = kLegacyX;
  t.legacyProductY = kLegacyY;
  t.legacyProductZ1 = kLegacyZ1;
  t.legacyProductZ2 = kLegacyZ2;
  return t;
}

// A drive on D: with a 1 MiB image (sixteen 64 KiB banks).
json drive(const std::string& revision, const std::string& letter = "D:", int target = 0) {
  // The 1048576-byte image is 16 banks of 65536 bytes, the span that the memory scan of the
  // generation check reads from.
  json d = simDrive(letter, ide(0, target), revision);
  d["firmware"]["size"] = 1048576;
  return d;
}

// The example package (slot 1: rows "KQ!!".."KQ~~" and "7M!!".."7M~~" for
// "VEXO    " / "DVD+-RW QX-3N4TR", installing "KQ27"; the other rows and
// slots placeholders), on a simulated machine whose user locale is en-US
// unless a test gives another.
class Matching : public ::testing::Test {
 protected:
  // bytes_ is declared before package_, so it is filled before package_ is made over it; reversing
  // the two members would let the descriptor view an empty vector.
  Matching()
      : bytes_(ownPackage().bytes().begin(), ownPackage().bytes().end()),
        package_(*PackageDescriptor::over(bytes_)) {
    // Position 10 of this string is '1', so one image and only slot 1 is tried; options 3 and 30
    // are then cleared so that each test turns on only what it needs.
    setDigits("001001001100110110100000000211");
    setOption(3, false);
    setOption(30, false);
  }

 public:  // the case tables set packages up through these
  // Keeping the whole string in digits_ lets setOption and setImageCount change one character and
  // reapply the entire string to the package.
  void setDigits(const std::string& digits) {
    digits_ = digits;
    package_.setOptionDigits(digits_);
  }
  void setOption(int position, bool on) {
    // Positions are 1-based, as the option numbers are: setOption(21, true) writes digits_[20].
    digits_[static_cast<std::size_t>(position - 1)] = on ? '1' : '0';
    package_.setOptionDigits(digits_);
  }
  void setImageCount(int n) {
    // Writes position 10 as a single digit, so counts run from 0 to 9; setImageCount(9) is used to
    // show that the matcher stops at the package's last slot.
    digits_[9] = static_cast<char>('0' + n);
    package_.setOptionDigits(digits_);
  }
  // Writes the 1st and 10th characters of slot s's kind directly into the package bytes, at
  // offsets given by layout, so the descriptor reads them without any setter.
  void setKind(int s, char first, char tenth) {
    bytes_[layout::slotKindChar(s, 1)] = static_cast<std::uint8_t>(first);
    bytes_[layout::slotKindChar(s, 10)] = static_cast<std::uint8_t>(tenth);
  }
  void setRow(int s, int r, const char* low, const char* high, const char* vendor = "VEXO    ",
              const char* product = kOurProduct, const char* bus = "") {
    // row(s, r) is a reference into the package bytes, so the fills below change the package in
    // place; slots and rows are 1-based here, while DRIVE_ENTRY::slot is 0-based.
    auto& row = package_.row(s, r);
    MatchRow::fill(row.revisionLow, low);
    MatchRow::fill(row.revisionHigh, high);
    MatchRow::fill(row.vendor, vendor);
    MatchRow::fill(row.product, product);
    MatchRow::fill(row.busKind, bus);
  }

  // Decodes the options and scans the machine's drives, as the start-up does.
  void start() {
    // ASSERT_FALSE returns from start() if decoding reports an error, which leaves atapi_ and
    // matcher_ from any earlier start in place.
    ASSERT_FALSE(options_.decode(package_));
    options_.decideRevisionMode(package_);
    // The device is created only now, after decideRevisionMode, because it takes the
    // extended-revision flag as its argument.
    atapi_ = std::make_unique<AtapiDevice>(options_.extendedRevisionMode ? 1 : 0);
    matcher_ = std::make_unique<DriveMatcher>(*atapi_, package_, options_, tables_);
  }
  void match() {
    start();
    matcher_->matchDrives();
  }
  // Valid only after start(), since atapi_ is null until then.
  const DRIVE_ENTRY& entry(int i) { return atapi_->drives[i]; }
  // The machine lives as long as the test, beyond the device that uses it.
  TestMachine& machine(json drives, const std::string& userLocale = "en-US") {
    // The device is dropped before the machine it talks to is replaced, so it never outlives that
    // machine.
    atapi_.reset();
    machine_.reset();
    machine_ = std::make_unique<TestMachine>(
        json{{"drives", std::move(drives)}, {"windows", {{"userLocale", userLocale}}}});
    return *machine_;
  }

  std::vector<std::uint8_t> bytes_;
  PackageDescriptor package_;
  std::string digits_;
  PackageOptions options_;
  HardwareTables tables_;
  std::unique_ptr<TestMachine> machine_;
  std::unique_ptr<AtapiDevice> atapi_;
  std::unique_ptr<DriveMatcher> matcher_;
};

// Rewrites the drive's identification in its flash (the firmware generator
// refuses revisions beginning with "0", which only older generations carry).
void reidentify(sim::SimDrive& d, const std::string& revision, const std::string& product) {
  // The rewritten flash must be stored before start(), since the drive scan reads the
  // identification from it.
  auto flash = d.flash();
  sim::FirmwareIdentity id;
  id.revision = revision;
  id.product = product;
  sim::placeInquiryTemplate(flash, sim::kInquiryTemplateOffset, id);
  d.setFlash(std::move(flash));
}

// ---------------------------------------------------------------- rows and slots

struct RowCase {
  // slot holds the expected 0-based slot and is checked only when matched is true.
  const char* name;
  json drive;
  std::function<void(Matching&)> setup;
  bool matched;
  int slot = 0;
};

class RowMatching : public Matching, public ::testing::WithParamInterface<RowCase> {};

TEST_P(RowMatching, DecidesMatchAndSlot) {
  const auto& c = GetParam();
  // The setup runs before machine() and match() because it edits the package, which is decoded in
  // start().
  if (c.setup) c.setup(*this);
  machine(json::array({c.drive}));
  match();
  EXPECT_EQ(entry(0).matched, c.matched ? 1 : 0);
  if (c.matched) {
    EXPECT_EQ(entry(0).slot, c.slot);
  }
}

// These helpers take the drive by value, so each case changes its own copy of drive().
json with(json d, const std::string& key, json value) {
  d[key] = std::move(value);
  return d;
}
json withHardware(json d, const std::string& key, json value) {
  d["hardware"][key] = std::move(value);
  return d;
}
json withFirmware(json d, const std::string& key, json value) {
  d["firmware"][key] = std::move(value);
  return d;
}
// A drive that never answers INQUIRY: it stays in the table with empty
// identification.
json silent(json d) {
  // Every INQUIRY (opcode 12h) is answered with this sense, so the drive keeps empty vendor,
  // product and revision.
  d["faults"] = json::array({{{"command", "12"}, {"effect", "sense"}, {"sense", "04/44/00"}}});
  return d;
}

// Rows with a bus kind: in the cases below, "usb" satisfies EXT, "sata" satisfies INT, and the
// default IDE drive satisfies neither.
const auto kExtRow = [](Matching& t) { t.setRow(1, 1, "KQ!!", "KQ~~", "VEXO    ", kOurProduct, "EXT"); };
const auto kIntRow = [](Matching& t) { t.setRow(1, 1, "KQ!!", "KQ~~", "VEXO    ", kOurProduct, "INT"); };
// Slot 1 becomes kind 'B' with a tenth character of '4' (requires the "QUIL" marker) or '5'
// (refuses it); both take effect only while option 21 is on.
std::function<void(Matching&)> quilSlot(char tenth, bool option21) {
  return [=](Matching& t) {
    t.setKind(1, 'B', tenth);
    t.setOption(21, option21);
  };
}
// The image count goes to 2, so slot 2's placeholder rows take drives that slot 1's rows refuse;
// on a drive both accept, slot index 0 wins.
const auto kTwoSlots = [](Matching& t) { t.setImageCount(2); };  // slot 2 keeps its placeholder rows

// For example, "KQ27" falls between "KQ!!" and "KQ~~" of slot 1 row 1, while "KR27" and "JQ27"
// fall outside every row; "7M10" is taken by row 2.
INSTANTIATE_TEST_SUITE_P(
    Rows, RowMatching,
    ::testing::Values(
        RowCase{"RevisionInsideTheLetterPairRange", drive("KQ27"), nullptr, true, 0},
        RowCase{"AnotherSecondLetter", drive("KR27"), nullptr, false},
        RowCase{"AnotherFirstLetter", drive("JQ27"), nullptr, false},
        RowCase{"SecondRowOfTheSlot", drive("7M10"), nullptr, true, 0},
        RowCase{"AnotherVendor", withFirmware(drive("KQ27"), "vendor", "VEXA"), nullptr, false},
        RowCase{"AnotherProduct", withFirmware(drive("KQ27"), "product", "DVD+-RW QX-3N4TS"), nullptr, false},
        RowCase{"BlankVendorAndProductPlaceNoConstraint", withFirmware(drive("KQ27"), "vendor", "ACME"),
                [](Matching& t) { t.setRow(1, 1, "KQ!!", "KQ~~", "        ", ""); }, true, 0},
        RowCase{"PlaceholderSlotTakesADriveWithEmptyIdentification", silent(drive("KQ27")),
                [](Matching& t) { t.package_.row(1, 1).makePlaceholder(0, 0); }, true, 0},
        RowCase{"RowsNeverTakeADriveWithEmptyIdentification", silent(drive("KQ27")), nullptr, false},
        RowCase{"ExtRowAndFailingStorageQuery", with(with(drive("KQ27"), "bus", "usb"), "storageQuery", false), kExtRow,
                false},
        RowCase{"ExtRowAndUsbDrive", with(drive("KQ27"), "bus", "usb"), kExtRow, true, 0},
        RowCase{"ExtRowAndInternalDrive", drive("KQ27"), kExtRow, false},
        RowCase{"IntRowAndSataDrive", with(drive("KQ27"), "bus", "sata"), kIntRow, true, 0},
        RowCase{"IntRowAndUsbDrive", with(drive("KQ27"), "bus", "usb"), kIntRow, false},
        RowCase{"BothSlotsAcceptTheLowerWins", drive("KQ27"), kTwoSlots, true, 0},
        RowCase{"SecondSlotTakesWhatTheFirstRefuses", drive("KX10"), kTwoSlots, true, 1},
        RowCase{"SlotsBeyondTheImageCountAreNotTried", drive("KX10"), nullptr, false},
        RowCase{"ImageCountAboveFourStopsAtTheLastSlot", drive("KX10"), [](Matching& t) { t.setImageCount(9); }, true,
                1},
        RowCase{"Kind4TakesADriveWithTheMarker", withHardware(drive("KQ27"), "inquiryMarker", "QUIL"),
                quilSlot('4', true), true, 0},
        RowCase{"Kind4RefusesADriveWithoutIt", drive("KQ27"), quilSlot('4', true), false},
        RowCase{"Kind5RefusesADriveWithTheMarker", withHardware(drive("KQ27"), "inquiryMarker", "QUIL"),
                quilSlot('5', true), false},
        RowCase{"Kind5TakesADriveWithoutIt", withHardware(drive("KQ27"), "inquiryMarker", "QUIK"),
                quilSlot('5', true), true, 0},
        RowCase{"KindsWithoutOption21AreNoConstraint", drive("KQ27"), quilSlot('4', false), true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Both slots carry the same rows, so only the kind decides: the D: drive with vendor-data marker
// "P" goes to kind 'P' (slot 0), and the E: drive without it goes to kind 'B' (slot 1).
TEST_F(Matching, SlotKindsSteerDrivesByTheirHardware) {
  // Slot 1 is for drives carrying the vendor-data marker, slot 2 (same rows)
  // for the others.
  setImageCount(2);
  setKind(1, 'P', 'B');
  setKind(2, 'B', 'B');
  // Copies slot 1's 8 rows byte for byte into slot 2.
  for (int r = 1; r <= 8; ++r) std::memcpy(&package_.row(2, r), &package_.row(1, r), sizeof(MatchRow));
  tables_ = filledTables();
  machine(json::array({withHardware(drive("KQ26", "D:", 0), "vendorDataMarker", "P"), drive("KQ26", "E:", 1)}));
  match();
  ASSERT_EQ(atapi_->DriveCount(), 2);
  EXPECT_EQ(entry(0).matched, 1);
  EXPECT_EQ(entry(0).slot, 0);
  EXPECT_EQ(entry(1).matched, 1);
  EXPECT_EQ(entry(1).slot, 1);
}

// The row is set after machine() yet still counts, because match() decodes the package anew.
TEST_F(Matching, Option30LeavesTheGenerationCheckOut) {
  setKind(1, 'S', 'B');
  tables_ = filledTables();
  machine(json::array({drive("KS10")}));
  setRow(1, 1, "KS!!", "KS~~");
  match();
  EXPECT_EQ(entry(0).matched, 0) << "KS10 is a generation slot kind S refuses";
  // The second match() builds a new device and matcher over the same machine, and with option 30
  // on, the generation check that refused KS10 is skipped.
  setOption(30, true);
  match();
  EXPECT_EQ(entry(0).matched, 1);
}

// ---------------------------------------------------------------- revisions

struct RevisionCase {
  // newer, same and confirm are the expected 0/1 values of newer, sameRevision and
  // confirmDowngrade; probe sets whether the drive's READ BUFFER of buffer 1 succeeds.
  const char* name;
  std::string drive;      // revision (4 characters), or extended revision in extended mode
  std::string fresh;      // the slot's new revision
  bool probe;             // READ BUFFER buffer 1 succeeds
  bool extended;          // the package compares extended revisions
  bool option3;
  int newer, same, confirm;
  const char* userLocale = "en-US";  // the machine's
};

// Lets gtest show a failing case as "KQ28 against KQ27" instead of raw bytes.
void PrintTo(const RevisionCase& c, std::ostream* os) { *os << c.drive << " against " << c.fresh; }

class RevisionComparison : public Matching, public ::testing::WithParamInterface<RevisionCase> {};

TEST_P(RevisionComparison, MarksNewerAndSame) {
  const auto& c = GetParam();
  // In extended mode the drive gets the first 4 characters as its revision and an extended
  // revision only when the text is longer, so "ExtendedShortDriveRevisionIsSame" has none.
  json d = drive(c.extended ? c.drive.substr(0, 4) : c.drive);
  if (c.extended && c.drive.size() > 4) d["firmware"]["extendedRevision"] = c.drive;
  d["hardware"]["readBuffer01"] = c.probe;
  if (c.extended) setRow(1, 1, "KQ!!-!!", "KQ~~");  // a row longer than 4 characters: extended mode
  // The slot's new revision is what the drive's revision is compared with.
  package_.setNewRevision(1, c.fresh);
  setOption(3, c.option3);
  machine(json::array({d}), c.userLocale);
  match();
  ASSERT_EQ(options_.extendedRevisionMode, c.extended);
  ASSERT_EQ(entry(0).matched, 1);
  EXPECT_EQ(entry(0).newer, c.newer);
  EXPECT_EQ(entry(0).sameRevision, c.same);
  EXPECT_EQ(entry(0).confirmDowngrade, c.confirm);
}

// With the probe answering, characters are compared one by one: "KQ28" against "KQ27" differs at
// the fourth, giving newer (and confirm only with option 3); "KQ27" against "KA27" differs in the
// first two, giving neither. With the probe refused, the whole texts are compared, so "KQT1" >
// "KQ27" is newer.
INSTANTIATE_TEST_SUITE_P(
    Characters, RevisionComparison,
    ::testing::Values(
        RevisionCase{"SameRevision", "KQ27", "KQ27", true, false, true, 0, 1, 0},
        RevisionCase{"FourthGreaterAsksWithOption3", "KQ28", "KQ27", true, false, true, 1, 0, 1},
        RevisionCase{"FourthGreaterWithoutOption3", "KQ28", "KQ27", true, false, false, 1, 0, 0},
        RevisionCase{"FourthSmaller", "KQ26", "KQ27", true, false, true, 0, 0, 0},
        RevisionCase{"ThirdGreater", "KQ37", "KQ27", true, false, true, 1, 0, 1},
        RevisionCase{"ThirdSmaller", "KQ17", "KQ27", true, false, true, 0, 0, 0},
        RevisionCase{"ThirdTIsNeverNewer", "KQT1", "KQ27", true, false, true, 0, 0, 0},
        RevisionCase{"ThirdLowercaseTIsNeverNewer", "KQt1", "KQ27", true, false, true, 0, 0, 0},
        RevisionCase{"ThirdVInTheNewRevision", "KQ37", "KQV1", true, false, true, 0, 0, 0},
        RevisionCase{"FirstTwoDiffer", "KQ27", "KA27", true, false, true, 0, 0, 0},
        RevisionCase{"ProbeRefusedComparesWholeTexts", "KQT1", "KQ27", false, false, true, 1, 0, 1},
        RevisionCase{"ProbeRefusedSame", "KQ27", "KQ27", false, false, true, 0, 1, 0},
        RevisionCase{"ProbeRefusedFirstTwoDiffer", "KQ27", "KA27", false, false, true, 1, 0, 1},
        RevisionCase{"ProbeRefusedOlder", "KQ26", "KQ27", false, false, true, 0, 0, 0},
        RevisionCase{"ExtendedSixthGreater", "KQ27-2A", "KQ27-1A", true, true, true, 1, 0, 1},
        RevisionCase{"ExtendedSixthSmaller", "KQ27-1A", "KQ27-2A", true, true, true, 0, 0, 0},
        RevisionCase{"ExtendedSeventhIsNotCompared", "KQ27-1B", "KQ27-1A", true, true, true, 0, 1, 0},
        RevisionCase{"ExtendedShortDriveRevisionIsSame", "KQ27", "KQ27-1A", true, true, true, 0, 1, 0},
        RevisionCase{"ExtendedFourthStillDecides", "KQ28-1A", "KQ27-2A", true, true, true, 1, 0, 1},
        RevisionCase{"ExtendedProbeRefusedComparesWholeTexts", "KQ27-1B", "KQ27-1A", false, true, true, 1, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The texts compare as the system compares them in the machine's user
// locale, whatever the computer running the updater is set to: letters
// without regard to case first, lower case first on a tie, punctuation
// before digits before letters, hyphens only where the rest is equal, and
// the alphabet of the user's language.
INSTANTIATE_TEST_SUITE_P(
    UserLocale, RevisionComparison,
    ::testing::Values(
        RevisionCase{"LetterBeforeCase", "KQ2b", "KQ2C", true, false, true, 0, 0, 0},
        RevisionCase{"LetterBeforeCaseNewer", "KQ2C", "KQ2b", true, false, true, 1, 0, 1},
        RevisionCase{"LetterBeforeCaseWholeTexts", "KQ2b", "KQ2C", false, false, true, 0, 0, 0},
        RevisionCase{"UpperCaseAfterLowerOnATie", "KQ27", "kq27", false, false, true, 1, 0, 1},
        RevisionCase{"DigitsAfterPunctuation", "KQ27", "KQ!!", false, false, true, 1, 0, 1},
        RevisionCase{"DigitsBeforeLetters", "KQ27", "KQAA", false, false, true, 0, 0, 0},
        RevisionCase{"HyphenWeighsLast", "KQ27-B", "KQ271B", false, true, true, 1, 0, 1},
        RevisionCase{"EnglishAlphabet", "KQAA", "KQAB", false, false, true, 0, 0, 0},
        // Danish reads "AA" as its last letter, after "Z".
        RevisionCase{"DanishAlphabet", "KQAA", "KQAB", false, false, true, 1, 0, 1, "da-DK"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- hardware checks

// One drive, selected, with the made-up generation tables filled.
class HardwareCheck : public Matching {
 protected:
  // Runs after the fixture's constructor; cases with emptyTables then replace these tables with
  // empty ones.
  void SetUp() override {
    Matching::SetUp();
    tables_ = filledTables();
  }
  // The drive as a machine file gives it, then its identification rewritten
  // when the revision begins with "0" or the product is another model's.
  void startWith(json d, const std::string& revision, const std::string& product) {
    // The machine file gets "KQ26" because the generator refuses "0" revisions, and the flash is
    // rewritten before start(), so the scan sees the wanted identity; the checks then act on the
    // selected drive 0.
    const bool rewrite = revision[0] == '0' || product != kOurProduct;
    d["firmware"]["revision"] = rewrite ? "KQ26" : revision;
    machine(json::array({d}));
    if (rewrite) reidentify(machine_->drive(0), revision, product);
    start();
    ASSERT_TRUE(atapi_->SelectDrive(0));
  }
};

// Defaults mean a case giving only name, kind, revision and marker text is our product, with no
// flash texts and filled tables, and is expected to pass.
struct GenerationCase {
  const char* name;
  char kind;
  std::string revision;
  std::string extended;  // the extended revision, whose 5th and 6th characters are the marker
  std::string product = kOurProduct;
  json flashTexts = nullptr;
  bool emptyTables = false;
  bool passes = true;
};

class GenerationCheck : public HardwareCheck, public ::testing::WithParamInterface<GenerationCase> {};

// setKind picks which rule set applies: 'S' cases are prefixed S_, 'B' cases N_.
TEST_P(GenerationCheck, RefusesTheGenerationsItMust) {
  const auto& c = GetParam();
  setKind(1, c.kind, 'B');
  if (c.emptyTables) tables_ = HardwareTables{};
  json d = drive("KQ26");
  if (!c.extended.empty()) d["firmware"]["extendedRevision"] = c.extended;
  if (!c.flashTexts.is_null()) d["flashTexts"] = c.flashTexts;
  startWith(d, c.revision, c.product);
  EXPECT_EQ(matcher_->revisionGenerationCheck(0), c.passes);
}

// Where the memory scan looks: read i (0..39) is 128 bytes at offset i x 128
// of bank i / 2, so bank 3 is read at offsets 300h and 380h only.
const json kLegacyInScannedMemory = {{"0x30390", kLegacyX}};
// 0x30200 is offset 200h of bank 3; read 4 covers offset 200h, but of bank 2 (4 / 2), so the
// product placed here is never read, whereas 0x30390 lies in read 7 (bank 3, 380h-3FFh).
const json kLegacyOutsideTheScan = {{"0x30200", kLegacyX}};

// For kind S, a listed revision passes with marker "S0", and KS30 is refused only with marker
// "-1". For kind B, the legacy product found in scanned memory refuses the drive unless the
// revision is the reference one or the marker begins with "A".
INSTANTIATE_TEST_SUITE_P(
    Kinds, GenerationCheck,
    ::testing::Values(
        GenerationCase{"S_MarkerSPassesAListedRevision", 'S', "KS10", "KS10S01"},
        GenerationCase{"S_ListA", 'S', "KS11", "", kOurProduct, nullptr, false, false},
        GenerationCase{"S_ListB", 'S', "KS20", "", kOurProduct, nullptr, false, false},
        GenerationCase{"S_ListCWithMarker1", 'S', "KS30", "KS30-1A", kOurProduct, nullptr, false, false},
        GenerationCase{"S_ListCWithMarker2", 'S', "KS30", "KS30-2A"},
        GenerationCase{"S_ListCWithoutMarker", 'S', "KS30", ""},
        GenerationCase{"S_ZeroRevisionOfAnotherProduct", 'S', "0A12", "", kOurProduct, nullptr, false, false},
        GenerationCase{"S_ZeroRevisionOfLegacyProductX", 'S', "0A12", "", kLegacyX},
        GenerationCase{"S_ZeroRevisionWithEmptyTables", 'S', "0A12", "", kOurProduct, nullptr, true, true},
        GenerationCase{"S_MarkerA", 'S', "KQ27", "KQ27A00", kOurProduct, nullptr, false, false},
        GenerationCase{"S_Plain", 'S', "KQ27", ""},
        GenerationCase{"N_ZeroRevisionOfLegacyProductX", 'B', "0A12", "", kLegacyX, nullptr, false, false},
        GenerationCase{"N_ZeroRevisionOfAnotherProduct", 'B', "0A12", ""},
        GenerationCase{"N_MarkerS", 'B', "KQ27", "KQ27S00", kOurProduct, nullptr, false, false},
        GenerationCase{"N_ListA", 'B', "KN10", "", kOurProduct, nullptr, false, false},
        GenerationCase{"N_ListB", 'B', "KN20", "", kOurProduct, nullptr, false, false},
        GenerationCase{"N_ListAWithMarkerA", 'B', "KN10", "KN10A00"},
        GenerationCase{"N_FirstMarkerCodeWithMarker1", 'B', "KN31", "KN31-1A", kOurProduct, nullptr, false, false},
        GenerationCase{"N_FirstMarkerCodeWithMarker2", 'B', "KN31", "KN31-2A"},
        GenerationCase{"N_SecondMarkerCodeWithMarker2", 'B', "KN32", "KN32-2A", kOurProduct, nullptr, false, false},
        GenerationCase{"N_LegacyProductInMemory", 'B', "KQ27", "", kOurProduct, kLegacyInScannedMemory, false, false},
        GenerationCase{"N_ReferenceRevisionIsExempt", 'B', "KN40", "", kOurProduct, kLegacyInScannedMemory},
        GenerationCase{"N_MemoryOutsideTheScan", 'B', "KQ27", "", kOurProduct, kLegacyOutsideTheScan},
        GenerationCase{"N_MarkerASkipsTheMemory", 'B', "KQ27", "KQ27A00", kOurProduct, kLegacyInScannedMemory},
        GenerationCase{"N_Plain", 'B', "KQ27", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// flashId is passed through as a JSON string or null; the cases show that only a drive reporting
// the default ID has its strap read.
struct RegisterCase {
  const char* name;
  char kind;
  std::string revision;
  std::string product = kOurProduct;
  json flashId = "C2 20 00 16";
  bool strap = false;
  bool passes = true;
};

class RegisterCheck : public HardwareCheck, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(RegisterCheck, ReadsTheStrapOnFlash16Drives) {
  const auto& c = GetParam();
  setKind(1, c.kind, 'B');
  json d = drive("KQ26");
  d["hardware"]["flashId"] = c.flashId;
  d["hardware"]["strap"] = c.strap;
  startWith(d, c.revision, c.product);
  EXPECT_EQ(matcher_->registerCheck(0), c.passes);
}

// Kinds 'L' and 'B' mirror each other: 'L' refuses a flash-16 drive with the strap and 'B' refuses
// one without it, and for "0" revisions 'L' passes only legacy Y while 'B' refuses legacy Y.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RegisterCheck,
    ::testing::Values(
        RegisterCase{"L_ZeroRevisionOfAnotherProduct", 'L', "0A12", kOurProduct, "C2 20 00 16", false, false},
        RegisterCase{"L_ZeroRevisionOfLegacyProductY", 'L', "0A12", kLegacyY, "C2 20 00 16", true, true},
        RegisterCase{"L_Flash16WithStrap", 'L', "KQ27", kOurProduct, "C2 20 00 16", true, false},
        RegisterCase{"L_Flash16WithoutStrap", 'L', "KQ27", kOurProduct, "C2 20 00 16", false, true},
        RegisterCase{"L_OtherFlashWithStrap", 'L', "KQ27", kOurProduct, "BF B4 00 00", true, true},
        RegisterCase{"B_ZeroRevisionOfLegacyProductY", 'B', "0A12", kLegacyY, "C2 20 00 16", true, false},
        RegisterCase{"B_ZeroRevisionOfAnotherProduct", 'B', "0A12", kOurProduct, "C2 20 00 16", false, true},
        RegisterCase{"B_Flash16WithoutStrap", 'B', "KQ27", kOurProduct, "C2 20 00 16", false, false},
        RegisterCase{"B_Flash16WithStrap", 'B', "KQ27", kOurProduct, "C2 20 00 16", true, true},
        RegisterCase{"B_OtherFlashWithoutStrap", 'B', "KQ27", kOurProduct, "BF B4 00 00", false, true},
        RegisterCase{"B_NoFlashIdWithoutStrap", 'B', "KQ27", kOurProduct, nullptr, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The eight bytes start at 4810h, so 4816h holds A4h, whose bit 0 is clear; the check sets the bit
// to read the strap, then writes A4h back. Two writes at 250 ms each account for the 0.5 seconds.
TEST_F(HardwareCheck, RegisterSequenceRestoresTheSelectRegister) {
  json d = drive("KQ27");
  d["hardware"]["flashId"] = "C2 20 00 16";
  d["hardware"]["strap"] = true;
  d["memory"] = {{"0x4810", "11 22 33 44 00 66 A4 88"}};
  startWith(d, "KQ27", kOurProduct);
  const double before = machine_->seconds();
  EXPECT_TRUE(matcher_->registerCheck(0)) << "the strap is seen while bit 0 of 4816h is set";
  EXPECT_GE(machine_->seconds() - before, 0.5) << "250 ms after each register write";
  const auto memory = machine_->drive(0).settings().memory;
  EXPECT_EQ(memory.at(0x4816), 0xA4);
}

// With every "DF 03" command failing, the register bit cannot be read; clearReceived leaves only
// the check's own commands to inspect, and none of them may be a "DF 04".
TEST_F(HardwareCheck, UnreadableRegistersAreNeverWritten) {
  json d = drive("KQ27");
  d["hardware"]["flashId"] = "C2 20 00 16";
  d["faults"] = json::array({{{"command", "DF 03"}, {"effect", "sense"}, {"sense", "05/24/00"}}});
  startWith(d, "KQ27", kOurProduct);
  machine_->drive(0).clearReceived();
  EXPECT_FALSE(matcher_->registerCheck(0)) << "the bit counts as clear";
  for (const auto& c : machine_->drive(0).received()) {
    EXPECT_FALSE(c.cdb.size() > 1 && c.cdb[0] == 0xDF && c.cdb[1] == 0x04) << "register write sent";
  }
}

struct VendorDataCase {
  const char* name;
  std::string revision;
  std::string product;
  std::string marker;
  bool expectMarker;
  bool readFails = false;
  bool emptyTables = false;
  bool passes = true;
};

class VendorDataCheck : public HardwareCheck, public ::testing::WithParamInterface<VendorDataCase> {};

// The fault on "3C 01 E2" makes the marker read fail, which "ExpectedButUnreadable" shows to count
// as a refusal.
TEST_P(VendorDataCheck, ComparesTheMarkerWithTheSlot) {
  const auto& c = GetParam();
  if (c.emptyTables) tables_ = HardwareTables{};
  json d = drive("KQ26");
  d["hardware"]["vendorDataMarker"] = c.marker;
  if (c.readFails) d["faults"] = json::array({{{"command", "3C 01 E2"}, {"effect", "sense"}, {"sense", "05/24/00"}}});
  startWith(d, c.revision, c.product);
  EXPECT_EQ(matcher_->vendorDataCheck(0, c.expectMarker), c.passes);
}

// A slot that expects the marker passes only "P". A "0" revision of legacy Z1 or Z2 passes when
// the marker is expected and is refused when it is not; with empty tables a "0" revision passes
// when expected.
INSTANTIATE_TEST_SUITE_P(
    Markers, VendorDataCheck,
    ::testing::Values(
        VendorDataCase{"ExpectedAndPresent", "KQ27", kOurProduct, "P", true},
        VendorDataCase{"ExpectedAndAbsent", "KQ27", kOurProduct, "", true, false, false, false},
        VendorDataCase{"ExpectedAndAnotherLetter", "KQ27", kOurProduct, "Q", true, false, false, false},
        VendorDataCase{"UnexpectedAndPresent", "KQ27", kOurProduct, "P", false, false, false, false},
        VendorDataCase{"UnexpectedAndAbsent", "KQ27", kOurProduct, "", false},
        VendorDataCase{"ExpectedButUnreadable", "KQ27", kOurProduct, "P", true, true, false, false},
        VendorDataCase{"ZeroRevisionOfLegacyZ1Expected", "0A12", kLegacyZ1, "", true},
        VendorDataCase{"ZeroRevisionOfLegacyZ2Expected", "0A12", kLegacyZ2, "", true},
        VendorDataCase{"ZeroRevisionOfAnotherProductExpected", "0A12", kOurProduct, "P", true, false, false, false},
        VendorDataCase{"ZeroRevisionOfLegacyZ1Unexpected", "0A12", kLegacyZ1, "", false, false, false, false},
        VendorDataCase{"ZeroRevisionOfAnotherProductUnexpected", "0A12", kOurProduct, "", false},
        VendorDataCase{"ZeroRevisionWithEmptyTables", "0A12", kOurProduct, "", true, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- port-level tables

DRIVE_ENTRY portEntry(const char* vendor, const char* product, const char* revision, const char* extended) {
  // Zero-initialized, so every flag and counter starts at 0; snprintf cuts each text to its field
  // size and terminates it.
  DRIVE_ENTRY e{};
  std::snprintf(e.vendor, sizeof e.vendor, "%s", vendor);
  std::snprintf(e.product, sizeof e.product, "%s", product);
  std::snprintf(e.vendorProduct, sizeof e.vendorProduct, "%s%s", vendor, product);
  std::snprintf(e.revision, sizeof e.revision, "%s", revision);
  std::snprintf(e.extendedRevision, sizeof e.extendedRevision, "%s", extended);
  e.present = 1;
  return e;
}

// The row longer than 4 characters puts the package in extended mode; the received list is cleared
// after start(), so the final check proves that matchPortTable sent no command to the drive.
TEST_F(Matching, PortLevelTablesMatchWithoutDriveCommands) {
  setRow(1, 1, "KQ!!-!!", "KQ~~");
  package_.setNewRevision(1, "KQ27-1A");
  auto& m = machine(json::array({drive("KQ27")}));
  start();
  ASSERT_TRUE(options_.extendedRevisionMode);
  m.drive(0).clearReceived();

  DRIVE_ENTRY table[4] = {portEntry("VEXO    ", kOurProduct, "KQ27", "KQ27-9Z"),
                          portEntry("ABNORMAL", "", "", ""), portEntry("VEXA    ", kOurProduct, "KQ27", "KQ27-9Z"),
                          portEntry("VEXO    ", kOurProduct, "KQ27", "KQ27-9Z")};
  // Stale values: the VEXA entry matches no row and must still come back with newer and slot reset
  // to 0, and the absent entry must lose matched.
  table[2].newer = 1;  // left from an earlier run
  table[2].slot = 3;
  table[3].present = 0;
  table[3].matched = 1;

  // For the serial engine, "KQ27-9Z" compared whole with "KQ27-1A" is newer, and the "ABNORMAL"
  // entry is accepted with sameRevision 0.
  matcher_->matchPortTable(table, MatchEngine::Serial);
  EXPECT_EQ(table[0].matched, 1);
  EXPECT_EQ(table[0].newer, 1) << "extended revisions, compared whole";
  EXPECT_EQ(table[1].matched, 1) << "the serial engine's name for a drive that does not identify";
  EXPECT_EQ(table[1].sameRevision, 0);
  EXPECT_EQ(table[2].matched, 0);
  EXPECT_EQ(table[2].newer, 0);
  EXPECT_EQ(table[2].slot, 0);
  EXPECT_EQ(table[3].matched, 0);

  // The same table for the kernel-driver engine: "KQ27" is compared with the first 4 characters of
  // "KQ27-1A", so the result is same rather than newer, and "ABNORMAL" is no longer accepted.
  matcher_->matchPortTable(table, MatchEngine::KernelDriver);
  EXPECT_EQ(table[0].matched, 1) << "4-character revisions against the 4-character bounds";
  EXPECT_EQ(table[0].newer, 0);
  EXPECT_EQ(table[0].sameRevision, 1) << "KQ27 against the first 4 characters of KQ27-1A";
  EXPECT_EQ(table[1].matched, 0) << "only the serial engine accepts ABNORMAL";
  EXPECT_TRUE(m.drive(0).received().empty());
}

}  // namespace
}  // namespace zeffra
