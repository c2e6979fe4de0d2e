/*
 * Tests PackageDescriptor over byte buffers laid out as a package block. The fixture copies the
 * executable's own block into a vector, views the copy through PackageDescriptor::over, and sets
 * image count 1 with a 1 MiB slot-1 image so the copy matches the example package. Tests read
 * fields through the accessors and use writeRaw to place bytes the setters cannot produce. They
 * cover offsets, atol-like number reading, row normalisation, image bounds, helper slots and
 * code-page conversion. Tests that call ownPackage() directly work on the executable's block
 * itself, not on a copy.
 */
#include "package/descriptor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace zeffra {
namespace {

using namespace layout;

// A package built in memory from the template, made into the example package:
// one image of 1 MiB in slot 1.
class PackageTest : public ::testing::Test {
 protected:
  // bytes_ is declared before package_, so the copy exists before the view is built over it. The
  // vector is never resized afterwards, which would leave package_ pointing at freed storage. The
  // copy is exactly kPackageSize long, so over() always succeeds and the dereference is sound.
  PackageTest()
      : bytes_(ownPackage().bytes().begin(), ownPackage().bytes().end()),
        package_(*PackageDescriptor::over(bytes_)) {
    std::string digits(package_.optionDigits());
    // Index 9 of the option text is the image count: the template's '0' becomes '1', as the option
    // text checked in the first test shows.
    digits[9] = '1';
    package_.setOptionDigits(digits);
    // Written as "0001048576"; the start stays at the template's 0, so the image begins at the
    // image area's first byte.
    package_.setImageSize(1, 1048576);
  }

  // Copies bytes as they are, with no NUL added and no formatting, so tests can build fields the
  // setters never write. The caller keeps offset plus length inside the buffer.
  void writeRaw(std::size_t offset, std::string_view raw) {
    std::memcpy(bytes_.data() + offset, raw.data(), raw.size());
  }

