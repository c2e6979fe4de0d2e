// Byte layout of the package block that the executable carries in its
// initialised data: the descriptor, the scramble tables, the image area, the
// helper-executable slots, their size table and the key table.
//
// Every offset is counted in bytes from the first byte of the block. The
// packaging tool uses these same constants on an executable file once it has
// found the block there; the updater reads its own block through them. The
// key texts themselves are deliberately not spelled out here: they live in the
// block only, so that a packaging tool searching the built executable finds
// each of them exactly once.
#pragma once

#include <array>
#include <cstddef>

namespace zeffra::layout {

// ---- Descriptor head -------------------------------------------------------

// "[...]" written by the packaging tool; only the 20th character is read.
inline constexpr std::size_t kPackageTag = 0;
inline constexpr std::size_t kPackageTagSize = 21;
inline constexpr std::size_t kTagFlag = 19;  // "*" sets the worker's tag flag

inline constexpr std::size_t kProgramVersion = 21;
inline constexpr std::size_t kProgramVersionSize = 13;
inline constexpr std::size_t kContactText = 34;  // not read
inline constexpr std::size_t kContactTextSize = 15;
inline constexpr std::size_t kWindowTitle = 49;
inline constexpr std::size_t kWindowTitleSize = 64;
inline constexpr std::size_t kBuildDate = 113;  // YYYY/MM/DD, not read
inline constexpr std::size_t kBuildDateSize = 12;
inline constexpr std::size_t kFreeText = 125;  // not read
inline constexpr std::size_t kFreeTextSize = 32;
inline constexpr std::size_t kModelText = 157;
inline constexpr std::size_t kModelTextSize = 65;

// Flash transfer block size: a 15-character key with its NUL, then the value.
inline constexpr std::size_t kBlockSizeKey = 222;
inline constexpr std::size_t kBlockSizeKeySize = 16;
inline constexpr std::size_t kBlockSizeValue = 238;
inline constexpr std::size_t kBlockSizeValueSize = 18;

// Tray cycle count: a 15-character key without NUL, then two digits and a NUL.
inline constexpr std::size_t kTrayCyclesKey = 256;
inline constexpr std::size_t kTrayCyclesKeySize = 15;
inline constexpr std::size_t kTrayCyclesValue = 271;
inline constexpr std::size_t kTrayCyclesValueSize = 3;

// ---- Match rows ------------------------------------------------------------

inline constexpr int kSlotCount = 4;
inline constexpr int kRowsPerSlot = 8;
inline constexpr std::size_t kMatchRows = 274;
inline constexpr std::size_t kMatchRowSize = 52;
inline constexpr std::size_t kMatchRowsSize = kSlotCount * kRowsPerSlot * kMatchRowSize;

// Fields inside one row.
inline constexpr std::size_t kRowRevisionLow = 0;
inline constexpr std::size_t kRowRevisionLowSize = 8;
inline constexpr std::size_t kRowRevisionHigh = 8;
inline constexpr std::size_t kRowRevisionHighSize = 8;
inline constexpr std::size_t kRowVendor = 16;
inline constexpr std::size_t kRowVendorSize = 12;
inline constexpr std::size_t kRowProduct = 28;
inline constexpr std::size_t kRowProductSize = 20;
inline constexpr std::size_t kRowBusKind = 48;
inline constexpr std::size_t kRowBusKindSize = 4;

// Row r (1..8) of slot s (1..4).
constexpr std::size_t matchRow(int s, int r) {
  return kMatchRows +
         static_cast<std::size_t>((s - 1) * kRowsPerSlot + (r - 1)) * kMatchRowSize;
}

// ---- Option area -----------------------------------------------------------

inline constexpr std::size_t kOptionKey = 1938;  // 9 characters, no NUL
inline constexpr std::size_t kOptionKeySize = 9;
inline constexpr std::size_t kEditionCode = 1947;  // signed byte
inline constexpr std::size_t kOptionDigits = 1948;
inline constexpr std::size_t kOptionDigitCount = 30;  // not NUL-terminated
inline constexpr std::size_t kPackageFlags = 1978;
inline constexpr std::size_t kReserved = 1979;

// ---- Image starts, image sizes, new revisions ------------------------------

// A number entry: an 11-character key, ten digits, a NUL.
inline constexpr std::size_t kNumberEntrySize = 22;
inline constexpr std::size_t kNumberKeySize = 11;
inline constexpr std::size_t kNumberValueSize = 11;  // ten digits and the NUL
inline constexpr std::size_t kNumberDigits = 10;

inline constexpr std::size_t kImageStarts = 1980;
inline constexpr std::size_t kImageSizes = 2068;

constexpr std::size_t imageStartEntry(int s) {
  return kImageStarts + static_cast<std::size_t>(s - 1) * kNumberEntrySize;
}
constexpr std::size_t imageStartValue(int s) { return imageStartEntry(s) + kNumberKeySize; }
constexpr std::size_t imageSizeEntry(int s) {
  return kImageSizes + static_cast<std::size_t>(s - 1) * kNumberEntrySize;
}
constexpr std::size_t imageSizeValue(int s) { return imageSizeEntry(s) + kNumberKeySize; }

// The slot kind codes are characters 1 and 10 of the slot's image-size key.
constexpr std::size_t slotKindChar(int s, int character) {
  return imageSizeEntry(s) + static_cast<std::size_t>(character - 1);
}

// A new-revision entry: an 8-character key, a 7-character value, a NUL.
inline constexpr std::size_t kNewRevisions = 2156;
inline constexpr std::size_t kNewRevisionEntrySize = 16;
inline constexpr std::size_t kNewRevisionKeySize = 8;
inline constexpr std::size_t kNewRevisionValueSize = 7;

constexpr std::size_t newRevisionEntry(int s) {
  return kNewRevisions + static_cast<std::size_t>(s - 1) * kNewRevisionEntrySize;
}
constexpr std::size_t newRevisionValue(int s) { return newRevisionEntry(s) + kNewRevisionKeySize; }

// ---- Scramble tables and image area -----------------------------------------

inline constexpr std::size_t kScrambleTables = 2220;
inline constexpr std::size_t kScrambleTableSize = 1024;

constexpr std::size_t scrambleTable(int s) {
  return kScrambleTables + static_cast<std::size_t>(s - 1) * kScrambleTableSize;
}

inline constexpr std::size_t kImageArea = 6316;
inline constexpr std::size_t kImageAreaSize = 4 * 1024 * 1024 + 64;

// ---- Helper executables ----------------------------------------------------

// Twelve slots, each starting with its label until the packaging tool puts a
// program there: ten native boot-time flashers, then two copy helpers.
inline constexpr int kNativeHelperCount = 10;
inline constexpr int kHelperCount = 12;
inline constexpr std::size_t kNativeHelpers = 4200684;
inline constexpr std::size_t kNativeHelperSize = 262144;
inline constexpr std::size_t kCopyHelpers = 6822124;
inline constexpr std::size_t kCopyHelperSize = 8192;

// Slot i in the order of the size table (0..9 native, 10 and 11 copy helpers).
constexpr std::size_t helperSlot(int i) {
  return i < kNativeHelperCount
             ? kNativeHelpers + static_cast<std::size_t>(i) * kNativeHelperSize
             : kCopyHelpers + static_cast<std::size_t>(i - kNativeHelperCount) * kCopyHelperSize;
}
constexpr std::size_t helperSlotSize(int i) {
  return i < kNativeHelperCount ? kNativeHelperSize : kCopyHelperSize;
}

// Size table: twelve entries back to back, each a key, ten digits and a NUL.
// The keys differ in length; these are their lengths in slot order.
inline constexpr std::size_t kSizeTable = 6838508;
inline constexpr std::size_t kSizeTableSize = 298;
inline constexpr std::array<std::size_t, kHelperCount> kSizeKeyLengths = {
    12, 12, 14, 14, 15, 15, 14, 14, 14, 14, 14, 14};

constexpr std::size_t sizeEntry(int i) {
  std::size_t offset = kSizeTable;
  for (int k = 0; k < i; ++k) offset += kSizeKeyLengths[static_cast<std::size_t>(k)] + kNumberValueSize;
  return offset;
}
constexpr std::size_t sizeValue(int i) {
  return sizeEntry(i) + kSizeKeyLengths[static_cast<std::size_t>(i)];
}

// The 256-byte table from which the image key is built.
inline constexpr std::size_t kKeyTable = 6838806;
inline constexpr std::size_t kKeyTableSize = 256;

// Total length of the block.
inline constexpr std::size_t kPackageSize = kKeyTable + kKeyTableSize;

// The areas follow one another without gaps.
static_assert(kMatchRows + kMatchRowsSize == kOptionKey);
static_assert(kImageStarts + 4 * kNumberEntrySize == kImageSizes);
static_assert(kImageSizes + 4 * kNumberEntrySize == kNewRevisions);
static_assert(kNewRevisions + 4 * kNewRevisionEntrySize == kScrambleTables);
static_assert(kScrambleTables + 4 * kScrambleTableSize == kImageArea);
static_assert(kImageArea + kImageAreaSize == kNativeHelpers);
static_assert(helperSlot(kNativeHelperCount) == kCopyHelpers);
static_assert(helperSlot(kHelperCount - 1) + kCopyHelperSize == kSizeTable);
static_assert(sizeEntry(kHelperCount) == kSizeTable + kSizeTableSize);
static_assert(kSizeTable + kSizeTableSize == kKeyTable);
static_assert(kPackageSize == 6839062);

}  // namespace zeffra::layout
