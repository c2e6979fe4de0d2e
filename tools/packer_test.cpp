// The packaging step, checked from the updater's side: every packed field is
// read back through PackageDescriptor and PackageOptions, and the images go
// through the updater's own deciphering and de-scrambling.
//
// The template is a synthetic file: filler bytes with this program's own
// package block (the same the updater carries) at an odd offset.
#include "tools/packer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "crypto/scramble.h"
#include "package/image_prep.h"
#include "package/layout.h"
#include "package/options.h"

namespace zeffra::pack {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace layout;

// The odd offset keeps the block off any aligned boundary, so the search in findPackageBlock is
// exercised without help from alignment.
constexpr std::size_t kBlockOffset = 123457;

// Deterministic filler from a linear congruential generator, keeping bits 16..23 of each state.
// For seed 1 the first state is 1 * 1103515245 + 12345 = 1103527590, and 1103527590 >> 16 = 16838,
// whose low byte is 198. Equal seeds give equal bytes, so a test can rebuild an expected image
// instead of storing it.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = seed;
  for (auto& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(state >> 16);
  }
  return bytes;
}

std::vector<std::uint8_t> readAll(const fs::path& path) {
  // Sizes the buffer from the file system first, then reads that many bytes in one call. This
  // assumes the file does not change between the two steps.
  std::vector<std::uint8_t> bytes(fs::file_size(path));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void writeAll(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Filler before and after the block, with the block copied from this program's own package. The
// 54321 trailing bytes mean the block does not end the file, so a search that only looks at the
// file's end would fail.
std::vector<std::uint8_t> syntheticTemplate() {
  std::vector<std::uint8_t> file = pattern(kBlockOffset + kPackageSize + 54321, 99);
  std::span<const std::uint8_t> block = ownPackage().bytes();
  std::copy(block.begin(), block.end(), file.begin() + static_cast<long>(kBlockOffset));
  return file;
}

class PackerTest : public ::testing::Test {
 protected:
  // Each test gets its own folder under the temp directory, made from the test name and the
  // process id, so tests that run at the same time do not share files. Any folder left by an
  // earlier run with the same name is removed first.
  PackerTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("zeffra-pack-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    template_ = syntheticTemplate();
    writeAll(dir_ / "zeffra", template_);
    // Slot 1 is 1 MiB, a multiple of 16. Slot 2 has 70001 bytes, which is 15 short of 70016, so
    // the enciphered-slot test can check the padding that follows it.
    one_ = pattern(1048576, 1);
    two_ = pattern(70001, 2);  // not a multiple of 16
    writeAll(dir_ / "one.bin", one_);
    writeAll(dir_ / "two.bin", two_);
  }
  ~PackerTest() override { fs::remove_all(dir_); }

  // The example package of the documentation, with a second slot.
  json description() const {
    // Option position 10 holds the image count, 2 here to match the two slots, and position 29 is
    // set. The fixed scrambleSeed makes the scramble tables, and so the whole output, the same on
    // every pack.
    return json::parse(R"({
      "tag": "Zeffra test",
      "title": "Flash Program for VEXO DVD+-RW QX-3N4TR Ver 1.00",
      "model": "VEXO DVD+-RW QX-3N4TR Ver 1.00",
      "options": "001001001200110110100000000211",
      "scrambleSeed": 7,
      "slots": [
        {"firmware": "one.bin", "newRevision": "KQ27",
         "rows": [
           {"revisionLow": "KQ!!", "revisionHigh": "KQ~~", "vendor": "VEXO    ",
            "product": "DVD+-RW QX-3N4TR"},
           {"revisionLow": "7M!!", "revisionHigh": "7M~~", "vendor": "VEXO    ",
            "product": "DVD+-RW QX-3N4TR"}]},
        {"firmware": "two.bin", "newRevision": "KQ30",
         "rows": [{"revisionLow": "KQ!!", "revisionHigh": "KQ~~", "busKind": "EXT"}]}
      ]
    })");
  }

  fs::path output() const { return dir_ / "zeffra-packed"; }

  // Packs and returns the output file's bytes.
  std::vector<std::uint8_t> pack(const json& d) {
    // With no baseDir, the firmware file names resolve against the description's folder, which is
    // dir_. This is where one.bin and two.bin were written.
    writeDescription(d);
    packExecutable({dir_ / "zeffra", dir_ / "package.json", output(), std::nullopt});
    return readAll(output());
  }

  void writeDescription(const json& d) const {
    // Overwrites package.json on each call, so every pack or refusal reads only the description
    // just given.
    std::ofstream(dir_ / "package.json") << d.dump(2);
  }

  // Packs and expects a refusal naming `field`, with no file written.
  std::set<fs::path> files() const {
    // Lists every entry in the test folder. expectRefusal compares this list before and after a
    // refused pack to show that nothing new was written.
    std::set<fs::path> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path());
    return names;
  }

  void expectRefusal(const json& d, const std::string& field) {
    std::set<fs::path> before = files();
    writeDescription(d);
    // writeDescription may create package.json, so it is added to the expected set. Any other new
    // entry, such as a partial output, makes the comparison fail.
    before.insert(dir_ / "package.json");
    try {
      packExecutable({dir_ / "zeffra", dir_ / "package.json", output(), std::nullopt});
      ADD_FAILURE() << "packed, expected a refusal of " << field;
    } catch (const PackError& error) {
      // The field name is checked, not the message text, because the field is what PackError
      // exposes for a caller.
      EXPECT_EQ(error.field(), field) << error.what();
    }
    EXPECT_EQ(files(), before) << "a refusal wrote a file";
  }

  // The descriptor views a fixed-size span of the caller's vector, so reads and writes go to those
  // bytes. The vector must outlive the returned descriptor and must not be resized while it is in
  // use.
  static PackageDescriptor view(std::vector<std::uint8_t>& file) {
    std::size_t base = findPackageBlock(file);
    return PackageDescriptor(std::span<std::uint8_t>(file).subspan(base).first<kPackageSize>());
  }

  fs::path dir_;
  std::vector<std::uint8_t> template_;
  std::vector<std::uint8_t> one_;
  std::vector<std::uint8_t> two_;
};

