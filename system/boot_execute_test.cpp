/*
 * Runs `OSInfo::RegisterBootExecute` and `registerRunOnce` against simulated machines built from
 * JSON. The fixture gives each slot a program of distinct length and value, so the file found in
 * System32 shows which slot was chosen. `use` rebuilds the machine and installs its backend, after
 * which a registration writes the program file and replaces the BootExecute list, or leaves both
 * untouched.
 */
#include "system/boot_execute.h"

#include <gtest/gtest.h>

#include "sim/backend/sim_backend.h"
#include "system/os_info.h"
#include "system/run_once.h"

namespace zeffra {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kProgramPath = "C:\\Windows\\System32\\Brimsel.exe";
const std::string kSessionManager = std::string("HKLM\\") + kSessionManagerKey;

// What the list holds: its strings, each with its 0, and the closing 0.
Bytes multiSz(const std::vector<std::string>& strings) {
  // For example, {"a", "b"} gives a 0 b 0 0.
  Bytes out;
  for (const auto& s : strings) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  out.push_back(0);
  return out;
}

// Windows releases by family, as machine-file "windows" objects.
constexpr const char* kXp = R"({"platformId": 2, "majorVersion": 5, "minorVersion": 1, "productType": 1})";
constexpr const char* kXp64 =
    R"({"platformId": 2, "majorVersion": 5, "minorVersion": 2, "productType": 1, "processorArchitecture": "x64",
        "wow64": true})";
constexpr const char* k2003 = R"({"platformId": 2, "majorVersion": 5, "minorVersion": 2, "productType": 3})";
constexpr const char* k2003x64 =
    R"({"platformId": 2, "majorVersion": 5, "minorVersion": 2, "productType": 3, "processorArchitecture": "x64",
        "wow64": true})";
constexpr const char* k2003R2 =
    R"({"platformId": 2, "majorVersion": 5, "minorVersion": 2, "productType": 3, "serverR2Metric": 1})";
constexpr const char* k2000 = R"({"platformId": 2, "majorVersion": 5, "minorVersion": 0, "productType": 1})";
constexpr const char* kVista = R"({"platformId": 2, "majorVersion": 6, "minorVersion": 0, "productType": 1})";
constexpr const char* kVista64 =
    R"({"platformId": 2, "majorVersion": 6, "minorVersion": 0, "productType": 1, "processorArchitecture": "x64",
        "wow64": true})";
constexpr const char* k2008 = R"({"platformId": 2, "majorVersion": 6, "minorVersion": 0, "productType": 3})";
constexpr const char* k2008R2x64 =
    R"({"platformId": 2, "majorVersion": 6, "minorVersion": 1, "productType": 3, "processorArchitecture": "x64",
        "wow64": true})";
// An empty object gives Windows 7 x86, as the first test's cases expect.
constexpr const char* kWin7 = R"({})";
constexpr const char* kWin7x64 = R"({"processorArchitecture": "x64", "wow64": true})";
constexpr const char* kNewer = R"({"platformId": 2, "majorVersion": 6, "minorVersion": 2, "productType": 1})";
// The version query fails here, and the registration then treats the release as having no program.
constexpr const char* kUnreadable = R"({"versionCall": false})";
constexpr const char* kMe = R"({"platformId": 1, "majorVersion": 4, "minorVersion": 90})";

// A machine of the given release with ten distinct programs at hand: slot k
// holds k + 1 bytes of value 0xA0 + k.
class BootExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t k = 0; k < kBootSlotCount; ++k) {
      // Slot 0 gets one byte A0h and slot 9 ten bytes A9h. Win7X86 is slot 8: nine bytes of A8h.
      programs[k] = Bytes(k + 1, static_cast<std::uint8_t>(0xA0 + k));
      // The span points into `programs`, which must stay in place for as long as `slots` is used.
      slots.slot[k] = programs[k];
    }
  }

  void use(const std::string& windows, const std::string& registry = "", const std::string& disk = "") {
    // Torn down in reverse order of dependence: the installed backend refers to the backend, which
    // refers to the machine.
    installed.reset();
    backend.reset();
    std::string json = R"({"windows": )" + windows;
    if (!registry.empty()) json += R"(, "registry": )" + registry;
    if (!disk.empty()) json += R"(, "disk": )" + disk;
    machine = sim::Machine::fromJson(nlohmann::json::parse(json + "}"));
    backend = std::make_unique<sim::SimBackend>(*machine);
    installed = std::make_unique<platform::ScopedBackend>(*backend);
  }

  std::optional<platform::RegistryValue> bootExecute() const {
    return machine->registry.read(kSessionManager, "BootExecute");
  }
  std::optional<Bytes> program() const { return machine->files.read(kProgramPath); }

  std::array<Bytes, kBootSlotCount> programs;
  BootSlots slots;
  std::unique_ptr<sim::Machine> machine;
  std::unique_ptr<sim::SimBackend> backend;
  std::unique_ptr<platform::ScopedBackend> installed;
};

