/*
 * Tests readCommandLine, loadFirmwareFile and scanRevision against a package copied from the
 * executable's own template into bytes_. Files are written to a per-test temporary folder, and a
 * simulated machine is installed as the platform backend. Tests reach the package through
 * package(), which builds a fresh descriptor over bytes_, so edits made through one call are read
 * back through the next. read() hands such a descriptor and the fixture's options_ to
 * readCommandLine and counts help callbacks in helpShown_.
 */
#include "app/command_line.h"

#include "package/descriptor.h"
#include "package/image_prep.h"
#include "package/options.h"
#include "sim/backend/sim_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace zeffra {
namespace {

namespace fs = std::filesystem;

// A package in memory, copied from the executable's template, with one
// edition and option string, on a simulated machine.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The template's bytes are copied, so tests edit the copy in bytes_ and never the template.
    auto own = ownPackage();
    bytes_.assign(own.bytes().begin(), own.bytes().end());
    // The folder is named after the current test, so tests never share files; TearDown removes it.
    folder_ = fs::temp_directory_path() / ("zeffra-cmdline-" + std::string(
        ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(folder_);
    // Edition 0 by default: "/?" and "/STAYCLOSED" only act as switches once a test calls
    // usePackage with 10.
    usePackage(0, "001001001100110110100000000211");
  }
  void TearDown() override { fs::remove_all(folder_); }

  void usePackage(int edition, const char* optionDigits) {
    package().setEditionCode(static_cast<std::int8_t>(edition));
    package().setOptionDigits(optionDigits);
    // An ASSERT inside a void helper returns only from the helper; the failure is recorded, but
    // the calling test keeps running.
    ASSERT_FALSE(options_.decode(package()));
  }
  PackageDescriptor package() { return *PackageDescriptor::over(bytes_); }

  std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = folder_ / name;
    // The temporary ofstream is flushed and closed at the end of this statement, so the whole file
    // is on disk before the path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  CommandLineResult read(std::vector<std::string> args) {
    auto p = package();
    return readCommandLine(args, options_, p, [this] { ++helpShown_; });
  }

  // Members are built in declaration order: the machine, then the backend over it, then the
  // ScopedBackend that installs it; destruction runs in reverse, so the backend is uninstalled
  // before the machine goes.
  std::unique_ptr<sim::Machine> machine_ = sim::Machine::fromJson(nlohmann::json::object());
  sim::SimBackend backend_{*machine_};
  platform::ScopedBackend installed_{backend_};
  std::vector<std::uint8_t> bytes_;
  fs::path folder_;
  PackageOptions options_;
  int helpShown_ = 0;
};