// Sets every optional field to a value other than its default, so a field that is silently dropped
// shows up as a mismatch.
TEST_F(PackerTest, EveryFieldReadsBackThroughTheUpdatersAccessors) {
  json d = description();
  d["tagFlag"] = true;
  d["version"] = "v3.1.4";
  d["contact"] = "builds@example";
  d["buildDate"] = "2024/06/01";
  d["freeText"] = "test build";
  d["blockSize"] = 8192;
  d["trayCycles"] = 3;
  // An edition of -3 is expected to decode as kOtherEdition. Flags 3 set bits 0 and 1 but not bit
  // 3, so bootFallback stays off.
  d["edition"] = -3;
  d["flags"] = 3;
  // Kind "S4" puts 'S' at character 1 and '4' at character 10 of slot 2's size key. A tenth
  // character other than 'B' selects the alternative path.
  d["slots"][1]["kind"] = "S4";
  d["slots"][1]["start"] = 2097152;
  std::vector<std::uint8_t> win7 = pattern(200000, 3);
  std::vector<std::uint8_t> copy = pattern(8192, 4);
  writeAll(dir_ / "win7.exe", win7);
  writeAll(dir_ / "copy.exe", copy);
  d["helpers"] = {{"WIN7_X64", "win7.exe"}, {"COPYFILE_2K8", "copy.exe"}};

  std::vector<std::uint8_t> file = pack(d);
  // Packing fills the block in place, so the file length never changes and the block stays at
  // kBlockOffset.
  ASSERT_EQ(file.size(), template_.size());
  EXPECT_EQ(findPackageBlock(file), kBlockOffset);
  // Nothing outside the block changes.
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + kBlockOffset, template_.begin()));
  EXPECT_TRUE(std::equal(file.begin() + kBlockOffset + kPackageSize, file.end(),
                         template_.begin() + kBlockOffset + kPackageSize));
  // The output keeps the template's permission bits and adds owner read, write and exec.
  EXPECT_TRUE(fs::status(output()).permissions() == (fs::status(dir_ / "zeffra").permissions() |
                                                     fs::perms::owner_exec | fs::perms::owner_read |
                                                     fs::perms::owner_write));

  PackageDescriptor package = view(file);
  std::span<const std::uint8_t> tag = std::span<const std::uint8_t>(package.bytes()).first(kPackageTagSize);
  // The tag "Zeffra test" has 11 characters, padded with 7 blanks to the 18-character maximum.
  // With tagFlag set, the last character is '*' where an unflagged tag has ']', and a zero byte
  // follows, making 21 bytes compared.
  EXPECT_EQ(std::string(tag.begin(), tag.end()), std::string("[Zeffra test       *", 20) + '\0');
  EXPECT_TRUE(package.tagFlag());
  EXPECT_EQ(package.programVersion(), "v3.1.4");
  EXPECT_EQ(package.windowTitle(), "Flash Program for VEXO DVD+-RW QX-3N4TR Ver 1.00");
  // The caption is the title followed by the version in parentheses.
  EXPECT_EQ(package.windowCaption(), "Flash Program for VEXO DVD+-RW QX-3N4TR Ver 1.00(v3.1.4)");
  EXPECT_EQ(package.modelText(), "VEXO DVD+-RW QX-3N4TR Ver 1.00");
  // Reads a zero-terminated text of at most `width` bytes, for fields that have no accessor of
  // their own.
  auto raw = [&](std::size_t offset, std::size_t width) {
    const char* p = reinterpret_cast<const char*>(package.bytes().data() + offset);
    return std::string(p, strnlen(p, width));
  };
  EXPECT_EQ(raw(kContactText, kContactTextSize), "builds@example");
  EXPECT_EQ(raw(kBuildDate, kBuildDateSize), "2024/06/01");
  EXPECT_EQ(raw(kFreeText, kFreeTextSize), "test build");
  EXPECT_EQ(package.flashBlockSize(), 8192);
  EXPECT_EQ(package.trayCycles(), 3);
  EXPECT_EQ(package.editionCode(), -3);
  EXPECT_EQ(package.optionDigits(), "001001001200110110100000000211");
  EXPECT_EQ(package.packageFlags(), 3);

  PackageOptions options;
  // An empty result from decode means the updater accepts the option digits. Only then are the
  // counts and flags that follow meaningful.
  ASSERT_FALSE(options.decode(package).has_value());
  EXPECT_EQ(options.imageCount(), 2);
  EXPECT_EQ(options.edition(), PackageOptions::kOtherEdition);
  EXPECT_EQ(options.trayCycles, 3);
  EXPECT_TRUE(options.packageFlag0 && options.packageFlag1 && !options.bootFallback);
  // Position 29 of the description's options is '1'.
  EXPECT_TRUE(options.isSet(29));

  const MatchRow& first = package.row(1, 1);
  EXPECT_EQ(MatchRow::text(first.revisionLow), "KQ!!");
  EXPECT_EQ(MatchRow::text(first.revisionHigh), "KQ~~");
  EXPECT_EQ(MatchRow::text(first.vendor), "VEXO    ");
  EXPECT_EQ(MatchRow::text(first.product), "DVD+-RW QX-3N4TR");
  EXPECT_EQ(MatchRow::text(first.busKind), "");
  EXPECT_EQ(MatchRow::text(package.row(1, 2).revisionLow), "7M!!");
  EXPECT_EQ(MatchRow::text(package.row(2, 1).busKind), "EXT");
  EXPECT_EQ(MatchRow::text(package.row(2, 1).vendor), "");
  // Rows not described are placeholders naming their slot and row.
  EXPECT_TRUE(package.row(1, 3).isPlaceholder());
  // Each placeholder label is "#FLSH" followed by the slot and row numbers. Slot 1, row 3 gives
  // "#FLSH13", and slot 4, row 8 exists even though only two slots are described.
  EXPECT_EQ(MatchRow::text(package.row(1, 3).revisionLow), "#FLSH13");
  EXPECT_TRUE(package.row(2, 2).isPlaceholder());
  EXPECT_EQ(MatchRow::text(package.row(4, 8).revisionLow), "#FLSH48");
  EXPECT_FALSE(package.extendedRevisionMode());

  // Slot 1 has no start, so it begins at 0. Slot 2's explicit start of 2097152 leaves a gap after
  // slot 1's 1048576 bytes.
  EXPECT_EQ(package.imageStart(1), 0);
  EXPECT_EQ(package.imageSize(1), 1048576);
  EXPECT_EQ(package.imageStart(2), 2097152);
  EXPECT_EQ(package.imageSize(2), 70001);
  EXPECT_EQ(package.slotKind(1, 1), 'B');
  EXPECT_EQ(package.slotKind(1, 10), 'B');
  EXPECT_EQ(package.slotKind(2, 1), 'S');
  EXPECT_EQ(package.slotKind(2, 10), '4');
  EXPECT_TRUE(package.alternativePath(2));
  EXPECT_EQ(package.newRevision(1), "KQ27");
  EXPECT_EQ(package.newRevision(2), "KQ30");
  // A slot that is not described keeps "N/A" padded to 7 characters and a size of 0.
  EXPECT_EQ(package.newRevision(3), "N/A    ");
  EXPECT_EQ(package.imageSize(3), 0);
  EXPECT_TRUE(package.carriesFirmware(options.imageCount()));

  EXPECT_EQ(package.helperSize(BootSlot::Win7X64), 200000);
  EXPECT_TRUE(std::ranges::equal(*package.helperProgram(BootSlot::Win7X64), win7));
  EXPECT_TRUE(std::ranges::equal(*package.helperProgram(CopyHelper::Server2008), copy));
  // Unfilled slots keep their label and a size of 0.
  EXPECT_EQ(package.helperSize(BootSlot::XpX86), 0);
  EXPECT_TRUE(std::ranges::equal(package.helperSlot(BootSlot::XpX86),
                                 ownPackage().helperSlot(BootSlot::XpX86)));
  // The key table is copied unchanged from this program's own block.
  EXPECT_TRUE(std::ranges::equal(package.keyTable(), ownPackage().keyTable()));
}