TEST_F(BootExecuteTest, WritesTheProgramOfTheRunningRelease) {
  struct Case {
    const char* name;
    const char* windows;
    BootSlot slot;
  };
  const Case cases[] = {
      {"XP", kXp, BootSlot::XpX86},          {"XP x64", kXp64, BootSlot::XpX64},
      {"2003", k2003, BootSlot::Server2003X86},    {"2003 x64", k2003x64, BootSlot::Server2003X64},
      {"Vista", kVista, BootSlot::VistaX86}, {"Vista x64", kVista64, BootSlot::VistaX64},
      {"2008", k2008, BootSlot::Server2008X86},    {"2008 R2 x64", k2008R2x64, BootSlot::Server2008X64},
      {"7", kWin7, BootSlot::Win7X86},       {"7 x64", kWin7x64, BootSlot::Win7X64},
  };
  for (const auto& c : cases) {
    use(c.windows);
    // The entry uses the name without .exe, "Brimsel FW.bin".
    EXPECT_TRUE(OSInfo().RegisterBootExecute(&slots, "Brimsel.exe", "FW.bin")) << c.name;
    EXPECT_EQ(program(), programs[static_cast<std::size_t>(c.slot)]) << c.name;
    ASSERT_TRUE(bootExecute()) << c.name;
    EXPECT_EQ(bootExecute()->type, platform::RegistryType::MultiSz) << c.name;
    EXPECT_EQ(bootExecute()->data, multiSz({"autocheck autochk *", "Brimsel FW.bin"})) << c.name;
  }
}

TEST_F(BootExecuteTest, ReleasesWithoutAProgramRegisterNothing) {
  for (const char* windows : {k2000, k2003R2, kNewer, kUnreadable, kMe}) {
    use(windows);
    const auto before = bootExecute();
    // These releases report success but write nothing.
    EXPECT_TRUE(OSInfo().RegisterBootExecute(&slots, "Brimsel.exe", "FW.bin")) << windows;
    EXPECT_FALSE(program()) << windows;
    EXPECT_EQ(bootExecute(), before) << windows;
  }
}

TEST_F(BootExecuteTest, NothingToDoWithoutNameOrTable) {
  use(kWin7);
  const auto before = bootExecute();
  // Both an empty name and a null table count as success with nothing written.
  EXPECT_TRUE(OSInfo().RegisterBootExecute(&slots, "", "FW.bin"));
  EXPECT_TRUE(OSInfo().RegisterBootExecute(nullptr, "Brimsel.exe", "FW.bin"));
  EXPECT_FALSE(program());
  EXPECT_EQ(bootExecute(), before);
}

// The list is laid out byte for byte: both strings, then the closing empty
// string; the stored length is n + m + 23 and counts both final zeros.
TEST_F(BootExecuteTest, NameWithOrWithoutExtensionGivesTheSameFileAndEntry) {
  // Every one of these, Brimsel.exe.bak included, gives the bare name Brimsel, the file
  // Brimsel.exe and the same entry.
  for (const char* name : {"Brimsel.exe", "Brimsel.EXE", "Brimsel.ExE", "Brimsel", "Brimsel.exe.bak"}) {
    use(kWin7);
    EXPECT_TRUE(OSInfo().RegisterBootExecute(&slots, name, "FW.bin")) << name;
    EXPECT_TRUE(program()) << name;
    if (std::string(name) != "Brimsel") {
      EXPECT_FALSE(machine->files.exists("C:\\Windows\\System32\\" + std::string(name) + ".exe")) << name;
    }
    const Bytes expected = {'a', 'u', 't', 'o', 'c', 'h', 'e', 'c', 'k', ' ', 'a', 'u', 't', 'o', 'c', 'h', 'k', ' ',
                            '*', 0,   'B', 'r', 'i', 'm', 's', 'e', 'l', ' ', 'F', 'W', '.', 'b', 'i', 'n', 0,   0};
    ASSERT_TRUE(bootExecute()) << name;
    EXPECT_EQ(bootExecute()->data, expected) << name;
    // 23 is the autocheck entry's 19 characters, its 0, the space, the entry's 0 and the closing
    // 0.
    EXPECT_EQ(bootExecute()->data.size(), 7u + 6u + 23u) << name;
  }
}

TEST_F(BootExecuteTest, KeepsTheLetterCaseOfTheBareName) {
  use(kWin7);
  EXPECT_TRUE(OSInfo().RegisterBootExecute(&slots, "bRimSel.Exe", "fw.BIN"));
  EXPECT_EQ(bootExecute()->data, multiSz({"autocheck autochk *", "bRimSel fw.BIN"}));
}

TEST_F(BootExecuteTest, EarlierEntriesAreReplaced) {
  use(kWin7, R"({"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager": {
      "BootExecute": {"type": "REG_MULTI_SZ", "value": ["autocheck autochk /p \\??\\D:", "other.exe /x", "third"]}}})");
  EXPECT_TRUE(OSInfo().RegisterBootExecute(&slots, "Brimsel.exe", "FW.bin"));
  EXPECT_EQ(bootExecute()->data, multiSz({"autocheck autochk *", "Brimsel FW.bin"}));
}

