/*
 * Exercises the Linux backend against fake sysfs trees and the live machine. Power-supply folders
 * built under the temporary directory are read back as Windows power-status fields, and locale
 * variables are turned into Windows locale names. A real LinuxBackend is checked for its missing
 * registry, its version facts and its file writes. Each test that creates folders removes them
 * again at its end.
 */
#include "backends/linux/linux_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zeffra::backends {
using namespace platform;
namespace {

namespace fs = std::filesystem;

// Writes the text plus a newline, as sysfs attribute files end, creating any missing parent
// folders first.
void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text << "\n";
}

// One battery-flag value per state, as the power-status query reports it:
// the start-up check refuses on battery when the flag is exactly 2 or 4, so
// a critical battery must read 4, not low and critical together.
TEST(LinuxPowerSupplies, MapToThePowerStatusFlags) {
  // The process ID in the folder name keeps concurrent test runs from sharing one tree; each case
  // below wipes and rebuilds it.
  const fs::path root = fs::temp_directory_path() / ("zeffra-power-supply." + std::to_string(::getpid()));
  struct Case {
    const char* name;
    const char* online;                  // nullptr: no mains supply
    std::vector<std::string> batteries;  // "capacity status"; "- status": no capacity file
    // Expected acLineStatus, batteryFlag and batteryLifePercent. In these cases 255 marks a value
    // the supplies do not reveal, and the two-battery case expects 31, which is (2 + 60) / 2.
    int ac, flag, percent;
  } cases[] = {
      {"desktop", "1", {}, 1, 128, 255},
      {"laptop high, charging", "1", {"80 Charging"}, 1, 1 | 8, 80},
      {"just above two thirds", "0", {"67 Discharging"}, 0, 1, 67},
      {"two thirds", "0", {"66 Discharging"}, 0, 0, 66},
      {"laptop middle", "0", {"50 Discharging"}, 0, 0, 50},
      {"one third", "0", {"33 Discharging"}, 0, 0, 33},
      {"just below one third", "0", {"32 Discharging"}, 0, 2, 32},
      {"laptop low on battery", "0", {"20 Discharging"}, 0, 2, 20},
      {"five percent", "0", {"5 Discharging"}, 0, 2, 5},
      {"laptop critical", "0", {"4 Discharging"}, 0, 4, 4},
      {"empty", "0", {"0 Discharging"}, 0, 4, 0},
      {"critical, charging", "1", {"3 Charging"}, 1, 4 | 8, 3},
      {"full on mains", "1", {"100 Full"}, 1, 1, 100},
      {"capacity unknown", "0", {"- Discharging"}, 0, 255, 255},
      {"two batteries count together", "0", {"2 Discharging", "60 Discharging"}, 0, 2, 31},
      {"nothing known", nullptr, {}, 255, 128, 255},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    // With online null no AC folder is written at all, so there is no mains supply, which differs
    // from a supply that reads 0.
    if (c.online) {
      put(root / "AC" / "type", "Mains");
      put(root / "AC" / "online", c.online);
    }
    for (std::size_t i = 0; i < c.batteries.size(); ++i) {
      const auto battery = root / ("BAT" + std::to_string(i));
      const auto& b = c.batteries[i];
      // Splits "80 Charging" at the space into the contents of the capacity and status files.
      const auto space = b.find(' ');
      put(battery / "type", "Battery");
      if (b.substr(0, space) != "-") put(battery / "capacity", b.substr(0, space));
      put(battery / "status", b.substr(space + 1));
    }
    const auto s = readPowerSupplies(root.string());
    EXPECT_EQ(s.acLineStatus, c.ac) << c.name;
    EXPECT_EQ(s.batteryFlag, c.flag) << c.name;
    EXPECT_EQ(s.batteryLifePercent, c.percent) << c.name;
  }
  fs::remove_all(root);
}

TEST(LinuxBackend, HasNoRegistryAndKeepsFilesInItsOwnTemporaryFolder) {
  LinuxBackend backend;
  // The registry answers as it does when absent on Windows: creating a key fails. The version
  // query gives no value for true but does for false.
  EXPECT_FALSE(backend.registry().createKey(RegistryRoot::LocalMachine, "SOFTWARE\\X"));
  EXPECT_FALSE(backend.facts().version(true));
  EXPECT_EQ(backend.facts().version(false)->platformId, 2u);
  const auto temp = backend.files().tempDirectory();
  EXPECT_EQ(temp.back(), '/');
  // rfind(temp, 0) == 0 means the system directory path begins with the temporary directory, so
  // both live in the backend's own folder.
  EXPECT_EQ(backend.files().systemDirectory().rfind(temp, 0), 0u);
  // Removes the per-backend folder so runs leave nothing behind.
  fs::remove_all(temp);
}

TEST(LinuxBackend, UserLocaleIsTheCollationSettingAsAWindowsLocaleName) {
  struct Case {
    const char* lcAll;
    const char* lcCollate;
    const char* lang;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", "de-DE"},
      {nullptr, "sv_SE.utf8", "de_DE.UTF-8", "sv-SE"},
      {"da_DK", "sv_SE.utf8", "de_DE.UTF-8", "da-DK"},
      {"", "", "fr_FR.ISO-8859-15@euro", "fr-FR"},
      {nullptr, nullptr, "sr_RS.UTF-8@latin", "sr-Latn-RS"},
      {nullptr, nullptr, "ja", "ja"},
      {nullptr, nullptr, "C.UTF-8", "en-US"},
      {"POSIX", nullptr, "de_DE.UTF-8", "en-US"},
      {nullptr, nullptr, nullptr, "en-US"},
      {nullptr, nullptr, "/usr/share/locale/x", "en-US"},
      {nullptr, nullptr, "de_DEU", "en-US"},
  };
  for (const auto& c : cases) {
    // The failure message shows each variable, with "-" for a null one.
    EXPECT_EQ(windowsLocaleName(c.lcAll, c.lcCollate, c.lang), c.expected)
        << (c.lcAll ? c.lcAll : "-") << " " << (c.lcCollate ? c.lcCollate : "-") << " " << (c.lang ? c.lang : "-");
  }
}

// A write counts only when every byte reached the file: the boot-time
// registration relies on it.
TEST(LinuxBackend, FileWritesReportAFullDiskAndAMissingFolder) {
  LinuxBackend backend;
  const std::vector<std::uint8_t> bytes(100, 0x5A);
  const auto folder = backend.files().systemDirectory();
  // A write into the existing system directory succeeds and reads back byte for byte.
  EXPECT_TRUE(backend.files().writeFile(folder + "/a.bin", bytes));
  EXPECT_EQ(backend.files().readFile(folder + "/a.bin"), bytes);
  // A subfolder that does not exist is not created on the way, so the write fails.
  EXPECT_FALSE(backend.files().writeFile(folder + "/missing/a.bin", bytes));
  // /dev/full accepts the open but fails every write for lack of space, so the write must report
  // failure; the check runs only where the device exists.
  if (fs::exists("/dev/full")) {
    EXPECT_FALSE(backend.files().writeFile("/dev/full", bytes));
  }
  fs::remove_all(backend.files().tempDirectory());
}

}  // namespace
}  // namespace zeffra::backends
