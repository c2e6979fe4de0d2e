// The package block's layout: every field at its documented offset, the key
// texts in the executable's own block, and the block's bytes in the file.
//
// Key texts are written here in lower case and raised at run time, so this
// test's own code holds none of them and the file scan can count them.
#include "package/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "package/descriptor.h"

namespace zeffra {
namespace {

using namespace layout;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

struct Field {
  const char* name;
  std::size_t offset;    // from layout.h
  std::size_t expected;  // the documented offset
};

TEST(PackageLayout, EveryFieldAtItsOffset) {
  const Field fields[] = {
      {"package tag", kPackageTag, 0},
      {"tag flag", kPackageTag + kTagFlag, 19},
      {"program version", kProgramVersion, 21},
      {"contact text", kContactText, 34},
      {"window title", kWindowTitle, 49},
      {"build date", kBuildDate, 113},
      {"free text", kFreeText, 125},
      {"model text", kModelText, 157},
      {"block size key", kBlockSizeKey, 222},
      {"block size value", kBlockSizeValue, 238},
      {"tray key", kTrayCyclesKey, 256},
      {"tray value", kTrayCyclesValue, 271},
      {"row 1/1", matchRow(1, 1), 274},
      {"row 1/2", matchRow(1, 2), 326},
      {"row 2/1", matchRow(2, 1), 274 + 8 * 52},
      {"row 4/8", matchRow(4, 8), 274 + 31 * 52},
      {"row field revisionHigh", kRowRevisionHigh, 8},
      {"row field vendor", kRowVendor, 16},
      {"row field product", kRowProduct, 28},
      {"row field busKind", kRowBusKind, 48},
      {"option key", kOptionKey, 1938},
      {"edition code", kEditionCode, 1947},
      {"option digits", kOptionDigits, 1948},
      {"package flags", kPackageFlags, 1978},
      {"reserved", kReserved, 1979},
      {"image start 1", imageStartEntry(1), 1980},
      {"image start 1 value", imageStartValue(1), 1991},
      {"image start 4", imageStartEntry(4), 1980 + 3 * 22},
      {"image size 1", imageSizeEntry(1), 2068},
      {"image size 4 value", imageSizeValue(4), 2068 + 3 * 22 + 11},
      {"slot 3 kind 1", slotKindChar(3, 1), 2068 + 2 * 22},
      {"slot 3 kind 10", slotKindChar(3, 10), 2068 + 2 * 22 + 9},
      {"new revision 1", newRevisionEntry(1), 2156},
      {"new revision 4 value", newRevisionValue(4), 2156 + 3 * 16 + 8},
      {"scramble table 1", scrambleTable(1), 2220},
      {"scramble table 4", scrambleTable(4), 2220 + 3 * 1024},
      {"image area", kImageArea, 6316},
      {"image area end", kImageArea + kImageAreaSize, 6316 + 4194368},
      {"native helper 0", helperSlot(0), 4200684},
      {"native helper 9", helperSlot(9), 4200684 + 9 * 262144},
      {"copy helper win7", helperSlot(10), 6822124},
      {"copy helper 2k8", helperSlot(11), 6830316},
      {"size table", kSizeTable, 6838508},
      {"key table", kKeyTable, 6838806},
      {"end", kPackageSize, 6838806 + 256},
  };
  for (const Field& field : fields) {
    EXPECT_EQ(field.offset, field.expected) << field.name;
  }
  EXPECT_EQ(helperSlotSize(9), 262144u);
  EXPECT_EQ(helperSlotSize(10), 8192u);
  EXPECT_EQ(kSizeTableSize, 298u);
}

struct KeyText {
  std::size_t offset;
  std::string lowered;  // the key text in lower case
  bool terminated;      // a NUL follows the key
};

// Every key text and slot label, at its documented offset.
std::vector<KeyText> keyTexts() {
  std::vector<KeyText> keys = {
      {222, "fw_constraints=", true},
      {256, "tray_out_in_no=", false},
      {1938, "para_opt=", false},
      {1980, "bin_start1=", false},
      {2002, "bin_start2=", false},
      {2024, "bin_start3=", false},
      {2046, "bin_start4=", false},
      {2068, "bin_size1b=", false},
      {2090, "bin_size2 =", false},
      {2112, "bin_size3 =", false},
      {2134, "bin_size4 =", false},
      {2156, "new_fw1=", false},
      {2172, "new_fw2=", false},
      {2188, "new_fw3=", false},
      {2204, "new_fw4=", false},
      {6822124, "exe_copyfile_win7", true},
      {6830316, "exe_copyfile_2k8", true},
      {6838508, "xp_x86_size=", false},
      {6838531, "xp_x64_size=", false},
      {6838554, "2003_x86_size=", false},
      {6838579, "2003_x64_size=", false},
      {6838604, "vista_x86_size=", false},
      {6838630, "vista_x64_size=", false},
      {6838656, "2008_x86_size=", false},
      {6838681, "2008_x64_size=", false},
      {6838706, "win7_x86_size=", false},
      {6838731, "win7_x64_size=", false},
      {6838756, "copyfile_size=", false},
      {6838781, "copyf2k8_size=", false},
  };
  const char* labels[] = {"exe_xp_x86",    "exe_xp_x64",    "exe_2003_x86", "exe_2003_x64",
                          "exe_vista_x86", "exe_vista_x64", "exe_2008_x86", "exe_2008_x64",
                          "exe_win7_x86",  "exe_win7_x64"};
  for (std::size_t k = 0; k < 10; ++k) keys.push_back({4200684 + k * 262144, labels[k], true});
  return keys;
}

TEST(PackageLayout, OwnBlockCarriesEveryKeyTextAtItsOffset) {
  PackageDescriptor own = ownPackage();
  auto bytes = own.bytes();
  for (const KeyText& key : keyTexts()) {
    std::string expected = upper(key.lowered);
    std::string actual(reinterpret_cast<const char*>(bytes.data() + key.offset), expected.size());
    EXPECT_EQ(actual, expected) << "at " << key.offset;
    if (key.terminated) {
      EXPECT_EQ(bytes[key.offset + expected.size()], 0) << expected;
    }
  }
  // The size table holds ten zero digits and a NUL after each key.
  for (int i = 0; i < kHelperCount; ++i) {
    std::string value(reinterpret_cast<const char*>(bytes.data() + sizeValue(i)), 11);
    EXPECT_EQ(value, std::string("0000000000") + '\0') << "size entry " << i;
  }
}

#ifdef __linux__
// The packaging tool fills the executable file in place: the block must be
// in the file (initialised data, not .bss), in one piece, and each key text
// must occur in the whole executable exactly once.
// Scans one executable file for the block and its key texts.
void expectKeyTextsOnceIn(const std::string& path) {
  SCOPED_TRACE(path);
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  ASSERT_TRUE(file);
  std::vector<char> image(static_cast<std::size_t>(file.tellg()));
  file.seekg(0);
  ASSERT_TRUE(file.read(image.data(), static_cast<std::streamsize>(image.size())));
  ASSERT_FALSE(image.empty());

  auto find = [&](const std::string& text, std::vector<char>::const_iterator from) {
    auto start = static_cast<std::size_t>(from - image.cbegin());
    const void* hit = memmem(image.data() + start, image.size() - start, text.data(), text.size());
    return hit == nullptr ? image.cend()
                          : image.cbegin() + (static_cast<const char*>(hit) - image.data());
  };

  const std::string anchor = upper("fw_constraints=");
  auto anchorAt = find(anchor, image.cbegin());
  ASSERT_NE(anchorAt, image.cend());
  const auto blockStart = (anchorAt - image.cbegin()) - static_cast<std::ptrdiff_t>(kBlockSizeKey);

  for (const KeyText& key : keyTexts()) {
    std::string text = upper(key.lowered);
    auto first = find(text, image.cbegin());
    ASSERT_NE(first, image.cend()) << text << " is not in the file";
    EXPECT_EQ(find(text, first + 1), image.cend()) << text << " occurs more than once";
    EXPECT_EQ(first - image.cbegin(), blockStart + static_cast<std::ptrdiff_t>(key.offset))
        << text << " is not where the layout puts it";
  }
  // The key table, the last area, is in the file too.
  ASSERT_LE(blockStart + static_cast<std::ptrdiff_t>(kPackageSize),
            static_cast<std::ptrdiff_t>(image.size()));
  auto table = ownPackage().keyTable();
  EXPECT_TRUE(std::equal(table.begin(), table.end(),
                         reinterpret_cast<const std::uint8_t*>(image.data()) + blockStart +
                             static_cast<std::ptrdiff_t>(kKeyTable)));
}

TEST(PackageLayout, KeyTextsOccurOnceInTheExecutableFile) { expectKeyTextsOnceIn("/proc/self/exe"); }

#ifdef ZEFFRA_PROGRAM
// The updater itself, as the packaging tool will meet it.
TEST(PackageLayout, KeyTextsOccurOnceInTheUpdater) { expectKeyTextsOnceIn(ZEFFRA_PROGRAM); }
#endif

// Another build of the updater (the Windows zeffra.exe), named by
// ZEFFRA_CHECK_PROGRAM; scripts/test-windows runs this.
TEST(PackageLayout, KeyTextsOccurOnceInTheGivenProgram) {
  const char* program = std::getenv("ZEFFRA_CHECK_PROGRAM");
  if (program == nullptr || *program == '\0') GTEST_SKIP() << "ZEFFRA_CHECK_PROGRAM names no program";
  expectKeyTextsOnceIn(program);
}
#endif

}  // namespace
}  // namespace zeffra
