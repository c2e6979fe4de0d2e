/*
 * Tests loading a machine from a folder holding machine.json and a drive_c tree, and writing it
 * back. A bad file must throw MachineFileError naming the field at fault and leave the folder
 * untouched. A saved machine must load again with the same registry, files, groups and session
 * requests. Drive C must refuse paths off C:, paths climbing out, writes in read-only folders and
 * writes past the free space. A clock override string passed to fromJson runs the machine on
 * another clock while toJson keeps the file's clock.
 */
#include "sim/machine.h"

#include "sim/field_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zeffra::sim {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets its own empty folder under the system temp directory, named from the run's random
// seed and the test name, and the folder is removed again on destruction.
class TempFolder {
 public:
  TempFolder() {
    path_ = fs::temp_directory_path() / ("zeffra-machine-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run with the same seed and test name before the folder is
    // created afresh.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // The temporary ofstream is closed at the end of the statement, so the whole text is on disk
  // before Machine::load opens it.
  void write(const std::string& text) const { std::ofstream(path_ / "machine.json") << text; }
  std::string read() const {
    std::ifstream in(path_ / "machine.json");
    // The braced argument is the end-of-stream iterator, so the whole file is read, and an absent
    // file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path path_;
};

// One rejected machine file and a piece of text that the error message must contain.
struct BadFile {
  const char* text;
  const char* expected;  // part of the message: the field at fault
};

class MachineFileErrors : public ::testing::TestWithParam<BadFile> {};

TEST_P(MachineFileErrors, NameTheFieldAndLeaveTheFolderAlone) {
  TempFolder folder;
  folder.write(GetParam().text);
  try {
    // Any load that returns instead of throwing fails the case with the offending text.
    Machine::load(folder.path());
    FAIL() << "accepted: " << GetParam().text;
  } catch (const MachineFileError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().expected), std::string::npos) << e.what();
  }
  // A refused file stays byte for byte as written, and loading it must not create drive_c beside
  // it.
  EXPECT_EQ(folder.read(), GetParam().text);
  EXPECT_FALSE(fs::exists(folder.path() / "drive_c"));
}

// Expected paths join object keys with dots and array items with [i]. The second item of
// user.groups is reported as "user.groups[1]", and a registry key keeps its backslash inside the
// path. The last three cases check an unknown top-level field, a root that is not an object, and
// broken JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, MachineFileErrors,
    ::testing::Values(BadFile{R"({"windows": {"platfromId": 2}})", "\"windows.platfromId\""},
                      BadFile{R"({"windows": {"majorVersion": "six"}})", "\"windows.majorVersion\""},
                      BadFile{R"({"windows": {"majorVersion": -1}})", "\"windows.majorVersion\""},
                      BadFile{R"({"windows": {"processorArchitecture": "arm"}})", "\"windows.processorArchitecture\""},
                      BadFile{R"({"clock": {"mode": "fast"}})", "\"clock.mode\""},
                      BadFile{R"({"clock": {"scale": 0}})", "\"clock.scale\""},
                      BadFile{R"({"user": {"groups": ["S-1-5-32-544", "admins"]}})", "\"user.groups[1]\""},
                      BadFile{R"({"user": {"groups": [{"sid": "S-1-5-32-544", "deny": true}]}})",
                              "\"user.groups[0].deny\""},
                      BadFile{R"({"power": {"acLineStatus": 256}})", "\"power.acLineStatus\""},
                      BadFile{R"({"registry": {"HKLM\\X": {"V": {"type": "REG_SZ", "value": 3}}}})",
                              "\"registry.HKLM\\X.V.value\""},
                      BadFile{R"({"registry": {"HKLM\\X": {"V": {"type": "REG_TEXT", "value": "a"}}}})",
                              "\"registry.HKLM\\X.V.type\""},
                      BadFile{R"({"registry": {"HKXX\\X": {}}})", "\"registry.HKXX\\X\""},
                      BadFile{R"({"directories": {"system": "/usr/lib"}})", "\"directories.system\""},
                      BadFile{R"({"windows": {"userLocale": "en_US.UTF-8"}})", "\"windows.userLocale\""},
                      BadFile{R"({"windows": {"userLocale": ""}})", "\"windows.userLocale\""},
                      BadFile{R"({"disk": {"freeBytes": -1}})", "\"disk.freeBytes\""},
                      BadFile{R"({"disk": {"readOnly": ["/usr/lib"]}})", "\"disk.readOnly[0]\""},
                      BadFile{R"({"disk": {"readOnly": "C:\\Windows"}})", "\"disk.readOnly\""},
                      BadFile{R"({"drivers": []})", "unknown field \"drivers\""},
                      BadFile{R"({"name": 5})", "\"name\""},
                      BadFile{R"([1, 2])", "must be an object"},
                      BadFile{R"({"name": "x",})", "not valid JSON"}));

