/*
 * Tests the simulated backend through the free accessors facts(), session(), registry() and
 * files(), with ScopedBackend keeping the backend installed for each test's scope. One test checks
 * the counted power-query failure and its round trip through the machine's JSON. The other checks
 * that each seam answers from a machine described inline.
 */
#include "sim/backend/sim_backend.h"
#include "sim/field_reader.h"

#include <gtest/gtest.h>

namespace zeffra::sim {
using namespace platform;
namespace {

// A power-status query that works for a while and then fails: the first
// `failAfter` answers come, every later query fails; the field is kept when
// the machine is written back.
TEST(SimBackend, PowerQueryFailsAfterItsCount) {
  // With after 0 every call fails; with after 2, calls 0 and 1 answer while calls 2 and 3 fail.
  for (const std::uint32_t after : {0u, 2u}) {
    auto m = sim::Machine::fromJson({{"power", {{"acLineStatus", 0}, {"batteryFlag", 2}, {"failAfter", after}}}});
    SimBackend backend(*m);
    ScopedBackend installed(backend);
    for (std::uint32_t call = 0; call < 4; ++call) {
      EXPECT_EQ(facts().powerStatus().has_value(), call < after) << "failAfter " << after << ", call " << call;
    }
    EXPECT_EQ(m->toJson()["power"]["failAfter"], after);
  }
  // A negative count is refused when the machine is loaded.
  EXPECT_THROW(sim::Machine::fromJson({{"power", {{"failAfter", -1}}}}), sim::MachineFileError);
}

TEST(SimBackend, SeamsAnswerFromTheMachine) {
  auto m = sim::Machine::fromJson(nlohmann::json::parse(R"({
    "windows": {"extendedVersionCall": false, "wow64": true, "processorArchitecture": "x64", "wow64Call": true},
    "power": {"acLineStatus": 0, "batteryFlag": 2},
    "session": {"acceptsExit": false}, "user": {"shutdownPrivilege": false}})"));
  SimBackend backend(*m);
  ScopedBackend installed(backend);

  // extendedVersionCall is false, so only the extended query comes back empty.
  EXPECT_FALSE(facts().version(true));
  ASSERT_TRUE(facts().version(false));
  EXPECT_EQ(facts().version(false)->platformId, 2u);
  EXPECT_EQ(facts().nativeProcessorArchitecture(), kProcessorArchitectureAmd64);
  // wow64 is true, so the plain query reports Intel while the native query reports AMD64 from
  // "x64".
  EXPECT_EQ(facts().processorArchitecture(), kProcessorArchitectureIntel);
  EXPECT_EQ(facts().isWow64Process(), true);
  EXPECT_EQ(facts().powerStatus()->batteryFlag, 2);

  EXPECT_FALSE(session().enableShutdownPrivilege());
  EXPECT_FALSE(session().exitWindows(kEwxReboot | kEwxForce));
  // The reboot and force flags are recorded together as 6, with false for the refusal.
  EXPECT_EQ(m->sessionRequests(), (std::vector<sim::SessionRequest>{{6, false}}));

  // A write into a missing key fails until createKey makes it, and keyExists then matches the path
  // regardless of case.
  EXPECT_FALSE(registry().writeValue(RegistryRoot::LocalMachine, "SOFTWARE\\Missing", "x", RegistryValue::string("y")));
  EXPECT_TRUE(registry().createKey(RegistryRoot::LocalMachine, "SOFTWARE\\Missing"));
  EXPECT_TRUE(registry().writeValue(RegistryRoot::LocalMachine, "SOFTWARE\\Missing", "x", RegistryValue::string("y")));
  EXPECT_TRUE(registry().keyExists(RegistryRoot::LocalMachine, "software\\missing"));

  EXPECT_TRUE(files().writeFile(files().systemDirectory() + "\\a.bin", std::vector<std::uint8_t>{7}));
  // The lookup ignores case, and the default system directory of this machine is
  // C:\Windows\System32.
  EXPECT_EQ(files().readFile("C:\\Windows\\System32\\A.BIN"), (std::vector<std::uint8_t>{7}));
}

}  // namespace
}  // namespace zeffra::sim
