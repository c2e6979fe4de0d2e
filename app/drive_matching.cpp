/*
 * Decides, for each drive entry, which package slot applies to it and how its revision compares
 * with that slot's new revision. matchEntry clears the entry's results, then tries each slot's
 * rows in order. Each row gets text tests on vendor, product, revision bounds and bus kind, then
 * the QUIL rule of option 21, and, for the vendor-command engine only, three hardware checks run
 * at most once per slot. The first row that passes sets the slot and calls compareRevisions. The
 * hardware checks work on the selected drive through AtapiDevice's read buffer, clearing the part
 * they read before each command.
 */
#include "app/drive_matching.h"

#include "package/codepage.h"
#include "package/layout.h"
#include "system/hi_timer.h"
#include "system/text_compare.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>

namespace zeffra {
namespace {

constexpr std::uint32_t kRegisterBlock = 0x4810;  // 4810h-4817h are bytes 0-7 of the read
constexpr std::uint32_t kSelectRegister = 0x4816;
constexpr std::size_t kSelectByte = 6;  // 4816h
constexpr std::size_t kStrapByte = 4;   // 4814h
// The wait after each write to the select register before the drive is read again.
constexpr double kRegisterSettleMilliseconds = 250;

constexpr std::uint8_t kVendorDataBuffer = 0xE2;
// The vendor-data check reads 16 bytes of buffer E2h from this offset and looks only at the first.
constexpr std::uint32_t kVendorDataOffset = 0x2C6;
constexpr std::uint8_t kDownloadBuffer = 0x01;

// 40 reads of 128 bytes collect 5120 bytes, which fits the 8 KiB upper half of the 16 KiB area.
constexpr std::size_t kMemoryScanReads = 40;
constexpr std::size_t kMemoryReadSize = 128;
constexpr std::size_t kMemoryArea = 16 * 1024;
constexpr std::size_t kMemoryHalf = kMemoryArea / 2;

// The system's locale-aware, case-sensitive comparison, in the order of the
// user's locale. Its texts are single bytes in the package's code page: the
// package's own, and the drive's identification, which is compared as the
// same kind of text. Both are converted to UTF-8 first.
int collate(const std::string& a, const std::string& b, CodePage codePage) {
  return compareText(toUtf8(a, codePage), toUtf8(b, codePage));
}
bool sameText(const std::string& a, const std::string& b, CodePage codePage) {
  // Byte-equal texts pass without calling the collation at all.
  return a == b || collate(a, b, codePage) == 0;
}

// A NUL-terminated field's text, at most `limit` characters and never past
// the field.
template <std::size_t N>
std::string fieldText(const char (&field)[N], std::size_t limit) {
  // Stops at the first NUL, at N or at limit: a full four-byte revision field with no NUL gives
  // four characters.
  std::size_t n = 0;
  while (n < N && n < limit && field[n] != '\0') ++n;
  return std::string(field, n);
}

std::string trimmed(std::string_view text) { return std::string(trimText(text)); }
bool blank(const std::string& text) { return trimText(text).empty(); }

// Characters [from, from + count) of a text (positions counted from 0), cut
// at its end.
std::string part(const std::string& text, std::size_t from, std::size_t count) {
  // A start past the end gives an empty text, and substr clamps the count, so part("KQ2", 2, 2) is
  // "2".
  if (from >= text.size()) return {};
  return text.substr(from, count);
}

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
// Past the end this gives '\0', which is neither 'T' nor 'V' in compareRevisions.
char charAt(const std::string& text, std::size_t index) { return index < text.size() ? text[index] : '\0'; }

bool beginsWithZero(const std::string& rev) { return !rev.empty() && rev[0] == '0'; }

// True when `rev` contains one of the codes; empty codes are no codes.
bool containsAny(const std::string& rev, const std::vector<std::string>& codes) {
  // Empty codes are skipped because find("") matches at position 0 in every text.
  return std::any_of(codes.begin(), codes.end(),
                     [&](const std::string& c) { return !c.empty() && rev.find(c) != std::string::npos; });
}
bool containsCode(const std::string& rev, const std::string& code) {
  return !code.empty() && rev.find(code) != std::string::npos;
}

// Product comparisons against a table entry. An empty entry is no product:
// neither "is" nor "is not" holds, so a rule built on it never refuses.
bool productIs(const std::string& product, const std::string& entry, CodePage codePage) {
  // The drive's product is compared untrimmed against the trimmed entry; a blank entry makes both
  // productIs and productIsNot false.
  const auto e = trimmed(entry);
  return !e.empty() && sameText(product, e, codePage);
}
bool productIsNot(const std::string& product, const std::string& entry, CodePage codePage) {
  const auto e = trimmed(entry);
  return !e.empty() && !sameText(product, e, codePage);
}

// Characters 5 and 6 of the extended revision.
struct RevisionMarker {
  char m5 = 0;
  char m6 = 0;
  // is(1) holds for "-1" at characters 5 and 6, and is(2) for "-2".
  bool is(int n) const { return m5 == '-' && m6 == static_cast<char>('0' + n); }
};

}  // namespace

HardwareTables& hardwareTables() {
  // A function-local static: one shared instance, built on first call; callers fill it, and each
  // DriveMatcher reads it through a const reference.
  static HardwareTables tables;
  return tables;
}

DriveMatcher::DriveMatcher(AtapiDevice& atapi, const PackageDescriptor& package, const PackageOptions& options,
                           const HardwareTables& tables)
    : atapi_(atapi), package_(package), options_(options), tables_(tables) {}

int DriveMatcher::slotCount() const {
  // Slots beyond the layout's count are never tried, whatever imageCount reports.
  return std::min<int>(options_.imageCount(), layout::kSlotCount);
}

bool DriveMatcher::extendedTexts(MatchEngine engine) const {
  // The kernel-driver engine always compares four-character revisions.
  return options_.extendedRevisionMode && engine != MatchEngine::KernelDriver;
}

void DriveMatcher::matchDrives() {
  // The index is the position in the device's drive list, capped at kMaxDriveEntries.
  for (int i = 0; i < atapi_.DriveCount() && i < kMaxDriveEntries; ++i) {
    matchEntry(atapi_.drives[i], i, MatchEngine::VendorCommand);
  }
}

void DriveMatcher::matchPortTable(std::span<DRIVE_ENTRY> table, MatchEngine engine) {
  // The table position becomes the index, which matchEntry uses only with the vendor-command
  // engine, to select the drive.
  for (std::size_t i = 0; i < table.size(); ++i) matchEntry(table[i], static_cast<int>(i), engine);
}

void DriveMatcher::matchEntry(DRIVE_ENTRY& entry, int index, MatchEngine engine) {
  // Nothing of an earlier run survives, also for a drive that no longer
  // matches.
  entry.matched = 0;
  entry.newer = 0;
  entry.sameRevision = 0;
  entry.slot = 0;
  entry.confirmDowngrade = 0;
  // An absent entry leaves with all five result fields cleared.
  if (!entry.present) return;

  const bool vendorCommand = engine == MatchEngine::VendorCommand;
  DriveFacts facts;
  if (vendorCommand) {
    // Selecting first makes the later hardware checks, currentRevision and currentProduct refer to
    // this drive.
    atapi_.SelectDrive(static_cast<std::int16_t>(index));
    if (options_.isSet(21)) facts.quil = readQuilMarker();
  }

  if (engine == MatchEngine::Serial) {
    std::string id = fieldText(entry.vendorProduct, sizeof entry.vendorProduct);
    std::transform(id.begin(), id.end(), id.begin(), upper);
    // A serial entry with "ABNORMAL" anywhere in its uppercased identification matches at once, in
    // slot 0, with no revision comparison.
    if (id.find("ABNORMAL") != std::string::npos) {
      entry.matched = 1;
      return;
    }
  }

  const bool ext = extendedTexts(engine);
  const CodePage codePage = package_.codePage();
  const std::string driveRevision =
      ext ? trimmed(fieldText(entry.extendedRevision, 7)) : fieldText(entry.revision, 4);
  const std::string driveVendor = fieldText(entry.vendor, 8);
  const std::string driveProduct = fieldText(entry.product, 16);

  for (int s = 0; s < slotCount() && !entry.matched; ++s) {
    // The hardware checks depend on the slot and the drive only: each runs
    // at most once per slot.
    std::optional<bool> generationOk, registerOk, vendorDataOk;
    const char kind10 = package_.slotKind(s + 1, 10);
    // The expectation handed to vendorDataCheck: slot kind 1 'P' together with kind 10 'B'.
    const bool expectMarker = package_.slotKind(s + 1, 1) == 'P' && kind10 == 'B';

    for (int r = 0; r < layout::kRowsPerSlot; ++r) {
      const MatchRow& row = package_.row(s + 1, r + 1);
      // Only the first row is tested for a placeholder; it matches with no text or hardware test.
      if (r == 0 && row.isPlaceholder()) {
        entry.matched = 1;
        break;
      }
      const std::string low = ext ? trimmed(fieldText(row.revisionLow, 7)) : fieldText(row.revisionLow, 4);
      const std::string high = ext ? trimmed(fieldText(row.revisionHigh, 7)) : fieldText(row.revisionHigh, 4);
      const std::string vendor = fieldText(row.vendor, 8);
      const std::string product = fieldText(row.product, 16);
      const std::string bus = fieldText(row.busKind, 3);

      if (!blank(vendor) && !sameText(vendor, driveVendor, codePage)) continue;
      if (!blank(product) && !sameText(product, driveProduct, codePage)) continue;
      // Revision bounds compare bytes.
      if (!blank(low) && std::string_view(driveRevision) < std::string_view(low)) continue;
      // Example: with low "KQ26" and high "KQ29", "KQ27" passes, while "KQ30" is greater than
      // "KQ29" and the row is skipped.
      if (!blank(high) && std::string_view(driveRevision) > std::string_view(high)) continue;
      if (!blank(bus)) {
        // Fetched once per entry and only when a row names a bus kind; engines other than vendor
        // command compare against an empty text.
        if (!facts.busKind) facts.busKind = vendorCommand ? busKindOf(entry) : std::string();
        if (!sameText(bus, *facts.busKind, codePage)) continue;
      }
      if (options_.isSet(21)) {
        // Kind '4' needs the QUIL marker and kind '5' needs its absence; other kinds ignore it.
        if (kind10 == '4' && !facts.quil) continue;
        if (kind10 == '5' && facts.quil) continue;
      }
      if (vendorCommand) {
        if (!options_.isSet(30)) {
          // A cached false rules out every remaining row of this slot, since each later row reuses
          // the same result.
          if (!generationOk) generationOk = revisionGenerationCheck(s);
          if (!*generationOk) continue;
        }
        // The register check only runs for rows that passed the generation check, and the
        // vendor-data check only after both.
        if (!registerOk) registerOk = registerCheck(s);
        if (!*registerOk) continue;
        if (!vendorDataOk) vendorDataOk = vendorDataCheck(s, expectMarker);
        if (!*vendorDataOk) continue;
      }
      entry.matched = 1;
      break;
    }

    if (entry.matched) {
      // The stored slot is zero-based.
      entry.slot = static_cast<std::uint16_t>(s);
      compareRevisions(entry, s, driveRevision, engine);
    }
  }
}

bool DriveMatcher::readQuilMarker() {
  std::uint8_t* rb = atapi_.ReadBuffer();
  if (!rb) return false;
  std::memset(rb, 0, 96);
  // A 96-byte INQUIRY answer, cleared first so a failed or short answer cannot leave earlier bytes
  // at 84-87.
  if (!atapi_.Inquiry(false, false, 0, 96, 0)) return false;
  return std::memcmp(rb + 84, "QUIL", 4) == 0;
}

std::string DriveMatcher::busKindOf(const DRIVE_ENTRY& entry) {
  std::array<std::uint8_t, platform::kStoragePropertyBufferSize> buffer{};  // device property, standard query
  // A failed query gives an empty bus kind.
  if (!atapi_.QueryStorageProperty(fieldText(entry.rootPath, kRootPathSize), buffer)) return {};
  const auto* b = buffer.data() + platform::kStorageBusTypeOffset;
  // The four bytes at the bus-type offset are read little-endian; USB gives "EXT", any other value
  // "INT".
  const std::uint32_t busType = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                                static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  return busType == platform::kBusTypeUsb ? "EXT" : "INT";
}

bool DriveMatcher::downloadBufferReadable() {
  std::uint8_t* rb = atapi_.ReadBuffer();
  if (!rb) return false;
  std::memset(rb, 0, 64);
  // When this read succeeds, compareRevisions uses its character-by-character rules.
  return atapi_.ReadBufferData(1, kDownloadBuffer, 0, 64, 0);
}

void DriveMatcher::compareRevisions(DRIVE_ENTRY& entry, int s, const std::string& drive, MatchEngine engine) {
  const bool ext = extendedTexts(engine);
  const std::string_view value = package_.newRevision(s + 1);
  // Extended mode takes the whole trimmed new revision; otherwise at most its first four
  // characters.
  const std::string fresh = ext ? trimmed(value) : std::string(value.substr(0, std::min<std::size_t>(4, value.size())));

  entry.confirmDowngrade = 0;
  entry.sameRevision = 0;
  entry.newer = 0;
  // "Newer" means the drive's revision is above the package's; option 3 then asks the user to
  // confirm going back.
  const auto markNewer = [&] {
    entry.newer = 1;
    if (options_.isSet(3)) entry.confirmDowngrade = 1;
  };

  const CodePage codePage = package_.codePage();
  if (engine == MatchEngine::VendorCommand && downloadBufferReadable()) {
    // Different first two characters set no flag: drive "KQ27" against package "KR27" is neither
    // newer nor the same.
    if (!sameText(part(drive, 0, 2), part(fresh, 0, 2), codePage)) return;
    if (!sameText(part(drive, 2, 1), part(fresh, 2, 1), codePage)) {
      const auto special = [](char c) { return upper(c) == 'T' || upper(c) == 'V'; };
      // Example: drive "KQ30" against "KQ27": '3' differs from '2', neither is T or V, and "30" >
      // "27", so the drive is newer; a 'T' or 'V' on either side sets no flag.
      if (!special(charAt(drive, 2)) && !special(charAt(fresh, 2)) &&
          collate(part(drive, 2, 2), part(fresh, 2, 2), codePage) > 0) {
        markNewer();
      }
      return;
    }
    // Example: "KQ27" against "KQ26" is newer; "KQ25" against "KQ26" sets no flag.
    const int fourth = collate(part(drive, 3, 1), part(fresh, 3, 1), codePage);
    if (fourth < 0) return;
    if (fourth > 0) {
      markNewer();
      return;
    }
    // With four-character texts, or when either text has five characters or fewer, four equal
    // characters mean the same revision.
    if (!ext || drive.size() <= 5 || fresh.size() <= 5) {
      entry.sameRevision = 1;
      return;
    }
    // Only character 5 is compared; character 4 never decides.
    const int sixth = collate(part(drive, 5, 1), part(fresh, 5, 1), codePage);
    if (sixth == 0) entry.sameRevision = 1;
    if (sixth > 0) markNewer();
    return;
  }

  // Other engines, or an unreadable download buffer: greater means newer, equal means same, and
  // less sets no flag.
  const int whole = collate(drive, fresh, codePage);
  if (whole > 0) markNewer();
  if (whole == 0) entry.sameRevision = 1;
}

std::string DriveMatcher::currentRevision() const { return trimmed(fieldText(atapi_.currentRevision, 4)); }

std::string DriveMatcher::currentProduct() const { return trimmed(fieldText(atapi_.currentProduct, 16)); }

bool DriveMatcher::revisionGenerationCheck(int s) {
  const std::string rev = currentRevision();
  const std::string product = currentProduct();
  const CodePage codePage = package_.codePage();
  RevisionMarker marker;
  if (std::uint8_t* rb = atapi_.ReadBuffer()) {
    std::memset(rb, 0, 16);
    atapi_.ReadExtendedRevision();  // a failed read leaves zeros: no marker
    // Bytes 4 and 5 of the extended revision are the marker; with no read buffer, they stay zero.
    marker.m5 = static_cast<char>(rb[4]);
    marker.m6 = static_cast<char>(rb[5]);
  }
  const bool zero = beginsWithZero(rev);

  if (package_.slotKind(s + 1, 1) == 'S') {
    // A non-zero revision with marker 'S' passes at once, before any code table is consulted.
    if (!zero && marker.m5 == 'S') return true;
    if (containsAny(rev, tables_.generationSA) || containsAny(rev, tables_.generationSB)) return false;
    if (containsAny(rev, tables_.generationSC) && marker.is(1)) return false;
    // A zero revision fails only when legacyProductX is non-blank and the product differs; marker
    // 'A' fails any drive that gets this far.
    if ((zero && productIsNot(product, tables_.legacyProductX, codePage)) || marker.m5 == 'A') return false;
    return true;
  }

  // For the other slot kinds, a zero-revision drive passes unless its product is legacyProductX.
  if (zero && productIs(product, tables_.legacyProductX, codePage)) return false;
  if (!zero && marker.m5 == 'S') return false;
  if (!zero && marker.m5 != 'A') {
    // The memory scan runs for every non-zero drive without marker 'S' or 'A', even when a code
    // test alone would refuse it.
    const bool found = legacyProductInMemory();
    const bool notTheReference = found && !sameText(rev, tables_.referenceRevision, codePage);
    if (notTheReference || containsAny(rev, tables_.generationNA) ||
        containsAny(rev, tables_.generationNB) || (containsCode(rev, tables_.markerNC1) && marker.is(1)) ||
        (containsCode(rev, tables_.markerNC2) && marker.is(2))) {
      return false;
    }
  }
  return true;
}

bool DriveMatcher::legacyProductInMemory() {
  // An entry that trims to nothing counts as absent; otherwise the untrimmed entry is searched
  // for.
  const std::string x = trimmed(tables_.legacyProductX).empty() ? std::string() : tables_.legacyProductX;
  if (x.empty()) return false;  // nothing to look for: no drive commands
  std::uint8_t* rb = atapi_.ReadBuffer();
  if (!rb) return false;
  // The reads land at the start of the buffer and are collected in its
  // upper half, so the buffer holds the whole 16 KiB area.
  static_assert(kMemoryArea <= kTransferBufferSize);
  static_assert(kMemoryScanReads * kMemoryReadSize <= kMemoryHalf);
  std::memset(rb, 0, kMemoryArea);
  std::uint8_t* half = rb + kMemoryHalf;
  for (std::size_t i = 0; i < kMemoryScanReads; ++i) {
    // Offsets run from 0 to 4992 in steps of 128, and bank is i/2, so consecutive pairs of reads
    // share a bank; failed reads leave zeros in the half.
    const auto offset = static_cast<std::uint16_t>(i * kMemoryReadSize);
    const auto bank = static_cast<std::uint8_t>(i / 2);
    std::memset(rb, 0, kMemoryReadSize);
    if (atapi_.VendorReadPage(0xFF, bank, offset)) std::memcpy(half + offset, rb, kMemoryReadSize);
  }
  // At most the first 16 bytes of the product are compared.
  const std::size_t n = std::min(x.size(), std::size_t{16});
  // Byte positions 0..8175 of the half.
  for (std::size_t at = 0; at < kMemoryHalf - 16; ++at) {
    // The last start, 8175, plus 16 bytes stays inside the half; only its first 5120 bytes hold
    // read data, and the rest stays zero.
    if (std::memcmp(half + at, x.data(), n) == 0) return true;
  }
  return false;
}

bool DriveMatcher::flashId16() {
  std::uint8_t* rb = atapi_.ReadBuffer();
  if (!rb) return false;
  std::memset(rb, 0, 128);
  // The flash ID answer must carry 00h 16h in bytes 2 and 3.
  return atapi_.ReadFlashId() && rb[2] == 0x00 && rb[3] == 0x16;
}

bool DriveMatcher::registerBit() {
  std::uint8_t* rb = atapi_.ReadBuffer();
  if (!rb) return false;
  std::memset(rb, 0, kMemoryReadSize);
  // Without the register's present value there is nothing safe to write
  // back: the bit counts as clear and the drive is left alone.
  if (!atapi_.VendorReadMemory(kRegisterBlock)) return false;
  // The select byte as found is written back after the test.
  const std::uint8_t saved = rb[kSelectByte];
  // The waits let window messages run. Whatever they select meanwhile, the
  // register is read on, and restored to, the drive it was changed on, and
  // that drive is selected again for the checks that follow.
  const std::int16_t changed = atapi_.CurrentIndex();
  // True when still on the changed drive or reselecting it succeeds; when reselecting fails, the
  // read and the restore are skipped and the bit counts as clear.
  const auto onChangedDrive = [&] { return atapi_.CurrentIndex() == changed || atapi_.SelectDrive(changed); };
  HiTimer timer;
  // Sets bit 0 of the select register; the answer is bit 1 (02h) of the strap byte read after the
  // wait.
  atapi_.VendorWriteMemory(kSelectRegister, static_cast<std::uint8_t>(saved | 0x01));
  timer.WaitMilliseconds(kRegisterSettleMilliseconds);
  std::memset(rb, 0, kMemoryReadSize);
  const bool bit = onChangedDrive() && atapi_.VendorReadMemory(kRegisterBlock) && (rb[kStrapByte] & 0x02);
  if (onChangedDrive()) atapi_.VendorWriteMemory(kSelectRegister, saved);
  timer.WaitMilliseconds(kRegisterSettleMilliseconds);
  // Reselects last so the checks that follow talk to this drive.
  onChangedDrive();
  return bit;
}

bool DriveMatcher::registerCheck(int s) {
  const std::string rev = currentRevision();
  const std::string product = currentProduct();
  const CodePage codePage = package_.codePage();
  const bool zero = beginsWithZero(rev);
  if (package_.slotKind(s + 1, 1) == 'L') {
    if (zero && productIsNot(product, tables_.legacyProductY, codePage)) return false;
    // Thanks to short-circuiting, registerBit runs only for drives whose flash ID reads 00h 16h,
    // so no other drive's register is written.
    if (!zero && flashId16() && registerBit()) return false;
    return true;
  }
  if (zero && productIs(product, tables_.legacyProductY, codePage)) return false;
  // The opposite rule to 'L' slots: here a clear bit fails and a set bit passes.
  if (!zero && flashId16() && !registerBit()) return false;
  return true;
}

bool DriveMatcher::vendorDataCheck(int /*s*/, bool expectMarker) {
  const std::string rev = currentRevision();
  // For a non-zero revision, a first vendor-data byte 'P' must agree with expectMarker; a failed
  // read leaves 0, which counts as no marker.
  if (!beginsWithZero(rev)) {
    std::uint8_t b = 0;
    if (std::uint8_t* rb = atapi_.ReadBuffer()) {
      std::memset(rb, 0, 1024);
      if (atapi_.ReadBufferData(1, kVendorDataBuffer, 0, 16, kVendorDataOffset)) b = rb[0];
    }
    return expectMarker == (b == 'P');
  }
  // A zero-revision drive passes when both Z entries are blank.
  if (trimmed(tables_.legacyProductZ1).empty() && trimmed(tables_.legacyProductZ2).empty()) return true;
  const std::string product = currentProduct();
  const CodePage codePage = package_.codePage();
  // A zero-revision drive passes only when being one of the legacy products agrees with
  // expectMarker.
  const bool legacy =
      productIs(product, tables_.legacyProductZ1, codePage) || productIs(product, tables_.legacyProductZ2, codePage);
  return expectMarker == legacy;
}

}  // namespace zeffra