TEST(Machine, StateWrittenBackIsReadAgain) {
  TempFolder folder;
  // The file sets majorVersion 5 and the x64 architecture name; the denyOnly group flag must load
  // as kSeGroupUseForDenyOnly.
  folder.write(R"({"name": "bench", "windows": {"majorVersion": 5, "minorVersion": 1, "processorArchitecture": "x64",
                                               "userLocale": "sv-SE"},
                  "user": {"groups": [{"sid": "S-1-5-32-544", "denyOnly": true}]}})");
  {
    auto m = Machine::load(folder.path());
    EXPECT_EQ(m->windows.version.majorVersion, 5u);
    // The key is created with the short HKLM root and written through HKEY_LOCAL_MACHINE, so both
    // spellings must reach the same key.
    m->registry.createKey("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce");
    ASSERT_TRUE(m->registry.write("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                                  "OrvaneFWUpdate", platform::RegistryValue::string("C:\\x.exe /ORVANECHECK 0 KQ27")));
    // A list whose stored bytes do not read back from a friendly form keeps its bytes.
    ASSERT_TRUE(m->registry.write("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager", "Odd",
                                  {platform::RegistryType::MultiSz, {'a', 0, 0, 0}}));
    // The file goes below drive_c in the folder; after the block, its first byte is read straight
    // from disk.
    ASSERT_TRUE(m->files.write("C:\\Windows\\System32\\Brimsel.exe", {1, 2, 3}));
    m->recordSessionRequest({5, true});
    // The machine is saved before the block ends and destroys it, so the second load sees the
    // written state.
    m->save();
  }
  EXPECT_EQ(std::ifstream(folder.path() / "drive_c" / "Windows" / "System32" / "Brimsel.exe").get(), 1);
  auto again = Machine::load(folder.path());
  EXPECT_EQ(again->name, "bench");
  EXPECT_EQ(again->windows.version.majorVersion, 5u);
  EXPECT_EQ(again->windows.processorArchitecture, platform::kProcessorArchitectureAmd64);
  EXPECT_EQ(again->windows.userLocale, "sv-SE");
  ASSERT_EQ(again->user.groups.size(), 1u);
  EXPECT_EQ(again->user.groups[0].attributes, platform::kSeGroupUseForDenyOnly);
  // Key and value names given in lower case still find the values, so lookups ignore case.
  EXPECT_EQ(again->registry.read("hklm\\software\\microsoft\\windows\\currentversion\\runonce", "orvanefwupdate"),
            platform::RegistryValue::string("C:\\x.exe /ORVANECHECK 0 KQ27"));
  EXPECT_EQ(again->registry.read("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager", "Odd")->data,
            (std::vector<std::uint8_t>{'a', 0, 0, 0}));
  // Forward slashes and lower case reach the same file that was written as
  // C:\Windows\System32\Brimsel.exe.
  EXPECT_EQ(again->files.read("c:/windows/system32/brimsel.exe"), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(again->sessionRequests(), (std::vector<SessionRequest>{{5, true}}));
  // The saved file reads back into the same file.
  EXPECT_EQ(again->toJson(), Machine::load(folder.path())->toJson());
}

// A machine built with no folder still has a drive C to write to.
TEST(Machine, PathsOutsideDriveCOrClimbingOutAreRefused) {
  Machine m;
  EXPECT_FALSE(m.files.write("D:\\x.bin", {1}));
  // From C:\Windows, two .. steps climb above the drive root, so this path is refused.
  EXPECT_FALSE(m.files.write("C:\\Windows\\..\\..\\escape.bin", {1}));
  EXPECT_TRUE(m.files.write("C:\\Windows\\Temp\\FW.bin", {1}));
  // Existence checks ignore case in folder and file names.
  EXPECT_TRUE(m.files.exists("C:\\WINDOWS\\TEMP\\fw.BIN"));
  EXPECT_TRUE(m.files.remove("C:\\Windows\\Temp\\FW.bin"));
  EXPECT_FALSE(m.files.exists("C:\\Windows\\Temp\\FW.bin"));
}

// Drive C: can refuse writes as Windows does: a folder the user may not
// write to, and a disk that runs full part way through a file.
TEST(Machine, DiskLimitsRefuseWrites) {
  using Bytes = std::vector<std::uint8_t>;
  TempFolder folder;
  // The disk starts with 10 free bytes, and System32 with its trailing backslash is read-only.
  folder.write(R"({"disk": {"freeBytes": 10, "readOnly": ["C:\\Windows\\System32\\"]}})");
  fs::create_directories(folder.path() / "drive_c" / "Windows" / "System32");
  // A file already on disk lets the test check that a read-only folder can still be read but not
  // replaced or emptied.
  std::ofstream(folder.path() / "drive_c" / "Windows" / "System32" / "old.exe") << "old";
  {
    auto m = Machine::load(folder.path());
    // Nothing is created, replaced or deleted in the read-only folder or below it.
    EXPECT_FALSE(m->files.write("C:\\Windows\\System32\\a.exe", {1}));
    // Paths below the read-only folder are refused too, even when written in lower case with
    // forward slashes.
    EXPECT_FALSE(m->files.write("c:/windows/system32/drivers/a.sys", {1}));
    EXPECT_FALSE(m->files.write("C:\\Windows\\System32\\OLD.exe", {1}));
    EXPECT_FALSE(m->files.remove("C:\\Windows\\System32\\old.exe"));
    EXPECT_FALSE(m->files.exists("C:\\Windows\\System32\\a.exe"));
    EXPECT_EQ(m->files.read("C:\\Windows\\System32\\old.exe"), (Bytes{'o', 'l', 'd'}));
    // Refused writes use no space.
    EXPECT_EQ(m->files.freeBytes(), 10u);
    // A folder whose name only begins the same is writable.
    EXPECT_TRUE(m->files.write("C:\\Windows\\System32x\\a.bin", {1, 2, 3, 4}));
    // Four bytes out of 10 leave 6.
    EXPECT_EQ(m->files.freeBytes(), 6u);
    // A full disk: the file holds what fitted, and the write fails.
    EXPECT_FALSE(m->files.write("C:\\Windows\\Temp\\big.bin", Bytes(9, 7)));
    EXPECT_EQ(m->files.read("C:\\Windows\\Temp\\big.bin"), Bytes(6, 7));
    EXPECT_EQ(m->files.freeBytes(), 0u);
    // Replacing a file frees its old space first; deleting frees it all.
    EXPECT_TRUE(m->files.write("C:\\Windows\\Temp\\big.bin", Bytes(5, 8)));
    // The old 6 bytes are freed first, giving 6 free; writing 5 leaves 1.
    EXPECT_EQ(m->files.freeBytes(), 1u);
    EXPECT_TRUE(m->files.remove("C:\\Windows\\System32x\\a.bin"));
    // Removing a.bin returns its 4 bytes: 1 + 4 = 5.
    EXPECT_EQ(m->files.freeBytes(), 5u);
    m->save();
  }
  auto again = Machine::load(folder.path());
  // The free space left, not the starting 10, is what save writes back.
  EXPECT_EQ(again->files.freeBytes(), 5u);
  EXPECT_EQ(again->files.readOnlyFolders(), std::vector<std::string>{"C:\\Windows\\System32\\"});
  EXPECT_EQ(again->files.read("C:\\Windows\\Temp\\big.bin"), Bytes(5, 8));
  // Without limits the disk takes anything.
  auto plain = Machine::fromJson(json::object());
  // With no disk section, freeBytes() gives a value that tests false, and writes are not limited.
  EXPECT_FALSE(plain->files.freeBytes());
  EXPECT_TRUE(plain->files.write("C:\\Windows\\System32\\a.exe", Bytes(100000, 1)));
}

TEST(Machine, RealClockIsChosenByTheFile) {
  // Real mode in the file means the machine exposes no virtual clock; the empty file below gets
  // one.
  auto m = Machine::fromJson(json::parse(R"({"clock": {"mode": "real", "scale": 50}})"));
  EXPECT_EQ(m->virtualClock(), nullptr);
  EXPECT_NE(Machine::fromJson(json::object())->virtualClock(), nullptr);
}

// One case: the file's clock section, the override string, and the kind and scale the machine must
// then run on.
struct ClockOverride {
  const char* file;  // the machine file's clock
  const char* value;  // ZEFFRA_CLOCK
  bool real;
  double scale;
};

class ClockOverrides : public ::testing::TestWithParam<ClockOverride> {};

// The override runs the machine on another clock for this run; what is
// written back keeps the file's clock.
TEST_P(ClockOverrides, RunTheMachineOnAnotherClockAndKeepTheFiles) {
  const auto& c = GetParam();
  const auto file = json::parse(c.file);
  // The third argument is the override; the braced second argument is left at its default.
  auto m = Machine::fromJson(file, {}, c.value);
  EXPECT_EQ(m->virtualClock() == nullptr, c.real) << c.value;
  EXPECT_EQ(m->runningClock().real, c.real);
  EXPECT_DOUBLE_EQ(m->runningClock().scale, c.scale);
  EXPECT_FALSE(m->runningClock().highResolutionCounter);  // the file's counter stays
  // Whatever the override, the clock section written back equals what the file alone produces.
  EXPECT_EQ(m->toJson()["clock"], Machine::fromJson(file)->toJson()["clock"]);
}

// Worked cases: "real:4" runs a real clock at scale 4. A bare "real" over a file scale of 20 runs
// at 1.0, so the file's scale is not carried over. "virtual" keeps the file's scale of 20.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClockOverrides,
    ::testing::Values(
        ClockOverride{R"({"clock": {"highResolutionCounter": false}})", "real:4", true, 4.0},
        ClockOverride{R"({"clock": {"highResolutionCounter": false}})", "real:0.5", true, 0.5},
        ClockOverride{R"({"clock": {"highResolutionCounter": false, "mode": "real", "scale": 20}})", "real", true,
                      1.0},
        ClockOverride{R"({"clock": {"highResolutionCounter": false, "mode": "real", "scale": 20}})", "virtual",
                      false, 20.0}));

TEST(Machine, ABadClockOverrideIsAMachineError) {
  // The refused strings show that the override is case sensitive and takes no surrounding space.
  // Scales 0, 2000, -1, exponents and non-numbers are refused while 0.5 and 4 load, and "virtual"
  // takes no scale.
  for (const char* bad : {"fast", "Real", "real:", "real:0", "real:2000", "real:-1", "real:4x", "real:1e2", "real:.",
                          "real:nan", "virtual:2", " real"}) {
    // The inner handler checks that the message names ZEFFRA_CLOCK, then rethrows so EXPECT_THROW
    // still sees MachineFileError.
    EXPECT_THROW(
        {
          try {
            Machine::fromJson(json::object(), {}, bad);
          } catch (const MachineFileError& e) {
            EXPECT_NE(std::string(e.what()).find("ZEFFRA_CLOCK"), std::string::npos) << e.what();
            throw;
          }
        },
        MachineFileError)
        << bad;
  }
}

}  // namespace
}  // namespace zeffra::sim