  std::vector<std::uint8_t> bytes_;
  PackageDescriptor package_;
};

TEST_F(PackageTest, ExamplePackageReadsThroughTheAccessors) {
  EXPECT_EQ(package_.windowTitle(), "Flash Program for VEXO DVD+-RW QX-3N4TR Ver 1.00");
  EXPECT_EQ(package_.programVersion(), "v2.2.95");
  EXPECT_EQ(package_.modelText(), "VEXO DVD+-RW QX-3N4TR Ver 1.00");
  EXPECT_EQ(package_.windowCaption(),
            "Flash Program for VEXO DVD+-RW QX-3N4TR Ver 1.00(v2.2.95)");
  EXPECT_FALSE(package_.tagFlag());
  EXPECT_EQ(package_.flashBlockSize(), 4096);
  EXPECT_EQ(package_.trayCycles(), 0);
  EXPECT_EQ(package_.editionCode(), 0);
  EXPECT_EQ(package_.optionDigits(), "001001001100110110100000000211");
  EXPECT_EQ(package_.packageFlags(), 0);

  // Only the first two rows of slot 1 are real in the example. Template placeholders carry their
  // slot and row numbers after "#FLSH": row 3 of slot 1 reads "#FLSH13", and row 8 of slot 4 reads
  // "#FLSH48".
  const MatchRow& first = package_.row(1, 1);
  EXPECT_EQ(MatchRow::text(first.revisionLow), "KQ!!");
  EXPECT_EQ(MatchRow::text(first.revisionHigh), "KQ~~");
  EXPECT_EQ(MatchRow::text(first.vendor), "VEXO    ");
  EXPECT_EQ(MatchRow::text(first.product), "DVD+-RW QX-3N4TR");
  EXPECT_EQ(MatchRow::text(first.busKind), "");
  EXPECT_FALSE(first.isPlaceholder());
  EXPECT_EQ(MatchRow::text(package_.row(1, 2).revisionLow), "7M!!");
  EXPECT_EQ(MatchRow::text(package_.row(1, 2).revisionHigh), "7M~~");
  EXPECT_EQ(MatchRow::text(package_.row(1, 3).revisionLow), "#FLSH13");
  EXPECT_TRUE(package_.row(1, 3).isPlaceholder());
  EXPECT_EQ(MatchRow::text(package_.row(4, 8).revisionLow), "#FLSH48");
  EXPECT_TRUE(package_.row(2, 1).isPlaceholder());
  // The real rows have 4-character revisions and the placeholders contain "#FLS", so no row starts
  // the extended mode.
  EXPECT_FALSE(package_.extendedRevisionMode());

  EXPECT_EQ(package_.newRevision(1), "KQ27");
  // newRevision is raw and cut only at the NUL, so the trailing blanks of an unused slot's
  // revision stay in the text.
  EXPECT_EQ(package_.newRevision(2), "N/A    ");
  EXPECT_EQ(package_.imageStart(1), 0);
  EXPECT_EQ(package_.imageSize(1), 1048576);
  EXPECT_EQ(package_.imageSize(2), 0);
  EXPECT_EQ(package_.slotKind(1, 1), 'B');
  EXPECT_EQ(package_.slotKind(1, 10), 'B');
  EXPECT_EQ(package_.slotKind(2, 1), 'B');
  // Character 10 of slot 2's kind is a blank, not 'B', so slot 2 takes the alternative path below.
  EXPECT_EQ(package_.slotKind(2, 10), ' ');
  EXPECT_FALSE(package_.alternativePath(1));
  EXPECT_TRUE(package_.alternativePath(2));

  auto image = package_.image(1);
  EXPECT_EQ(image.size(), 1048576u);
  // Slot 1 starts at offset 0, so its image view begins at the image area's own data pointer.
  EXPECT_EQ(image.data(), package_.imageArea().data());
  EXPECT_TRUE(package_.carriesFirmware(1));
}

TEST_F(PackageTest, AccessorsReachTheLayoutOffsets) {
  const std::uint8_t* base = bytes_.data();
  auto at = [base](const void* p) {
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - base);
  };
  EXPECT_EQ(at(&package_.row(3, 5)), matchRow(3, 5));
  // The four fields before busKind take 48 bytes of each row.
  EXPECT_EQ(at(package_.row(3, 5).busKind), matchRow(3, 5) + 48);
  // Scramble tables lie one after another in slot order from offset 2220, so slot 3's table is two
  // tables in.
  EXPECT_EQ(at(package_.scrambleTable(3).data()), 2220u + 2 * 1024);
  EXPECT_EQ(at(package_.imageArea().data()), 6316u);
  EXPECT_EQ(at(package_.keyTable().data()), 6838806u);
  // Native helper slots are 262144 bytes each from offset 4200684; Win7X64 is at BootSlot place 9,
  // the tenth.
  EXPECT_EQ(at(package_.helperSlot(BootSlot::Win7X64).data()), 4200684u + 9 * 262144);
  EXPECT_EQ(package_.helperSlot(BootSlot::Win7X64).size(), 262144u);
  EXPECT_EQ(at(package_.helperSlot(CopyHelper::Server2008).data()), 6830316u);
  EXPECT_EQ(package_.helperSlot(CopyHelper::Server2008).size(), 8192u);
  // The revision view points into the block itself, not at a copy.
  EXPECT_EQ(package_.newRevision(4).data(), reinterpret_cast<const char*>(base) + 2212);

  package_.setEditionCode(-3);
  // The signed code is stored as one byte: -3 becomes 0xFD.
  EXPECT_EQ(bytes_[1947], 0xFD);
  package_.setPackageFlags(0x0B);
  EXPECT_EQ(bytes_[1978], 0x0B);
  package_.setTagFlag(true);
  EXPECT_EQ(bytes_[19], '*');
  EXPECT_TRUE(package_.tagFlag());
  package_.setImageStart(3, 4096);
  // The value is zero-padded to ten digits and followed by a NUL.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&bytes_[2024 + 11]), 11),
            std::string("0000004096") + '\0');
}

TEST(PackageDescriptorView, RefusesABufferShorterThanABlock) {
  std::vector<std::uint8_t> shortBuffer(kPackageSize - 1);
  // over() refuses anything shorter than a block and views the first kPackageSize bytes of
  // anything longer.
  EXPECT_FALSE(PackageDescriptor::over(shortBuffer).has_value());
  std::vector<std::uint8_t> longer(kPackageSize + 10);
  EXPECT_TRUE(PackageDescriptor::over(longer).has_value());
}