TEST_F(PackerTest, EncipheredSlotsDecipherToTheScrambledImageAndDescrambleToTheOriginal) {
  std::vector<std::uint8_t> file = pack(description());
  PackageDescriptor package = view(file);
  // The second slot follows the first.
  ASSERT_EQ(package.imageStart(2), 1048576);
  // Stored enciphered: nothing of the images shows.
  EXPECT_FALSE(std::equal(one_.begin(), one_.begin() + 4096, package.image(1).begin()));

  PackageOptions options;
  ASSERT_FALSE(options.decode(package).has_value());
  FirmwareImages images(package);
  // Deciphering works on the descriptor's view, so package.image(s) afterwards shows the scrambled
  // but no longer enciphered image.
  ASSERT_EQ(images.decipherSlots(options).outcome, DecipherOutcome::Deciphered);

  const std::vector<std::uint8_t>* originals[] = {&one_, &two_};
  for (int s = 1; s <= 2; ++s) {
    SCOPED_TRACE(s);
    const std::vector<std::uint8_t>& original = *originals[s - 1];
    // Deciphered, the slot holds the scrambled image: 1024 bytes differ.
    std::vector<std::uint8_t> scrambled = original;
    // Rebuilds the expected content from the original image, the slot's stored table and the key
    // derived from its new revision. This ties the packer's scrambling to the updater's own
    // routine.
    scramble(scrambled, package.scrambleTable(s), scrambleKeyFor(package.newRevision(s)));
    EXPECT_TRUE(std::ranges::equal(package.image(s), scrambled));
    std::size_t changed = 0;
    for (std::size_t i = 0; i < original.size(); ++i) changed += original[i] != scrambled[i];
    // The check asks for more than 1000 changed bytes, which shows that scrambling really altered
    // the image and did not leave it nearly as it was.
    EXPECT_GT(changed, 1000u);

    // The worker's de-scrambling of the job's copy gives back the original.
    std::optional<JobImage> job = images.prepareJobImage(0, s);
    ASSERT_TRUE(job);
    descramble(job->image, job->scrambleTable, job->scrambleKey);
    EXPECT_TRUE(std::ranges::equal(job->image, original));
  }
  // The 15 bytes past the odd-sized slot 2 decipher to the zeros they were.
  std::span<const std::uint8_t> area = package.imageArea();
  // Slot 2 ends at 1048576 + 70001. Enciphering covers whole 16-byte blocks up to 1048576 + 70016,
  // and those 15 extra bytes must decipher to zero.
  EXPECT_TRUE(std::all_of(area.begin() + 1048576 + 70001, area.begin() + 1048576 + 70016,
                          [](std::uint8_t b) { return b == 0; }));
}