// An INQUIRY answer as a firmware image carries it: header, vendor,
// product, revision.
void putTemplate(std::vector<std::uint8_t>& image, std::size_t at, const char* vendor, const char* product,
                 const char* revision, bool withDeviceType = true) {
  // With the device type, the header is eight bytes, so vendor, product and revision start 8, 16
  // and 32 bytes past `at` and the template spans 36 bytes; without it, the header is seven bytes,
  // the revision starts at 31 and the template spans 35.
  std::vector<std::uint8_t> t = {0x05, 0x80, 0x00, '2', 0x1F, 0, 0, 0};
  if (!withDeviceType) t = {0x80, 0x00, '2', '3', 0x1F, 0, 0};
  auto add = [&](const char* s, std::size_t n) {
    // Shorter texts are padded with spaces, and longer ones are cut at n characters.
    for (std::size_t i = 0; i < n; ++i) t.push_back(static_cast<std::uint8_t>(i < std::strlen(s) ? s[i] : ' '));
  };
  add(vendor, 8);
  add(product, 16);
  add(revision, 4);
  // No bounds check: callers leave room for the whole template after `at`.
  std::copy(t.begin(), t.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
}

TEST_F(CommandLine, SwitchesAreCaseInsensitive) {
  const auto result = read({"/s", "/Debug", "/f"});
  EXPECT_FALSE(result.terminate);
  EXPECT_TRUE(options_.silent);
  // These expectations are what applyDebugSwitch and applyForceSwitch leave on the fixture's
  // option string; only "/s" touches silent.
  EXPECT_FALSE(options_.isSet(25));
  EXPECT_FALSE(options_.isSet(17));
  EXPECT_TRUE(options_.isSet(26));
}

TEST_F(CommandLine, InstallerSwitchesBelongToEditionTen) {
  struct Case {
    int edition;
    const char* argument;
    bool terminate;
    int help;
    bool keepTrayClosed;
  } cases[] = {
      {0, "/?", true, 0, false},
      {10, "/?", true, 1, false},
      {0, "/STAYCLOSED", true, 0, false},
      {10, "/stayclosed", false, 0, true},
      {10, "/nonsense", true, 0, false},
  };
  for (const auto& c : cases) {
    // Options and the help count are reset for each case, so nothing from an earlier case carries
    // over.
    options_ = PackageOptions();
    helpShown_ = 0;
    usePackage(c.edition, "001001001100110110100000000211");
    const auto result = read({c.argument});
    EXPECT_EQ(result.terminate, c.terminate) << c.edition << " " << c.argument;
    EXPECT_EQ(helpShown_, c.help) << c.edition << " " << c.argument;
    EXPECT_EQ(options_.keepTrayClosed, c.keepTrayClosed) << c.edition << " " << c.argument;
  }
}

TEST_F(CommandLine, ArgumentsAfterAnEndingOneAreStillRead) {
  // "/unknown" is refused, yet the "/S" after it still sets silent.
  const auto result = read({"/unknown", "/S"});
  EXPECT_TRUE(result.terminate);
  EXPECT_TRUE(options_.silent);
}

TEST_F(CommandLine, FirmwareFileSizes) {
  struct Case {
    std::size_t size;
    bool textTail;
    std::int64_t loaded;  // 0: refused
  } cases[] = {
      {1048576, false, 1048576}, {1048600, false, 1048576}, {1000000, false, 0},
      {131072, false, 131072},   {327680, false, 327680},   {1000, true, 1000},
      {4 * 1024 * 1024 + 65, true, 0},  // a text tail does not stretch the image area
  };
  // 1048600 bytes load as 1048576 (1024 KiB); 1000000 floor to 976 KiB and are refused; the tailed
  // 1000-byte file loads whole; 4 MiB + 65 tailed bytes is one byte past the 4194368-byte image
  // area named in RefusalsSayWhy.
  for (const auto& c : cases) {
    // Calling SetUp again restores bytes_ from the template and decodes the options again; the
    // folder already exists, and fw.bin is rewritten.
    SetUp();
    std::vector<std::uint8_t> image(c.size, 0xA5);
    if (c.textTail) std::fill(image.end() - 16, image.end(), 'x');
    const auto result = read({file("fw.bin", image)});
    EXPECT_EQ(result.terminate, c.loaded == 0) << c.size;
    EXPECT_EQ(package().imageSize(1), c.loaded ? c.loaded : 0) << c.size;
    EXPECT_EQ(options_.imageFromFile, c.loaded != 0) << c.size;
    if (c.loaded) {
      EXPECT_EQ(options_.imageCount(), 1);
      EXPECT_EQ(package().image(1).size(), static_cast<std::size_t>(c.loaded));
      EXPECT_EQ(package().image(1)[0], 0xA5);
    }
  }
}

// The file's bytes go to the start of the image area; slot 1 describes them
// there, whatever start the package gave it, and a job flashes exactly them.
TEST_F(CommandLine, SlotOneDescribesTheLoadedBytes) {
  package().setImageStart(1, 0x20000);
  std::vector<std::uint8_t> image(131072);
  // i*7 + i/251 does not repeat every 256 bytes, so bytes taken from a shifted offset would not
  // compare equal.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  ASSERT_FALSE(read({file("fw.bin", image)}).terminate);
  // The 0x20000 start set before reading has been replaced by 0.
  EXPECT_EQ(package().imageStart(1), 0);
  EXPECT_EQ(package().imageSize(1), 131072);
  FirmwareImages images(package());
  const auto job = images.prepareJobImage(0, 1);
  ASSERT_TRUE(job.has_value());
  // The prepared job image must hold exactly the file's bytes, no more and no fewer.
  EXPECT_TRUE(std::equal(job->image.begin(), job->image.end(), image.begin(), image.end()));
}

// Every refused argument says why, in order; the help box of edition 10
// ends the program with nothing to explain.
TEST_F(CommandLine, RefusalsSayWhy) {
  // This path is never written, so it fails the file test and is refused as an unknown argument,
  // not as an unreadable file.
  const std::string absent = (folder_ / "absent.bin").string();
  const std::string wrongSize = file("odd.bin", std::vector<std::uint8_t>(1000000, 0xA5));
  // One byte more than the image area with a printable tail, so the message is the TooLarge one.
  std::vector<std::uint8_t> tailed(layout::kImageAreaSize + 1, 0xA5);
  std::fill(tailed.end() - 16, tailed.end(), 'x');
  const std::string tooLarge = file("large.bin", tailed);
  const auto unknown = [](const std::string& a) {
    return "unknown argument \"" + a + "\" (not a switch, and no file of that name)";
  };
  struct Case {
    int edition;
    std::vector<std::string> arguments;
    std::vector<std::string> refusals;
  } cases[] = {
      {0, {"/X"}, {unknown("/X")}},
      {0, {absent}, {unknown(absent)}},
      {0, {"/?"}, {unknown("/?")}},
      {10, {"/?"}, {}},
      {0, {wrongSize}, {"firmware file \"" + wrongSize + "\": 1000000 bytes is not a firmware size"}},
      {0, {tooLarge},
       {"firmware file \"" + tooLarge + "\": 4194369 bytes do not fit the image area of 4194368 bytes"}},
      {0, {"/X", "/S", wrongSize}, {unknown("/X"), "firmware file \"" + wrongSize + "\": 1000000 bytes is not a firmware size"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    // Only terminate and refusals are checked, so options left over from earlier cases do not
    // matter.
    usePackage(c.edition, "001001001100110110100000000211");
    const auto result = read(c.arguments);
    EXPECT_TRUE(result.terminate);
    EXPECT_EQ(result.refusals, c.refusals);
  }
}

TEST_F(CommandLine, MissingFileEndsTheProgram) {
  EXPECT_TRUE(read({(folder_ / "absent.bin").string()}).terminate);
}

TEST_F(CommandLine, LoadedFileMakesEveryRowAPlaceholder) {
  std::vector<std::uint8_t> image(1048576, 0);
  // The template at 0x4000 in a zeroed 1 MiB image is where the scan finds "KQ30".
  putTemplate(image, 0x4000, "VEXO", "DVD+-RW QX-3N4TR", "KQ30");
  ASSERT_FALSE(read({file("fw.bin", image)}).terminate);
  EXPECT_EQ(package().newRevision(1).substr(0, 4), "KQ30");
  for (int s = 1; s <= 4; ++s) {
    for (int r = 1; r <= 8; ++r) {
      const auto& row = package().row(s, r);
      EXPECT_TRUE(row.isPlaceholder()) << s << "/" << r;
      EXPECT_EQ(MatchRow::text(row.vendor), "#");
    }
  }
  // The first row's low revision is the placeholder text that makePlaceholder gives slot 0, row 0.
  EXPECT_EQ(MatchRow::text(package().row(1, 1).revisionLow), "#FLSH00");
}

TEST(RevisionScan, FindsTheRevisionOfTheFirstUsableTemplate) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> build;
    const char* expected;
  } cases[] = {
      {"one template", [](auto& i) { putTemplate(i, 100, "VEXO", "DVD+-RW QX-3N4TR", "KQ27"); }, "KQ27"},
      {"revision beginning with 0 is skipped",
       [](auto& i) {
         // "0K12" begins with '0', so it is passed over; its revision is written first and then
         // replaced by KQ28 from offset 900.
         putTemplate(i, 100, "VEXO", "DVD+-RW QX-3N4TR", "0K12");
         putTemplate(i, 900, "VEXO", "DVD+-RW QX-3N4TR", "KQ28");
       },
       "KQ28"},
      {"boot block and numeric revisions are skipped",
       [](auto& i) {
         // Empty vendor with product "BOOT" gives the identification "BOOT", and "1234" has digits
         // after its first byte; both are passed over.
         putTemplate(i, 100, "", "BOOT", "B100");
         putTemplate(i, 400, "VEXO", "X", "1234");
         putTemplate(i, 900, "VEXO", "DVD+-RW QX-3N4TR", "KQ29");
       },
       "KQ29"},
      {"template without its device type",
       [](auto& i) { putTemplate(i, 100, "VEXO", "DVD+-RW QX-3N4TR", "KQ31", false); }, "KQ31"},
      {"last rejected candidate stays", [](auto& i) { putTemplate(i, 100, "VEXO", "X", "0ABC"); }, "0ABC"},
      {"template cut off by the end of the image",
       [](auto& i) { putTemplate(i, i.size() - 36, "VEXO", "DVD+-RW QX-3N4TR", "KQ32"); }, "KQ27"},
  };
  for (const auto& c : cases) {
    auto own = ownPackage();
    std::vector<std::uint8_t> bytes(own.bytes().begin(), own.bytes().end());
    auto package = *PackageDescriptor::over(bytes);
    package.setNewRevision(1, "KQ27");
    std::vector<std::uint8_t> image(2048, 0);
    c.build(image);
    // The template sits at 2012, so n = 2017; after cutting two bytes, n + 31 = 2048 exceeds the
    // size 2046, so the template is passed over and KQ27 stays.
    if (std::string(c.name) == "template cut off by the end of the image") image.resize(image.size() - 2);
    scanRevision(image, package);
    EXPECT_EQ(package.newRevision(1).substr(0, 4), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zeffra