TEST(PackageDescriptorView, OwnPackageIsTheTemplate) {
  PackageDescriptor own = ownPackage();
  EXPECT_EQ(own.bytes().data(), packageBlockAddress());
  // The template holds image count 0. carriesFirmware accepts only counts 1 to 4, so the shipped
  // template carries no firmware.
  EXPECT_EQ(own.optionDigits(), "001001001000110110100000000211");  // image count 0
  EXPECT_FALSE(own.carriesFirmware(0));
  EXPECT_EQ(own.imageSize(1), 0);
  auto area = own.imageArea();
  EXPECT_TRUE(std::all_of(area.begin(), area.end(), [](std::uint8_t b) { return b == 0; }));
  // The key table is a permutation of all byte values.
  auto table = own.keyTable();
  EXPECT_EQ(std::set<std::uint8_t>(table.begin(), table.end()).size(), 256u);
  // The block is writable memory: start-up normalises it in place.
  own.normaliseRows();
  EXPECT_EQ(MatchRow::text(own.row(1, 1).revisionLow), "KQ!!");
}

TEST(ReadDecimal, ReadsLikeAtolInsideItsField) {
  struct Case {
    std::string field;
    std::int64_t expected;
  };
  const Case cases[] = {
      {std::string("0001048576") + '\0', 1048576},
      {"  42x7", 42},
      {"\t+7", 7},
      {"-000000001", -1},
      {"abc", 0},
      {"", 0},
      {"- 5", 0},
      {"99999999999999999999999", std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    // The vector holds only the string's characters, without its terminating NUL; the empty case
    // becomes an empty span.
    std::vector<std::uint8_t> bytes(c.field.begin(), c.field.end());
    EXPECT_EQ(readDecimal(bytes), c.expected) << c.field;
  }
  // Digits beyond the field are not read.
  const std::uint8_t digits[] = {'1', '2', '3', '4'};
  // Only the two bytes inside the span are read, giving 12 rather than 1234.
  EXPECT_EQ(readDecimal(std::span<const std::uint8_t>(digits, 2)), 12);
}

TEST_F(PackageTest, NumberFieldsWithoutNulStopAtTheirField) {
  // Ten digits with no NUL, followed by the next key: only the field counts.
  writeRaw(imageSizeValue(1), "12345678901");
  EXPECT_EQ(package_.imageSize(1), 12345678901);
  EXPECT_EQ(package_.imageStart(2), 0);
  writeRaw(kTrayCyclesValue, "123");
  // Only three bytes are written; the expected 123 shows that the byte after them ends the digits.
  EXPECT_EQ(package_.trayCycles(), 123);
  writeRaw(imageSizeValue(2), "garbage!!!");
  // With no leading digit the field reads as 0, like atol.
  EXPECT_EQ(package_.imageSize(2), 0);
}

TEST_F(PackageTest, RowNormalisationAndExtendedRevisionMode) {
  struct Case {
    std::string low;  // raw bytes, up to 8
    bool extended;
    std::string lowAfter;
  };
  const Case cases[] = {
      {"KQ27", false, "KQ27"},
      {"KQ27AB", true, "KQ27AB"},
      {"#FLSH13", false, "#FLSH13"},    // a placeholder, 7 characters
      {"A#FLSH2", false, "A#FLSH2"},    // contains the mark anywhere
      {" KQ27  ", false, " KQ27  "},    // trimmed to 4
      {"ABCDEFGH", true, "ABCDEFG"},    // all 8 bytes: the 8th is lost
      {"KQ2\0ABC", false, "KQ2"},       // text ends at the NUL
      {"ABCD   H", false, "ABCD   "},   // the 8th character does not count
  };
  for (const Case& c : cases) {
    // The last row of the last slot counts as much as any other.
    MatchRow& row = package_.row(4, 8);
    // fill writes all 8 bytes when the text is 8 long, leaving no NUL. "ABCDEFGH" therefore relies
    // on normaliseRows for its end.
    MatchRow::fill(row.revisionLow, c.low);
    MatchRow::fill(row.revisionHigh, "HIGHHIGH");
    // Each case is checked before and after normalisation with the same result, because the mode
    // reads at most 7 characters either way. Worked: "KQ27AB" trims to 6 (>4) and has no "#FLS",
    // giving true. " KQ27  " trims to 4, giving false. "ABCD   H" loses its 8th byte and trims to
    // 4, giving false.
    EXPECT_EQ(package_.extendedRevisionMode(), c.extended) << c.low;
    package_.normaliseRows();
    EXPECT_EQ(MatchRow::text(row.revisionLow), c.lowAfter) << c.low;
    EXPECT_EQ(MatchRow::text(row.revisionHigh), "HIGHHIG");
    EXPECT_EQ(package_.extendedRevisionMode(), c.extended) << c.low;
  }
  // Normalisation touches nothing but bytes 7 and 15 of each row.
  EXPECT_EQ(MatchRow::text(package_.row(1, 1).vendor), "VEXO    ");
  EXPECT_EQ(MatchRow::text(package_.row(1, 1).product), "DVD+-RW QX-3N4TR");
}

TEST_F(PackageTest, PlaceholderRows) {
  MatchRow& row = package_.row(2, 4);
  EXPECT_TRUE(row.isPlaceholder());
  MatchRow::fill(row.vendor, "VEXO");
  // A real vendor in place of "#" is enough to stop the row counting as a placeholder.
  EXPECT_FALSE(row.isPlaceholder());

  MatchRow& filled = package_.row(1, 1);
  MatchRow::fill(filled.busKind, "EXT");
  // With numbers 0 and 0, revisionLow becomes "#FLSH00".
  filled.makePlaceholder(0, 0);
  EXPECT_TRUE(filled.isPlaceholder());
  EXPECT_EQ(MatchRow::text(filled.revisionLow), "#FLSH00");
  EXPECT_EQ(MatchRow::text(filled.revisionHigh), "#");
  EXPECT_EQ(MatchRow::text(filled.vendor), "#");
  EXPECT_EQ(MatchRow::text(filled.product), "#");
  EXPECT_EQ(MatchRow::text(filled.busKind), "EXT");  // kept
  // A placeholder never starts the extended mode.
  EXPECT_FALSE(package_.extendedRevisionMode());
}

TEST_F(PackageTest, ImagesOutsideTheAreaAreRefused) {
  constexpr auto kArea = static_cast<std::uint32_t>(kImageAreaSize);
  struct Case {
    const char* name;
    std::uint32_t start2;
    std::uint32_t size2;
    bool fits;
    bool carries;  // with an image count of 2
  };
  const Case cases[] = {
      {"inside", 1048576, 1048576, true, true},
      {"ends at the area's end", kArea - 16, 16, true, true},
      {"one byte past the end", kArea - 16, 17, false, false},
      {"whole area", 0, kArea, true, true},
      {"larger than the area", 0, kArea + 1, false, false},
      {"starts past the end", kArea + 1, 0, false, false},
      {"huge start", 4000000000u, 16, false, false},
      {"empty image", 0, 0, true, false},
  };
  for (const Case& c : cases) {
    package_.setImageStart(2, c.start2);
    package_.setImageSize(2, c.size2);
    EXPECT_EQ(package_.imageFits(2), c.fits) << c.name;
    // A refused image gives an empty span, never a clipped one.
    EXPECT_EQ(package_.image(2).size(), c.fits ? c.size2 : 0u) << c.name;
    EXPECT_EQ(package_.carriesFirmware(2), c.carries) << c.name;
  }
  // A start that no digit reading could reach the area with.
  writeRaw(imageStartValue(2), "-000000001");
  package_.setImageSize(2, 16);
  EXPECT_FALSE(package_.imageFits(2));
  EXPECT_TRUE(package_.image(2).empty());

  EXPECT_TRUE(package_.carriesFirmware(1));
  // Counts 0, 5 and -1 lie outside 1 to 4.
  EXPECT_FALSE(package_.carriesFirmware(0));
  EXPECT_FALSE(package_.carriesFirmware(5));
  EXPECT_FALSE(package_.carriesFirmware(-1));
  EXPECT_FALSE(package_.imageFits(0));
  EXPECT_FALSE(package_.imageFits(5));
}

TEST_F(PackageTest, ReplaceImageLoadsSlotOne) {
  std::vector<std::uint8_t> firmware(100);
  // Bytes 1 to 100, so the first image byte is 1 and a failed load is visible below.
  for (std::size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<std::uint8_t>(i + 1);
  ASSERT_TRUE(package_.replaceImage(firmware));
  // replaceImage writes the size as ten zero-padded digits with a NUL.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&bytes_[imageSizeValue(1)]), 11),
            std::string("0000000100") + '\0');
  EXPECT_EQ(package_.imageSize(1), 100);
  EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), package_.image(1).begin()));

  std::vector<std::uint8_t> tooLarge(kImageAreaSize + 1, 0xAA);
  // A refused load changes nothing: the size stays 100 and the area still begins with byte 1.
  EXPECT_FALSE(package_.replaceImage(tooLarge));
  EXPECT_EQ(package_.imageSize(1), 100);
  EXPECT_EQ(package_.imageArea()[0], 1);

  std::vector<std::uint8_t> full(kImageAreaSize, 0x55);
  // An image of exactly the area's size fits.
  EXPECT_TRUE(package_.replaceImage(full));
  EXPECT_EQ(package_.imageSize(1), static_cast<std::int64_t>(kImageAreaSize));
  // The first byte of the native-helper section keeps its template value after a full-area copy.
  EXPECT_EQ(bytes_[kNativeHelpers], 'E');  // the first helper label is untouched
}

