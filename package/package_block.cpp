// The executable's own package block: one statically initialised object in
// the initialised data, laid out byte for byte as package/layout.h says. The
// packaging tool finds it in the built executable by its key texts and fills
// it in place, so every area takes bytes in the file, and every key text
// exists in the executable here and nowhere else: no other code spells them.
//
// As built, the block is a template: the texts, rows and options of the
// example VEXO package with an image count of 0 and an empty image area.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "package/block.h"
#include "package/descriptor.h"
#include "package/layout.h"

namespace zeffra::detail {
namespace {

using namespace layout;

// A fixed-width field whose text fills it completely, without a NUL (a
// string literal cannot initialise such a char array).
template <std::size_t N>
struct Chars {
  char c[N];
};

template <std::size_t N, std::size_t M>
consteval Chars<N> unterminated(const char (&text)[M]) {
  static_assert(M - 1 == N, "the text must fill the field exactly");
  Chars<N> out{};
  for (std::size_t i = 0; i < N; ++i) out.c[i] = text[i];
  return out;
}

struct RowTable {
  MatchRow rows[kSlotCount * kRowsPerSlot];
};

consteval void put(char* field, std::size_t width, std::string_view text) {
  for (std::size_t i = 0; i < width; ++i) field[i] = i < text.size() ? text[i] : '\0';
}

consteval MatchRow exampleRow(std::string_view low, std::string_view high) {
  MatchRow row{};
  put(row.revisionLow, sizeof row.revisionLow, low);
  put(row.revisionHigh, sizeof row.revisionHigh, high);
  put(row.vendor, sizeof row.vendor, "VEXO    ");
  put(row.product, sizeof row.product, "DVD+-RW QX-3N4TR");
  return row;
}

// A placeholder names its slot and row, both counted from 1 ("#FLSH13" is
// slot 1, row 3), so the packaging tool can find each row.
consteval MatchRow placeholderRow(int s, int r) {
  MatchRow row{};
  char low[] = {'#', 'F', 'L', 'S', 'H', static_cast<char>('0' + s), static_cast<char>('0' + r)};
  put(row.revisionLow, sizeof row.revisionLow, std::string_view(low, sizeof low));
  put(row.revisionHigh, sizeof row.revisionHigh, "#");
  put(row.vendor, sizeof row.vendor, "#");
  put(row.product, sizeof row.product, "#");
  put(row.busKind, sizeof row.busKind, "#");
  return row;
}

consteval RowTable templateRows() {
  RowTable table{};
  for (int s = 1; s <= kSlotCount; ++s) {
    for (int r = 1; r <= kRowsPerSlot; ++r) {
      table.rows[(s - 1) * kRowsPerSlot + (r - 1)] = placeholderRow(s, r);
    }
  }
  table.rows[0] = exampleRow("KQ!!", "KQ~~");
  table.rows[1] = exampleRow("7M!!", "7M~~");
  return table;
}

struct KeyTable {
  std::uint8_t bytes[kKeyTableSize];
};

// The template's key table: a fixed permutation of the 256 byte values
// (shuffled by a linear congruential generator with fixed constants), so the
// image key picked out of it has no repeated pattern.
consteval KeyTable templateKeyTable() {
  KeyTable table{};
  for (std::size_t i = 0; i < kKeyTableSize; ++i) table.bytes[i] = static_cast<std::uint8_t>(i);
  std::uint32_t state = 0x2F6E2B1u;
  for (std::size_t i = kKeyTableSize - 1; i > 0; --i) {
    state = state * 1664525u + 1013904223u;
    std::size_t j = (state >> 8) % (i + 1);
    std::uint8_t t = table.bytes[i];
    table.bytes[i] = table.bytes[j];
    table.bytes[j] = t;
  }
  return table;
}

struct PackageBlock {
  char packageTag[kPackageTagSize];
  char programVersion[kProgramVersionSize];
  char contactText[kContactTextSize];
  char windowTitle[kWindowTitleSize];
  char buildDate[kBuildDateSize];
  char freeText[kFreeTextSize];
  char modelText[kModelTextSize];
  char blockSizeKey[kBlockSizeKeySize];
  char blockSizeValue[kBlockSizeValueSize];
  Chars<kTrayCyclesKeySize> trayCyclesKey;
  char trayCyclesValue[kTrayCyclesValueSize];
  RowTable matchRows;
  Chars<kOptionKeySize> optionKey;
  std::int8_t editionCode;
  Chars<kOptionDigitCount> optionDigits;
  std::uint8_t packageFlags;
  std::uint8_t reserved;
  char imageStarts[kSlotCount][kNumberEntrySize];
  char imageSizes[kSlotCount][kNumberEntrySize];
  char newRevisions[kSlotCount][kNewRevisionEntrySize];
  std::uint8_t scrambleTables[kSlotCount][kScrambleTableSize];
  std::uint8_t imageArea[kImageAreaSize];
  char nativeHelpers[kNativeHelperCount][kNativeHelperSize];
  char copyHelpers[kHelperCount - kNativeHelperCount][kCopyHelperSize];
  char xpX86Size[12 + kNumberValueSize];
  char xpX64Size[12 + kNumberValueSize];
  char server2003X86Size[14 + kNumberValueSize];
  char server2003X64Size[14 + kNumberValueSize];
  char vistaX86Size[15 + kNumberValueSize];
  char vistaX64Size[15 + kNumberValueSize];
  char server2008X86Size[14 + kNumberValueSize];
  char server2008X64Size[14 + kNumberValueSize];
  char win7X86Size[14 + kNumberValueSize];
  char win7X64Size[14 + kNumberValueSize];
  char copyFileWin7Size[14 + kNumberValueSize];
  char copyFile2k8Size[14 + kNumberValueSize];
  KeyTable keyTable;
};

// The structure is the layout, byte for byte.
static_assert(sizeof(PackageBlock) == kPackageSize);
static_assert(alignof(PackageBlock) == 1);
static_assert(offsetof(PackageBlock, packageTag) == kPackageTag);
static_assert(offsetof(PackageBlock, programVersion) == kProgramVersion);
static_assert(offsetof(PackageBlock, contactText) == kContactText);
static_assert(offsetof(PackageBlock, windowTitle) == kWindowTitle);
static_assert(offsetof(PackageBlock, buildDate) == kBuildDate);
static_assert(offsetof(PackageBlock, freeText) == kFreeText);
static_assert(offsetof(PackageBlock, modelText) == kModelText);
static_assert(offsetof(PackageBlock, blockSizeKey) == kBlockSizeKey);
static_assert(offsetof(PackageBlock, blockSizeValue) == kBlockSizeValue);
static_assert(offsetof(PackageBlock, trayCyclesKey) == kTrayCyclesKey);
static_assert(offsetof(PackageBlock, trayCyclesValue) == kTrayCyclesValue);
static_assert(offsetof(PackageBlock, matchRows) == kMatchRows);
static_assert(offsetof(PackageBlock, optionKey) == kOptionKey);
static_assert(offsetof(PackageBlock, editionCode) == kEditionCode);
static_assert(offsetof(PackageBlock, optionDigits) == kOptionDigits);
static_assert(offsetof(PackageBlock, packageFlags) == kPackageFlags);
static_assert(offsetof(PackageBlock, reserved) == kReserved);
static_assert(offsetof(PackageBlock, imageStarts) == kImageStarts);
static_assert(offsetof(PackageBlock, imageSizes) == kImageSizes);
static_assert(offsetof(PackageBlock, newRevisions) == kNewRevisions);
static_assert(offsetof(PackageBlock, scrambleTables) == kScrambleTables);
static_assert(offsetof(PackageBlock, imageArea) == kImageArea);
static_assert(offsetof(PackageBlock, nativeHelpers) == kNativeHelpers);
static_assert(offsetof(PackageBlock, copyHelpers) == kCopyHelpers);
static_assert(offsetof(PackageBlock, xpX86Size) == sizeEntry(0));
static_assert(offsetof(PackageBlock, vistaX86Size) == sizeEntry(4));
static_assert(offsetof(PackageBlock, copyFile2k8Size) == sizeEntry(11));
static_assert(offsetof(PackageBlock, keyTable) == kKeyTable);

// Non-const with non-zero contents: the object lives in .data, so the areas
// left zero here still occupy their bytes in the executable file.
[[gnu::used]] constinit PackageBlock ownBlock = {
    .packageTag = "[Zeffra-Template-01]",
    .programVersion = "v2.2.95",
    .contactText = "Zeffra project",
    .windowTitle = "Flash Program for VEXO DVD+-RW QX-3N4TR Ver 1.00",
    .buildDate = "2024/05/20",
    .freeText = "Template package",
    .modelText = "VEXO DVD+-RW QX-3N4TR Ver 1.00",
    .blockSizeKey = "FW_CONSTRAINTS=",
    .blockSizeValue = "4096",
    .trayCyclesKey = unterminated<kTrayCyclesKeySize>("TRAY_OUT_IN_NO="),
    .trayCyclesValue = "00",
    .matchRows = templateRows(),
    .optionKey = unterminated<kOptionKeySize>("PARA_OPT="),
    .editionCode = 0,
    // The example's options with position 10 (image count) at 0.
    .optionDigits = unterminated<kOptionDigitCount>("001001001000110110100000000211"),
    .packageFlags = 0,
    .reserved = 0,
    .imageStarts = {"BIN_START1=0000000000", "BIN_START2=0000000000",
                    "BIN_START3=0000000000", "BIN_START4=0000000000"},
    .imageSizes = {"BIN_SIZE1B=0000000000", "BIN_SIZE2 =0000000000",
                   "BIN_SIZE3 =0000000000", "BIN_SIZE4 =0000000000"},
    .newRevisions = {"NEW_FW1=KQ27", "NEW_FW2=N/A    ", "NEW_FW3=N/A    ", "NEW_FW4=N/A    "},
    .scrambleTables = {},
    .imageArea = {},
    .nativeHelpers = {"EXE_XP_X86", "EXE_XP_X64", "EXE_2003_X86", "EXE_2003_X64",
                      "EXE_VISTA_X86", "EXE_VISTA_X64", "EXE_2008_X86", "EXE_2008_X64",
                      "EXE_WIN7_X86", "EXE_WIN7_X64"},
    .copyHelpers = {"EXE_COPYFILE_WIN7", "EXE_COPYFILE_2K8"},
    .xpX86Size = "XP_X86_SIZE=0000000000",
    .xpX64Size = "XP_X64_SIZE=0000000000",
    .server2003X86Size = "2003_X86_SIZE=0000000000",
    .server2003X64Size = "2003_X64_SIZE=0000000000",
    .vistaX86Size = "VISTA_X86_SIZE=0000000000",
    .vistaX64Size = "VISTA_X64_SIZE=0000000000",
    .server2008X86Size = "2008_X86_SIZE=0000000000",
    .server2008X64Size = "2008_X64_SIZE=0000000000",
    .win7X86Size = "WIN7_X86_SIZE=0000000000",
    .win7X64Size = "WIN7_X64_SIZE=0000000000",
    .copyFileWin7Size = "COPYFILE_SIZE=0000000000",
    .copyFile2k8Size = "COPYF2K8_SIZE=0000000000",
    .keyTable = templateKeyTable(),
};

}  // namespace

std::span<std::uint8_t, kPackageSize> ownPackageBlock() {
  return std::span<std::uint8_t, kPackageSize>(reinterpret_cast<std::uint8_t*>(&ownBlock),
                                               kPackageSize);
}

}  // namespace zeffra::detail
