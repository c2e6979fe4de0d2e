#include "backends/linux/linux_backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zeffra::backends {
using namespace platform;
namespace {

namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text << "\n";
}

TEST(LinuxPowerSupplies, MapToThePowerStatusFlags) {
  const fs::path root = fs::temp_directory_path() / "zeffra-power-supply";
  struct Case {
    const char* name;
    const char* online;     // nullptr: no mains supply
    const char* capacity;   // nullptr: no battery
    const char* status;
    int ac, flag;
  } cases[] = {
      {"desktop", "1", nullptr, "", 1, 128},
      {"laptop high, charging", "1", "80", "Charging", 1, 1 | 8},
      {"laptop low on battery", "0", "20", "Discharging", 0, 2},
      {"laptop critical", "0", "3", "Discharging", 0, 2 | 4},
      {"laptop middle", "0", "50", "Discharging", 0, 0},
      {"nothing known", nullptr, nullptr, "", 255, 128},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    if (c.online) {
      put(root / "AC" / "type", "Mains");
      put(root / "AC" / "online", c.online);
    }
    if (c.capacity) {
      put(root / "BAT0" / "type", "Battery");
      put(root / "BAT0" / "capacity", c.capacity);
      put(root / "BAT0" / "status", c.status);
    }
    const auto s = readPowerSupplies(root.string());
    EXPECT_EQ(s.acLineStatus, c.ac) << c.name;
    EXPECT_EQ(s.batteryFlag, c.flag) << c.name;
  }
  fs::remove_all(root);
}

TEST(LinuxBackend, HasNoRegistryAndKeepsFilesInItsOwnTemporaryFolder) {
  LinuxBackend backend;
  EXPECT_FALSE(backend.registry().createKey(RegistryRoot::LocalMachine, "SOFTWARE\\X"));
  EXPECT_FALSE(backend.facts().version(true));
  EXPECT_EQ(backend.facts().version(false)->platformId, 2u);
  const auto temp = backend.files().tempDirectory();
  EXPECT_EQ(temp.back(), '/');
  EXPECT_EQ(backend.files().systemDirectory().rfind(temp, 0), 0u);
  fs::remove_all(temp);
}

}  // namespace
}  // namespace zeffra::backends