TEST_F(PackageTest, NewRevisionWrites) {
  package_.overwriteNewRevision(2, "KQ30");
  // overwriteNewRevision replaces only the first four bytes, so the trailing blanks of "N/A    "
  // remain.
  EXPECT_EQ(package_.newRevision(2), "KQ30   ");
  package_.setNewRevision(2, "KQ31");
  // setNewRevision pads with NUL, so the trailing blanks are gone.
  EXPECT_EQ(package_.newRevision(2), "KQ31");
  package_.setNewRevision(3, "ABCDEFGHIJ");  // cut to 7, the NUL stays
  EXPECT_EQ(package_.newRevision(3), "ABCDEFG");
  // Byte 7 of the value stays NUL after a longer text is cut to 7 characters.
  EXPECT_EQ(bytes_[newRevisionValue(3) + 7], 0);
  EXPECT_EQ(bytes_[newRevisionEntry(4)], 'N');  // next entry's key untouched
  package_.overwriteNewRevision(4, "0123456789");
  EXPECT_EQ(package_.newRevision(4), "0123456");
  EXPECT_EQ(package_.newRevision(0), "");
  EXPECT_EQ(package_.newRevision(5), "");
}

TEST_F(PackageTest, HelperProgramsFollowTheirSizeEntries) {
  EXPECT_EQ(package_.helperSize(BootSlot::XpX86), 0);
  // A size of 0 fits the slot, so the program is present but empty, which is different from none.
  ASSERT_TRUE(package_.helperProgram(BootSlot::XpX86).has_value());
  EXPECT_TRUE(package_.helperProgram(BootSlot::XpX86)->empty());

  package_.setHelperSize(BootSlot::Win7X64, 1000);
  auto program = package_.helperProgram(BootSlot::Win7X64);
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(program->size(), 1000u);
  EXPECT_EQ(program->data(), package_.helperSlot(BootSlot::Win7X64).data());
  EXPECT_EQ(package_.helperSize(BootSlot::Win7X86), 0);  // neighbours untouched

  package_.setHelperSize(BootSlot::Win7X64, 262144);
  EXPECT_TRUE(package_.helperProgram(BootSlot::Win7X64).has_value());
  // A size equal to the slot's 262144-byte capacity is accepted; one byte more is refused.
  package_.setHelperSize(BootSlot::Win7X64, 262145);
  EXPECT_FALSE(package_.helperProgram(BootSlot::Win7X64).has_value());
  // Copy-helper slots hold only 8192 bytes.
  package_.setHelperSize(CopyHelper::Server2008, 8193);
  EXPECT_FALSE(package_.helperProgram(CopyHelper::Server2008).has_value());
  // helperSize reads this raw value as -5, and a negative size gives no program.
  writeRaw(sizeValue(static_cast<int>(BootSlot::VistaX64)), "-000000005");
  EXPECT_FALSE(package_.helperProgram(BootSlot::VistaX64).has_value());
}