TEST_F(BootExecuteTest, EmptySlotGivesAnEmptyProgramAndStillRegisters) {
  use(kWin7);
  // An empty span still writes a file, of zero bytes.
  slots[BootSlot::Win7X86] = {};
  EXPECT_TRUE(OSInfo().RegisterBootExecute(&slots, "Brimsel.exe", "FW.bin"));
  EXPECT_EQ(program(), Bytes{});
  EXPECT_EQ(bootExecute()->data, multiSz({"autocheck autochk *", "Brimsel FW.bin"}));
}

TEST_F(BootExecuteTest, MissingSessionManagerKeyFails) {
  // With no registry key at all, the call fails without creating the key and without writing the
  // program.
  use(kWin7, "{}");
  EXPECT_FALSE(OSInfo().RegisterBootExecute(&slots, "Brimsel.exe", "FW.bin"));
  EXPECT_FALSE(machine->registry.keyExists(kSessionManager));
  EXPECT_FALSE(program());  // no program without its registration
}

// Registering a program that is not on the disk would shut the machine
// down for a boot that flashes nothing: when the program file cannot be
// created or is cut short, the list stays as it was and no broken file is
// left behind.
TEST_F(BootExecuteTest, ProgramThatCannotBeWrittenIsNotRegistered) {
  struct Case {
    const char* name;
    const char* disk;
  };
  const Case cases[] = {
      {"system directory read-only", R"({"readOnly": ["C:\\Windows\\System32"]})"},
      {"disk full", R"({"freeBytes": 5})"},  // the Windows 7 program takes 9 bytes
      {"disk full to the last byte", R"({"freeBytes": 0})"},
  };
  for (const auto& c : cases) {
    use(kWin7, "", c.disk);
    const auto before = bootExecute();
    ASSERT_TRUE(before) << c.name;
    EXPECT_FALSE(OSInfo().RegisterBootExecute(&slots, "Brimsel.exe", "FW.bin")) << c.name;
    EXPECT_EQ(bootExecute(), before) << c.name;
    EXPECT_FALSE(program()) << c.name;
  }

  // The same disk takes a program that fits.
  use(kWin7, "", R"({"freeBytes": 9})");
  EXPECT_TRUE(OSInfo().RegisterBootExecute(&slots, "Brimsel.exe", "FW.bin"));
  EXPECT_EQ(program(), programs[static_cast<std::size_t>(BootSlot::Win7X86)]);
  EXPECT_EQ(bootExecute()->data, multiSz({"autocheck autochk *", "Brimsel FW.bin"}));
}

// The list is built in a 1024-byte buffer: name and argument together may
// take 1001 characters. Longer ones, a name that is only an extension, and
// texts with a NUL in them would give a broken list; nothing is written.
TEST_F(BootExecuteTest, TextsThatDoNotFitTheListAreRefused) {
  use(kWin7);
  const std::string name(500, 'N');
  EXPECT_TRUE(OSInfo().RegisterBootExecute(&slots, name + ".exe", std::string(501, 'a')));
  // 20 + 500 + 1 + 501 + 2 = 1024, so 1001 characters of name and argument fill the buffer
  // exactly.
  EXPECT_EQ(bootExecute()->data.size(), 1024u);
  EXPECT_EQ(bootExecute()->data, multiSz({"autocheck autochk *", name + " " + std::string(501, 'a')}));

  struct Case {
    const char* name;
    std::string program;
    std::string argument;
  };
  const Case refused[] = {
      {"one character too long", "Brimsel.exe", std::string(1001 - 7 + 1, 'a')},
      {"very long name", std::string(5000, 'N'), "FW.bin"},
      {"only an extension", ".EXE", "FW.bin"},
      {"NUL in the argument", "Brimsel.exe", std::string("FW\0.bin", 7)},
      {"NUL in the name", std::string("Brim\0sel.exe", 12), "FW.bin"},
  };
  for (const auto& c : refused) {
    use(kWin7);
    const auto before = bootExecute();
    EXPECT_FALSE(OSInfo().RegisterBootExecute(&slots, c.program, c.argument)) << c.name;
    EXPECT_EQ(bootExecute(), before) << c.name;
    EXPECT_FALSE(program()) << c.name;
    // A name that is only an extension would leave a bare .exe file, and none is created.
    EXPECT_FALSE(machine->files.read("C:\\Windows\\System32\\.exe")) << c.name;
  }
}

TEST(RunOnce, WritesTheVerificationCommand) {
  // The value is written whether or not the RunOnce key already exists.
  for (const char* registry : {R"({})", R"({"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce": {}})"}) {
    auto m = sim::Machine::fromJson(nlohmann::json::parse(std::string(R"({"registry": )") + registry + "}"));
    sim::SimBackend b(*m);
    platform::ScopedBackend s(b);
    registerRunOnce("C:\\Tools\\update.exe", 1, "KQ27");
    EXPECT_EQ(m->registry.read("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", "OrvaneFWUpdate"),
              platform::RegistryValue::string("C:\\Tools\\update.exe /ORVANECHECK 1 KQ27"))
        << registry;
  }
}

}  // namespace
}  // namespace zeffra
