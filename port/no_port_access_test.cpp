// Both port-level engines on a system that can never give port access (the
// Windows build, which ships no kernel driver for it): nothing of their
// kits is written, registered or started, and each ends as with a driver
// that cannot be opened, saying why. The same machine with port access
// installs the kits, so the check is what keeps the machine clean.
#include "port/mtk_driver.h"
#include "port/nt_port.h"

#include "platform/platform.h"
#include "port/port_test_machine.h"
#include "sim/backend/sim_backend.h"

#include <gtest/gtest.h>

#include <memory>

namespace zeffra {
namespace {

using nlohmann::json;

constexpr const char* kNoAccess = "port access on this system needs a kernel driver";

// Port access as on Windows: never granted, and said so.
class NeverPorts final : public platform::PortIo {
 public:
  bool open(std::string& error) override {
    ++opens;
    error = kNoAccess;
    return false;
  }
  bool canEverOpen() const override { return false; }
  std::uint32_t read(std::uint16_t, platform::PortWidth) override {
    ++accesses;
    return 0xFFFFFFFF;
  }
  void write(std::uint16_t, std::uint32_t, platform::PortWidth) override { ++accesses; }
  int opens = 0;
  int accesses = 0;
};

// The simulated machine, with or without its port access.
class Machine final : public sim::SimBackend {
 public:
  Machine(sim::Machine& m, bool portAccess) : SimBackend(m), portAccess_(portAccess) {}
  platform::PortIo& ports() override { return portAccess_ ? SimBackend::ports() : never; }
  NeverPorts never;

 private:
  bool portAccess_;
};

json machineFile() {
  json positions = json::array({testing::onPosition("primary", "master", 0, "SST39SF512")});
  return {{"drives", json::array({testing::portDrive("D:", "PA01", 32 * 1024)})}, {"ide", {{"positions", positions}}}};
}

std::string inTemp(const std::string& name) {
  std::string dir = platform::files().tempDirectory();
  if (!dir.empty() && dir.back() != '\\') dir += '\\';
  return dir + name;
}

struct Case {
  const char* name;
  bool portAccess;
};
constexpr Case kCases[] = {{"with port access", true}, {"never port access", false}};

TEST(NoPortAccess, TheKernelDriverEngineInstallsNothing) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = sim::Machine::fromJson(machineFile());
    Machine backend(*m, c.portAccess);
    platform::ScopedBackend installed(backend);
    {
      MtkDriver driver;
      EXPECT_EQ(driver.InstallAndOpen(), c.portAccess) << driver.openFailure;
      EXPECT_EQ(platform::files().fileExists(inTemp("MTK.SYS")), c.portAccess);
      EXPECT_EQ(platform::files().fileExists("C:\\Windows\\System32\\DRIVERS\\MTK.SYS"), c.portAccess);
      EXPECT_EQ(platform::services().exists("MTK"), c.portAccess);
      if (!c.portAccess) {
        EXPECT_EQ(driver.openFailure, kNoAccess);
        EXPECT_EQ(driver.handle(), nullptr);
        EXPECT_EQ(driver.PresentCount(), 0);
        EXPECT_EQ(backend.never.accesses, 0);
      } else {
        EXPECT_EQ(driver.PresentCount(), 1);
      }
    }
  }
}

TEST(NoPortAccess, TheSerialEnginesKitPreparesNothing) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = sim::Machine::fromJson(machineFile());
    Machine backend(*m, c.portAccess);
    platform::ScopedBackend installed(backend);
    TNtPort kit;
    EXPECT_EQ(kit.Ready(), c.portAccess) << kit.Failure();
    auto& files = platform::files();
    const std::string system = files.systemDirectory();
    EXPECT_EQ(files.fileExists(system + "\\ntport.dll"), c.portAccess);
    EXPECT_EQ(files.fileExists(system + "\\drivers\\zntport.sys"), c.portAccess);
    EXPECT_EQ(platform::registry().keyExists(platform::RegistryRoot::LocalMachine, std::string(kNtPortServiceKey)),
              c.portAccess);
    EXPECT_EQ(platform::services().exists(std::string(kNtPortService)), c.portAccess);
    if (!c.portAccess) {
      EXPECT_EQ(kit.Failure(), kNoAccess);
      EXPECT_EQ(kit.Inport(0x1F7), 0);  // does nothing until ready
      EXPECT_EQ(backend.never.accesses, 0);
    }
  }
}

}  // namespace
}  // namespace zeffra