TEST_F(PackageTest, BootSlotsHoldEachNativeProgramByName) {
  package_.setHelperSize(BootSlot::Win7X64, 1000);
  // An oversized entry leaves its boot slot empty instead of clipping it.
  package_.setHelperSize(BootSlot::XpX86, 300000);  // larger than its slot
  package_.setHelperSize(CopyHelper::Win7, 10);     // not a boot-time program
  const BootSlots slots = package_.bootSlots();
  EXPECT_EQ(slots[BootSlot::Win7X64].data(), package_.helperSlot(BootSlot::Win7X64).data());
  EXPECT_EQ(slots[BootSlot::Win7X64].size(), 1000u);
  EXPECT_TRUE(slots[BootSlot::XpX86].empty());
  // All other native slots have size 0, so each is empty. The copy helper's size 10 is absent
  // because BootSlots holds only the ten native programs.
  for (std::size_t k = 0; k < kBootSlotCount; ++k) {
    if (k != static_cast<std::size_t>(BootSlot::Win7X64)) {
      EXPECT_TRUE(slots.slot[k].empty()) << k;
    }
  }
}

TEST_F(PackageTest, TitleFollowsTheLanguageCodePage) {
  struct Case {
    char language;
    std::string raw;
    std::string utf8;
  };
  const Case cases[] = {
      {'1', "\xA5\xFA\xBA\xD0\xBE\xF7 Ver 1.00", "\xE5\x85\x89\xE7\xA2\x9F\xE6\xA9\x9F Ver 1.00"},
      {'2', "\x83\x68\x83\x89\x83\x43\x83\x75", "\xE3\x83\x89\xE3\x83\xA9\xE3\x82\xA4\xE3\x83\x96"},
      {'0', "Caf\xE9 \x80", "Caf\xC3\xA9 \xE2\x82\xAC"},
      {'9', "Caf\xE9", "Caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    std::string digits(package_.optionDigits());
    // Option index 0 is the language digit. Digits 0 and 9 both fall to Windows-1252 and convert
    // the same bytes the same way.
    digits[0] = c.language;
    package_.setOptionDigits(digits);
    package_.setWindowTitle(c.raw);
    EXPECT_EQ(package_.windowTitle(), c.utf8) << c.language;
  }
}

TEST_F(PackageTest, TextsEndInsideTheirFields) {
  // A title with no NUL in its 64 bytes stops at the field's end.
  writeRaw(kWindowTitle, std::string(64, 'T'));
  EXPECT_EQ(package_.windowTitle(), std::string(64, 'T'));
  package_.setWindowTitle(std::string(100, 'U'));  // cut to leave its NUL
  // The setter keeps the last byte for a NUL, so 100 characters become 63.
  EXPECT_EQ(package_.windowTitle(), std::string(63, 'U'));
  // The model text field after the title is unchanged by the long write.
  EXPECT_EQ(package_.modelText(), "VEXO DVD+-RW QX-3N4TR Ver 1.00");
}

TEST_F(PackageTest, OutOfRangeNumbersAreHarmless) {
  // row() throws for slot or row numbers outside its ranges. The other accessors give 0, an empty
  // text or false instead.
  EXPECT_THROW(package_.row(0, 1), std::out_of_range);
  EXPECT_THROW(package_.row(1, 9), std::out_of_range);
  EXPECT_EQ(package_.imageStart(5), 0);
  EXPECT_EQ(package_.slotKind(1, 0), '\0');
  // slotKind accepts character numbers 1 to 11 only, so 0 and 12 give NUL.
  EXPECT_EQ(package_.slotKind(1, 12), '\0');
  EXPECT_EQ(package_.slotKind(0, 1), '\0');
  EXPECT_FALSE(package_.alternativePath(7));
}

}  // namespace
}  // namespace zeffra