TEST_F(PackerTest, ScramblesOnlyWhereTheUpdaterDescrambles) {
  struct Case {
    const char* name;
    std::string options;
    int flags;
    std::string kind;
    std::size_t size;
    bool scrambled;
  };
  // With position 29 clear, the images are stored without enciphering (as the plain-image test
  // also relies on). The stored bytes can then be compared directly with the file or with its
  // scrambled form.
  const std::string plain = "001001001100110110100000000201";  // option 29 clear
  // Returns the plain options with one 1-based position changed.
  auto with = [&](int position, char c) {
    std::string o = plain;
    o[static_cast<std::size_t>(position - 1)] = c;
    return o;
  };
  const Case cases[] = {
      {"vendor-command engine", plain, 0, "BB", 65536, true},
      {"kernel-driver engine", with(11, '1'), 0, "BB", 65536, true},
      {"serial engine", with(20, '1'), 0, "BB", 65536, false},
      {"kernel driver wins over serial", with(20, '1').replace(10, 1, "1"), 0, "BB", 65536, true},
      {"boot-time fallback", plain, 8, "BB", 65536, false},
      {"other flag bits", plain, 3, "BB", 65536, true},
      {"alternative path", plain, 0, "B5", 65536, false},
      {"blank tenth character", plain, 0, "P ", 65536, false},
      {"image of 2 031 624 bytes", plain, 0, "BB", 2031624, false},
      {"small image", plain, 0, "LB", 4000, true},
      {"tray-open model", plain, 0, "BB", 65536, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> image = pattern(c.size, 5);
    writeAll(dir_ / "image.bin", image);
    json d = description();
    d["options"] = c.options;
    d["flags"] = c.flags;
    d["slots"] = json::array({{{"firmware", "image.bin"}, {"newRevision", "KQ27"}, {"kind", c.kind}}});
    // Only this case names the tray-open model. Its single row puts that product alone in the
    // slot, which the description rules allow.
    if (std::string(c.name) == "tray-open model") {
      d["slots"][0]["rows"] = json::array({{{"product", "DVD RW QX-K770B"}}});
    }
    std::vector<std::uint8_t> file = pack(d);
    PackageDescriptor package = view(file);
    std::span<std::uint8_t> stored = package.image(1);
    ASSERT_EQ(stored.size(), image.size());
    // The stored image equals the file exactly when the slot is not scrambled. A scrambled slot
    // must differ and must de-scramble back to the file.
    EXPECT_EQ(std::ranges::equal(stored, image), !c.scrambled);
    if (c.scrambled) {
      descramble(stored, package.scrambleTable(1), scrambleKeyFor(package.newRevision(1)));
      EXPECT_TRUE(std::ranges::equal(stored, image));
    }
  }
}

TEST_F(PackerTest, TheSeedMakesTheOutputRepeatable) {
  std::vector<std::uint8_t> first = pack(description());
  // Same description and same seed: the two outputs must be byte-identical.
  std::vector<std::uint8_t> again = pack(description());
  EXPECT_EQ(first, again);

  json unseeded = description();
  unseeded.erase("scrambleSeed");
  // Without a seed, the tables come from the system's random source, so slot 1's table is expected
  // to differ from the seeded one.
  std::vector<std::uint8_t> fresh = pack(unseeded);
  PackageDescriptor a = view(first);
  PackageDescriptor b = view(fresh);
  EXPECT_FALSE(std::ranges::equal(a.scrambleTable(1), b.scrambleTable(1)));
  // No table entry is 0: each one changes its byte.
  EXPECT_TRUE(std::ranges::none_of(b.scrambleTable(1), [](std::uint8_t v) { return v == 0; }));
}

TEST_F(PackerTest, TextsAreStoredInThePackagesCodePage) {
  json d = description();
  // Position 1 set to '1' selects Traditional Chinese, whose code page is Big5.
  d["options"] = "101001001200110110100000000211";  // Traditional Chinese
  d["title"] = "燒錄程式 QX-3N4TR";
  d["model"] = "QX-3N4TR 光碟機";
  std::vector<std::uint8_t> file = pack(d);
  PackageDescriptor package = view(file);
  EXPECT_EQ(package.windowTitle(), "燒錄程式 QX-3N4TR");
  EXPECT_EQ(package.modelText(), "QX-3N4TR 光碟機");
  // Big5: two bytes per character.
  const char* raw = reinterpret_cast<const char*>(package.bytes().data() + kWindowTitle);
  // Four two-byte Big5 characters give 8 bytes, and " QX-3N4TR" gives 9 single-byte characters, so
  // 17 bytes come before the terminating zero.
  EXPECT_EQ(strnlen(raw, kWindowTitleSize), 8u + 9u);
}

TEST_F(PackerTest, RefusesBadDescriptionsNamingTheField) {
  // big.exe has 8193 bytes, one more than the 8192-byte program the first test stores as
  // COPYFILE_2K8. empty.bin has no bytes, and huge.bin is one byte larger than the image area.
  writeAll(dir_ / "big.exe", pattern(8193, 6));
  writeAll(dir_ / "empty.bin", {});
  writeAll(dir_ / "huge.bin", pattern(kImageAreaSize + 1, 7));
  struct Case {
    const char* field;
    std::function<void(json&)> change;
  };
  const Case cases[] = {
      {"options", [](json& d) { d["options"] = "00100100120011011010000000021"; }},
      {"options", [](json& d) { d["options"] = "0010010012001101101000000002110"; }},
      {"options", [](json& d) { d["options"] = "00x001001200110110100000000211"; }},
      {"options", [](json& d) { d["options"] = "001001001200110110100000 00211"; }},
      {"options", [](json& d) { d["options"] = std::string("00100100120011\0" "110100000000211", 30); }},
      {"options", [](json& d) { d["options"] = "001001001100110110100000000211"; }},  // count 1
      {"options", [](json& d) { d["options"] = 1; }},
      {"slots", [](json& d) { for (int i = 0; i < 3; ++i) d["slots"].push_back(d["slots"][0]); }},
      {"slots", [](json& d) { d["slots"] = json::array(); }},
      {"tag", [](json& d) { d["tag"] = "1234567890123456789"; }},
      {"tag", [](json& d) { d["tag"] = ""; }},
      {"version", [](json& d) { d["version"] = "v1234567890.1"; }},
      {"title", [](json& d) { d["title"] = std::string(64, 'T'); }},
      {"title", [](json& d) { d["title"] = "燒錄程式"; }},  // not in Windows-1252
      {"title", [](json& d) { d["title"] = "two\nlines"; }},
      {"model", [](json& d) { d["model"] = std::string(65, 'M'); }},
      {"model", [](json& d) { d.erase("model"); }},
      {"buildDate", [](json& d) { d["buildDate"] = "2024-06-01"; }},
      {"blockSize", [](json& d) { d["blockSize"] = 0; }},
      {"blockSize", [](json& d) { d["blockSize"] = 4096.5; }},
      {"trayCycles", [](json& d) { d["trayCycles"] = 100; }},
      {"edition", [](json& d) { d["edition"] = 128; }},
      {"flags", [](json& d) { d["flags"] = 4; }},
      {"colour", [](json& d) { d["colour"] = "red"; }},
      {"slots[0].newRevision", [](json& d) { d["slots"][0]["newRevision"] = "KQ270001"; }},
      {"slots[0].newRevision", [](json& d) { d["slots"][0]["newRevision"] = ""; }},
      {"slots[0].kind", [](json& d) { d["slots"][0]["kind"] = "X4"; }},
      {"slots[0].kind", [](json& d) { d["slots"][0]["kind"] = "B"; }},
      {"slots[0].firmware", [](json& d) { d["slots"][0]["firmware"] = "missing.bin"; }},
      {"slots[0].firmware", [](json& d) { d["slots"][0]["firmware"] = "empty.bin"; }},
      {"slots[0].firmware", [](json& d) { d["slots"][0]["firmware"] = "huge.bin"; }},
      {"slots[0].rows", [](json& d) { for (int i = 0; i < 7; ++i) d["slots"][0]["rows"].push_back({}); }},
      {"slots[0].rows[1].vendor", [](json& d) { d["slots"][0]["rows"][1]["vendor"] = "VEXO-VENDOR1"; }},
      {"slots[0].rows[0].revisionLow", [](json& d) { d["slots"][0]["rows"][0]["revisionLow"] = "KQ!!!!!!"; }},
      {"slots[0].rows[0].product", [](json& d) { d["slots"][0]["rows"][0]["product"] = std::string(20, 'P'); }},
      {"slots[0].rows[0].busKind", [](json& d) { d["slots"][0]["rows"][0]["busKind"] = "USB"; }},
      {"slots[0].rows", [](json& d) { d["slots"][0]["rows"][1]["product"] = "DVD RW QX-K770B"; }},
      {"slots[0].rows[0].bus", [](json& d) { d["slots"][0]["rows"][0]["bus"] = "EXT"; }},
      // The image fits, its last 16-byte block would not.
      {"slots[1].start", [](json& d) { d["slots"][1]["start"] = kImageAreaSize - 70008; }},
      {"slots[1].start", [](json& d) { d["slots"][1]["start"] = kImageAreaSize + 1; }},
      {"slots[1].start", [](json& d) { d["slots"][1]["start"] = 1048560; }},  // overlaps slot 1
      {"slots[1].start", [](json& d) { d["slots"][1]["start"] = 0; }},  // the same offset
      {"helpers.COPYFILE_WIN7", [](json& d) { d["helpers"] = {{"COPYFILE_WIN7", "big.exe"}}; }},
      {"helpers.DOS_X86", [](json& d) { d["helpers"] = {{"DOS_X86", "big.exe"}}; }},
      {"helpers.XP_X86", [](json& d) { d["helpers"] = {{"XP_X86", "missing.exe"}}; }},
  };
  for (const Case& c : cases) {
    // Each case changes a fresh copy of the example, so exactly one field is at fault. The trace
    // prints the whole description when a case fails.
    json d = description();
    c.change(d);
    SCOPED_TRACE(d.dump());
    expectRefusal(d, c.field);
  }
}

TEST_F(PackerTest, PlainImagesMayEndAnywhereInTheArea) {
  // Without enciphering, only the image's own bytes must fit.
  json d = description();
  d["options"] = "001001001200110110100000000201";
  // The image ends exactly at the area's end. This is accepted here, while the enciphered refusal
  // above, 7 bytes short of the end, is not, because there is no 16-byte padding to fit.
  d["slots"][1]["start"] = kImageAreaSize - 70001;
  std::vector<std::uint8_t> file = pack(d);
  EXPECT_EQ(view(file).imageStart(2), static_cast<std::int64_t>(kImageAreaSize - 70001));
}

TEST_F(PackerTest, UnreadPositionsMayHoldAnyPrintableCharacter) {
  json d = description();
  std::string digits = "001001001200110110100000000211";
  // Positions 15 and 24 are not read by the updater. They are stored verbatim, and decode still
  // accepts the options.
  digits[14] = 'x';  // position 15
  digits[23] = ' ';  // position 24
  d["options"] = digits;
  std::vector<std::uint8_t> file = pack(d);
  PackageDescriptor package = view(file);
  EXPECT_EQ(package.optionDigits(), digits);
  PackageOptions options;
  EXPECT_FALSE(options.decode(package).has_value());
}

// The option text is counted in characters, not in UTF-8 bytes: positions 15
// and 24 take any character that the package's code page stores in one
// byte, and that byte is what the package holds.
TEST_F(PackerTest, UnreadPositionsTakeAnySingleByteCharacterOfTheCodePage) {
  struct Case {
    const char* name;
    char language;
    std::string at15, at24;
    std::string stored15, stored24;
  };
  const Case cases[] = {
      {"Windows-1252 letter and euro sign", '0', "é", "€", "\xE9", "\x80"},
      {"Shift-JIS half-width katakana", '2', "ｱ", "ﾝ", "\xB1", "\xDD"},
      {"Big5 keeps ASCII", '1', "#", " ", "#", " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string digits = "001001001200110110100000000211";
    digits[0] = c.language;
    // Splices positions 1..14, the character for 15, positions 16..23, the character for 24, and
    // positions 25..30. A multi-byte UTF-8 character then still counts as one position.
    const std::string text = digits.substr(0, 14) + c.at15 + digits.substr(15, 8) + c.at24 + digits.substr(24);
    json d = description();
    d["options"] = text;
    std::vector<std::uint8_t> file = pack(d);
    PackageDescriptor package = view(file);
    // The expected stored digits hold the single code-page byte at each of the two positions, not
    // the UTF-8 bytes.
    std::string stored = digits;
    stored.replace(14, 1, c.stored15);
    stored.replace(23, 1, c.stored24);
    EXPECT_EQ(package.optionDigits(), stored);
    PackageOptions options;
    EXPECT_FALSE(options.decode(package).has_value());
  }

  // A character the code page cannot hold in one byte is refused, naming
  // its position; so is a control character, and anything but a digit at a
  // position that is read.
  struct Refusal {
    const char* name;
    std::string options;
    const char* position;
  };
  const Refusal refusals[] = {
      {"not in Windows-1252", "00100100120011\xE7\x87\x92" "110100000000211", "position 15"},
      {"two bytes in Shift-JIS", "20100100120011011010000\xE3\x82\xA2" "000211", "position 24"},
      {"not in Big5", "10100100120011\xC3\xA9" "110100000000211", "position 15"},
      {"C1 control character", "00100100120011\xC2\x85" "110100000000211", "position 15"},
      {"tab", "00100100120011\t110100000000211", "position 15"},
      {"letter at a read position", "00\xC3\xA9" "001001200110110100000000211", "position 3"},
      {"31 characters", "001001001200110110100000\xC3\xA9" "000211", "30 characters"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    json d = description();
    d["options"] = r.options;
    expectRefusal(d, "options");
    // expectRefusal checks only the field. Parsing directly shows that the message also names the
    // offending position, or the expected length.
    try {
      parseDescription(d, dir_);
      ADD_FAILURE() << "accepted";
    } catch (const PackError& error) {
      EXPECT_NE(std::string(error.what()).find(r.position), std::string::npos) << error.what();
    }
  }
}

TEST_F(PackerTest, RepackingReplacesTheWholePackage) {
  json first = description();
  std::vector<std::uint8_t> win7 = pattern(5000, 3);
  writeAll(dir_ / "win7.exe", win7);
  first["helpers"] = {{"WIN7_X64", "win7.exe"}};
  first["slots"][1]["kind"] = "P5";
  first["version"] = "v9";
  pack(first);
  // Renamed so that the first result becomes the input of the second pack and is not overwritten
  // by its output.
  fs::rename(output(), dir_ / "zeffra-first");

  json second = description();
  // The count drops to 1 because the second slot is removed below.
  second["options"] = "001001001100110110100000000211";
  second["slots"].erase(1);
  writeDescription(second);
  packExecutable({dir_ / "zeffra-first", dir_ / "package.json", output(), std::nullopt});
  std::vector<std::uint8_t> again = readAll(output());
  // The same as packing the unfilled template: no helper, kind or text of
  // the first package is left.
  std::vector<std::uint8_t> fresh = pack(second);
  // Filling starts from this program's own block, not the input's, so repacking the filled file
  // matches packing the unfilled template byte for byte.
  EXPECT_EQ(again, fresh);
  EXPECT_EQ(view(again).helperSize(BootSlot::Win7X64), 0);
}

TEST_F(PackerTest, RefusesTemplatesWhoseKeyTextsAreNotInPlace) {
  const std::span<const std::uint8_t> own = ownPackage().bytes();
  auto keyAt = [&](std::size_t offset, std::size_t size) {
    return std::vector<std::uint8_t>(own.begin() + static_cast<long>(offset),
                                     own.begin() + static_cast<long>(offset + size));
  };
  const std::vector<std::uint8_t> optionKey = keyAt(kOptionKey, kOptionKeySize);
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> change;
    bool accepted;
  };
  const Case cases[] = {
      {"no package at all", [](auto& f) { f = pattern(1 << 20, 3); }, false},
      {"first key text missing", [](auto& f) { f[kBlockOffset + kBlockSizeKey] ^= 0x20; }, false},
      {"a later key text missing",
       [](auto& f) { f[kBlockOffset + sizeEntry(11)] = 'x'; }, false},
      {"helper label overwritten in an empty slot",
       [](auto& f) { f[kBlockOffset + helperSlot(3)] = 0x4D; }, false},
      {"key text moved by one byte",
       [&](auto& f) {
         // Clears the option key at its place and writes it one byte later, so every other key
         // text is right but its position relative to them is wrong.
         std::size_t at = kBlockOffset + kOptionKey;
         std::fill_n(f.begin() + static_cast<long>(at), kOptionKeySize, 0);
         std::copy(optionKey.begin(), optionKey.end(), f.begin() + static_cast<long>(at) + 1);
       },
       false},
      {"block cut off at the end", [](auto& f) { f.resize(kBlockOffset + kPackageSize - 1); }, false},
      {"two complete blocks",
       [](auto& f) {
         // A second full block makes two candidates, and the search refuses rather than pick one.
         std::span<const std::uint8_t> block = ownPackage().bytes();
         f.insert(f.end(), block.begin(), block.end());
       },
       false},
      {"a stray copy of a key text elsewhere",
       [&](auto& f) { std::copy(optionKey.begin(), optionKey.end(), f.begin() + 100); }, true},
      {"a stray copy of the first key text",
       [&](auto& f) {
         std::vector<std::uint8_t> first = keyAt(kBlockSizeKey, kBlockSizeKeySize);
         std::copy(first.begin(), first.end(), f.begin() + 5000);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> file = template_;
    c.change(file);
    // Overwrites the template file, so each case is packed from its own modified bytes.
    writeAll(dir_ / "zeffra", file);
    if (c.accepted) {
      std::vector<std::uint8_t> packed = pack(description());
      EXPECT_EQ(findPackageBlock(packed), kBlockOffset);
      // Removed so the next refusal case starts without an output file.
      fs::remove(output());
    } else {
      expectRefusal(description(), "template");
    }
  }
}

TEST_F(PackerTest, RefusesUnreadableInputsAndOutputs) {
  json d = description();
  writeDescription(d);
  // Each unreadable input or unwritable output is refused with a PackError. A cut-off JSON is
  // named "description", and no output file is left behind.
  EXPECT_THROW(packExecutable({dir_ / "absent", dir_ / "package.json", output(), std::nullopt}),
               PackError);
  EXPECT_THROW(packExecutable({dir_ / "zeffra", dir_ / "package.json", dir_ / "no" / "such", std::nullopt}),
               PackError);
  std::ofstream(dir_ / "broken.json") << "{\"tag\": ";
  try {
    packExecutable({dir_ / "zeffra", dir_ / "broken.json", output(), std::nullopt});
    ADD_FAILURE();
  } catch (const PackError& error) {
    EXPECT_EQ(error.field(), "description");
  }
  EXPECT_FALSE(fs::exists(output()));
}

// A Windows executable is packed exactly as a Linux one: the block is found
// in the initialised data section by the same key texts, filled in place,
// and nothing else of the file changes (headers, section table, code).
class PortableExecutable {
 public:
  static constexpr std::size_t kHeadersSize = 0x400;
  static constexpr std::size_t kCodeSize = 0x20000;
  static constexpr std::size_t kBlockInData = 0x1230;

  // MZ header and stub, PE signature, COFF header for x86-64, a PE32+
  // optional header of a windowed program, and two sections: .text with
  // filler, .data holding this program's package block.
  PortableExecutable() {
    // Rounds the data section up to the 0x200 file alignment, for example 0x1301 becoming 0x1400,
    // and leaves 0x777 filler bytes after the block.
    const std::size_t dataSize = (kBlockInData + kPackageSize + 0x777 + 0x1FF) & ~std::size_t{0x1FF};
    file = pattern(kHeadersSize + kCodeSize + dataSize, 17);
    // Headers start zeroed, so fields not set, and the padding of short section names, read as 0.
    std::fill(file.begin(), file.begin() + kHeadersSize, 0);
    put(0, "MZ");
    // Offset 0x3C holds the position of the PE signature, here 0x80.
    put32(0x3C, kPeOffset);
    put(0x40, "This program cannot be run in DOS mode.\r\r\n$");
    put(kPeOffset, std::string("PE\0\0", 4));
    put16(kPeOffset + 4, 0x8664);                 // machine
    put16(kPeOffset + 6, 2);                      // sections
    // 0xF0 is the PE32+ optional header size with 16 data directories. The section table follows
    // it at 0x80 + 24 + 0xF0.
    put16(kPeOffset + 20, kOptionalSize);
    put16(kPeOffset + 22, 0x0022);                // executable, large addresses
    const std::size_t optional = kPeOffset + 24;
    put16(optional, 0x20B);                       // PE32+
    put32(optional + 32, 0x1000);                 // section alignment
    put32(optional + 36, 0x200);                  // file alignment
    put16(optional + 68, 2);                      // windowed
    put32(optional + 108, 16);                    // data directories
    // The .text flags mark code, execute and read. The .data flags mark initialised data, read and
    // write.
    section(0, ".text", kHeadersSize, kCodeSize, 0x60000020);
    section(1, ".data", kHeadersSize + kCodeSize, dataSize, 0xC0000040);
    const std::span<const std::uint8_t> block = ownPackage().bytes();
    // The block is copied into .data at 0x1230, so the packer has to find it among real header and
    // section bytes.
    std::copy(block.begin(), block.end(), file.begin() + static_cast<long>(blockOffset()));
  }

  static std::size_t blockOffset() { return kHeadersSize + kCodeSize + kBlockInData; }

  // The raw extent of a section, read back from the file's own headers.
  static std::pair<std::size_t, std::size_t> sectionExtent(std::span<const std::uint8_t> bytes,
                                                           const std::string& name) {
    // Follows the headers as written: the PE offset, the section count at +6, and the table after
    // the 24-byte headers and the optional header whose size is at +20. Each entry is 40 bytes,
    // and the name is read as a zero-terminated text.
    const std::size_t pe = get32(bytes, 0x3C);
    const std::size_t count = get16(bytes, pe + 6);
    const std::size_t table = pe + 24 + get16(bytes, pe + 20);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t entry = table + i * 40;
      if (std::string(reinterpret_cast<const char*>(bytes.data() + entry)) == name) {
        // Returns the raw data pointer (entry + 20) and the raw size (entry + 16), or {0, 0} when
        // no section has that name.
        return {get32(bytes, entry + 20), get32(bytes, entry + 16)};
      }
    }
    return {0, 0};
  }

  std::vector<std::uint8_t> file;

 private:
  static constexpr std::size_t kPeOffset = 0x80;
  static constexpr std::uint16_t kOptionalSize = 0xF0;

  void put(std::size_t at, const std::string& text) { std::copy(text.begin(), text.end(), file.begin() + static_cast<long>(at)); }
  void put16(std::size_t at, std::uint16_t v) {
    file[at] = static_cast<std::uint8_t>(v);
    file[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  void put32(std::size_t at, std::uint32_t v) {
    put16(at, static_cast<std::uint16_t>(v));
    put16(at + 2, static_cast<std::uint16_t>(v >> 16));
  }
  void section(std::size_t i, const std::string& name, std::size_t raw, std::size_t size, std::uint32_t flags) {
    // Entries lie back to back after the optional header. Virtual addresses are spaced 0x100000
    // apart, starting at 0x1000.
    const std::size_t entry = kPeOffset + 24 + kOptionalSize + i * 40;
    put(entry, name);
    put32(entry + 8, static_cast<std::uint32_t>(size));                         // virtual size
    put32(entry + 12, static_cast<std::uint32_t>(0x1000 + i * 0x100000));       // virtual address
    put32(entry + 16, static_cast<std::uint32_t>(size));                        // raw size
    put32(entry + 20, static_cast<std::uint32_t>(raw));                         // raw pointer
    put32(entry + 36, flags);
  }
  static std::uint32_t get16(std::span<const std::uint8_t> b, std::size_t at) {
    // Little-endian, as in every PE field.
    return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8));
  }
  static std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) { return get16(b, at) | (get16(b, at + 2) << 16); }
};

std::size_t occurrences(std::span<const std::uint8_t> bytes, std::string_view text) {
  std::size_t count = 0;
  // Advancing one byte past each match counts overlapping occurrences as well.
  for (auto it = bytes.begin(); (it = std::search(it, bytes.end(), text.begin(), text.end())) != bytes.end(); ++it) ++count;
  return count;
}

TEST_F(PackerTest, PacksAWindowsExecutableAsItPacksALinuxOne) {
  const PortableExecutable exe;
  writeAll(dir_ / "zeffra.exe", exe.file);
  writeDescription(description());
  packExecutable({dir_ / "zeffra.exe", dir_ / "package.json", dir_ / "zeffra-demo.exe", std::nullopt});
  std::vector<std::uint8_t> packed = readAll(dir_ / "zeffra-demo.exe");

  ASSERT_EQ(packed.size(), exe.file.size());
  const std::size_t base = findPackageBlock(packed);
  EXPECT_EQ(base, PortableExecutable::blockOffset());
  // The block lies inside the data section as the headers describe it.
  const auto [dataStart, dataSize] = PortableExecutable::sectionExtent(packed, ".data");
  // The block found must lie wholly within .data's raw extent as the packed file's own headers
  // give it.
  EXPECT_LE(dataStart, base);
  EXPECT_LE(base + kPackageSize, dataStart + dataSize);
  // Everything around the block is the template's, byte for byte.
  EXPECT_TRUE(std::equal(packed.begin(), packed.begin() + static_cast<long>(base), exe.file.begin()));
  EXPECT_TRUE(std::equal(packed.begin() + static_cast<long>(base + kPackageSize), packed.end(),
                         exe.file.begin() + static_cast<long>(base + kPackageSize)));
  // The key texts stay, each once in the whole file.
  for (const char* key : {"FW_CONSTRAINTS=", "TRAY_OUT_IN_NO=", "PARA_OPT=", "BIN_START1=", "BIN_START4=",
                          "BIN_SIZE1B=", "NEW_FW1=", "NEW_FW4="}) {
    EXPECT_EQ(occurrences(packed, key), 1u) << key;
  }
  // And the block is the one the same description gives in the Linux file.
  std::vector<std::uint8_t> elf = pack(description());
  const std::size_t elfBase = findPackageBlock(elf);
  EXPECT_TRUE(std::equal(packed.begin() + static_cast<long>(base), packed.begin() + static_cast<long>(base + kPackageSize),
                         elf.begin() + static_cast<long>(elfBase)));
  EXPECT_EQ(view(packed).windowTitle(), "Flash Program for VEXO DVD+-RW QX-3N4TR Ver 1.00");
}

TEST(HelperNames, EveryHelperSlotHasAName) {
  std::set<std::string> names;
  // Every helper slot's name maps back to the same slot, and no two names are the same.
  for (int i = 0; i < kHelperCount; ++i) {
    auto slot = HelperSlot::at(i);
    std::string name = helperName(slot);
    EXPECT_EQ(helperByName(name), slot) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kHelperCount));
  EXPECT_EQ(helperName(BootSlot::Win7X64), "WIN7_X64");
  EXPECT_EQ(helperName(CopyHelper::Server2008), "COPYFILE_2K8");
  // Names are matched exactly. A prefixed form of a valid name is not accepted.
  EXPECT_FALSE(helperByName("EXE_WIN7_X64"));
}

}  // namespace
}  // namespace zeffra::pack
