/*
 * Checks OSInfo against simulated machines. Each case builds a machine from JSON, installs it as
 * the platform backend through MachineScope, constructs an OSInfo under it, and compares the
 * version code, NT flag, administrator and WOW64 answers, and the session requests the machine
 * records. OSInfo reads through whatever backend is installed, so every OSInfo here is made inside
 * a live MachineScope. Each case gets a fresh machine, so no registry or session state carries
 * over, except in ExitSystemAlwaysForces, where one machine serves both calls.
 */
#include "system/os_info.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "sim/backend/sim_backend.h"

namespace zeffra {
namespace {

// Formats a code as eight upper-case hex digits so that a failed expectation shows the packed
// fields, e.g. 0x07012001; the 16-byte buffer holds the ten characters and the terminator.
std::string hex(std::uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

// Installs a simulated machine made from a JSON text for one test.
class MachineScope {
 public:
  explicit MachineScope(const nlohmann::json& json)
      : machine(sim::Machine::fromJson(json)), backend_(*machine), installed_(backend_) {}
  // Parses the text and delegates; malformed JSON throws from the parser before any machine
  // exists.
  explicit MachineScope(const std::string& json) : MachineScope(nlohmann::json::parse(json)) {}

  // Declared before backend_ and installed_, so it is built first and destroyed last; tests read
  // the machine's recorded state through this pointer.
  std::unique_ptr<sim::Machine> machine;

 private:
  sim::SimBackend backend_;
  // Installs backend_ for the scope's lifetime; as the last member it is destroyed first, so the
  // backend is removed before backend_ and the machine end.
  platform::ScopedBackend installed_;
};

// A registry member: an empty Hotfix key named Q246009. Its presence puts 0x4 in bits 8..11 for NT
// 4.0 SP6 (0x05136000 becomes 0x05136400); used alone it replaces the default registry, so no
// ProductOptions key remains.
constexpr const char* kQ246009 = R"("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009": {})";

// A registry member holding ProductType, which OSInfo reads when the extended version call is
// refused; in the cases WinNT and winnt give product 0x13, LanmanNT 0x07, ServerNT 0x04, and any
// other text 0x00.
std::string productOptions(const std::string& type) {
  return R"("HKLM\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions": {"ProductType": {"type": "REG_SZ", "value": ")" +
         type + R"("}})";
}

TEST(OSInfo, VersionCodeAndFamilyOfEachRelease) {
  struct Case {
    const char* name;
    std::string windows;   // the "windows" object of the machine file
    std::string registry;  // members of "registry"; empty keeps the machine's default registry
    std::uint32_t code;
    bool nt;
  };
  // Spliced in before the closing brace of a windows object to refuse the extended version call,
  // forcing the ProductOptions path.
  const std::string fallback = R"(, "extendedVersionCall": false)";
  // Left without its closing brace so cases can append fields; the 64-bit Home case appends a
  // second suiteMask and expects it to take effect.
  const std::string win7 = R"({"platformId": 2, "majorVersion": 6, "minorVersion": 1, "servicePackMajor": 1,
                               "productType": 1, "suiteMask": 256)";
  // Expected codes follow the header's layout, e.g. XP Professional x64 SP2 is 0x07012001: family
  // 7, product 0x01, service pack 2, processor 1 (x64). The 9x cases carry no service-pack bits
  // even with servicePackMajor set, and releases newer than 6.1 keep product and service-pack bits
  // under family 0. A service-pack number of 17 keeps only its low four bits: 17 & 0xF = 1, giving
  // 0x07011000.
  const Case cases[] = {
      {"Win32s", R"({"platformId": 0, "majorVersion": 3, "minorVersion": 10})", "", 0x01000000, false},
      {"95", R"({"platformId": 1, "majorVersion": 4, "minorVersion": 0, "servicePack": " "})", "", 0x02000000, false},
      {"95 OSR2 (C)", R"({"platformId": 1, "majorVersion": 4, "minorVersion": 0, "servicePack": " C"})", "", 0x02030000,
       false},
      {"95 OSR2 (B)", R"({"platformId": 1, "majorVersion": 4, "minorVersion": 0, "servicePack": " B"})", "", 0x02030000,
       false},
      {"98", R"({"platformId": 1, "majorVersion": 4, "minorVersion": 10, "servicePack": ""})", "", 0x03000000, false},
      {"98 SE, no service-pack bits on 9x",
       R"({"platformId": 1, "majorVersion": 4, "minorVersion": 10, "servicePack": " A", "servicePackMajor": 2})", "",
       0x03030000, false},
      {"Me", R"({"platformId": 1, "majorVersion": 4, "minorVersion": 90})", "", 0x04000000, false},
      {"NT4 workstation SP6",
       R"({"platformId": 2, "majorVersion": 4, "minorVersion": 0, "servicePack": "Service Pack 6",
           "servicePackMajor": 6, "productType": 1, "suiteMask": 0})",
       productOptions("WinNT"), 0x05136000, true},
      {"NT4 workstation SP6a",
       R"({"platformId": 2, "majorVersion": 4, "minorVersion": 0, "servicePack": "service pack 6",
           "servicePackMajor": 6, "productType": 1, "suiteMask": 0})",
       kQ246009, 0x05136400, true},
      {"NT4 enterprise server SP6a",
       R"({"platformId": 2, "majorVersion": 4, "minorVersion": 0, "servicePack": "Service Pack 6",
           "servicePackMajor": 6, "productType": 3, "suiteMask": 2})",
       kQ246009, 0x05046400, true},
      {"NT4 SP5 workstation, extended call refused",
       R"({"platformId": 2, "majorVersion": 4, "minorVersion": 0, "servicePack": "Service Pack 5")" + fallback + "}",
       productOptions("winnt"), 0x05130000, true},
      {"NT4 SP4 server, extended call refused",
       R"({"platformId": 2, "majorVersion": 4, "minorVersion": 0, "servicePack": "Service Pack 4")" + fallback + "}",
       productOptions("LanmanNT"), 0x05070000, true},
      {"NT4 enterprise server, extended call refused",
       R"({"platformId": 2, "majorVersion": 4, "minorVersion": 0)" + fallback + "}", productOptions("ServerNT"),
       0x05040000, true},
      {"extended call refused, unknown product type",
       R"({"platformId": 2, "majorVersion": 4, "minorVersion": 0)" + fallback + "}", productOptions("Other"),
       0x05000000, true},
      {"extended call refused, no ProductOptions key",
       R"({"platformId": 2, "majorVersion": 4, "minorVersion": 0)" + fallback + "}", kQ246009, 0, true},
      {"extended call refused, ProductType longer than 80 bytes",
       R"({"platformId": 2, "majorVersion": 4, "minorVersion": 0)" + fallback + "}",
       productOptions("WinNT" + std::string(80, ' ')), 0, true},
      {"version unreadable", R"({"versionCall": false})", "", 0, false},
      {"unknown platform", R"({"platformId": 3, "majorVersion": 6, "minorVersion": 1})", "", 0, false},
      {"2000 Professional SP4",
       R"({"platformId": 2, "majorVersion": 5, "minorVersion": 0, "servicePackMajor": 4, "productType": 1,
           "suiteMask": 0})",
       "", 0x06014000, true},
      {"2000 Datacenter SP4",
       R"({"platformId": 2, "majorVersion": 5, "minorVersion": 0, "servicePackMajor": 4, "productType": 3,
           "suiteMask": 130})",
       "", 0x06084000, true},
      {"2000 Server domain controller",
       R"({"platformId": 2, "majorVersion": 5, "minorVersion": 0, "productType": 2, "suiteMask": 0})", "", 0x06070000,
       true},
      {"XP Home SP3",
       R"({"platformId": 2, "majorVersion": 5, "minorVersion": 1, "servicePackMajor": 3, "productType": 1,
           "suiteMask": 768})",
       "", 0x07023000, true},
      {"XP Professional SP2",
       R"({"platformId": 2, "majorVersion": 5, "minorVersion": 1, "servicePackMajor": 2, "productType": 1,
           "suiteMask": 256})",
       "", 0x07012000, true},
      {"XP Professional x64 SP2",
       R"({"platformId": 2, "majorVersion": 5, "minorVersion": 2, "servicePackMajor": 2, "productType": 1,
           "suiteMask": 256, "processorArchitecture": "x64", "wow64": true})",
       "", 0x07012001, true},
      {"2003 Web SP1",
       R"({"platformId": 2, "majorVersion": 5, "minorVersion": 2, "servicePackMajor": 1, "productType": 3,
           "suiteMask": 1024})",
       "", 0x08111000, true},
      {"2003 Standard SP2",
       R"({"platformId": 2, "majorVersion": 5, "minorVersion": 2, "servicePackMajor": 2, "productType": 3,
           "suiteMask": 272})",
       "", 0x08072000, true},
      {"2003 Standard x64 SP2",
       R"({"platformId": 2, "majorVersion": 5, "minorVersion": 2, "servicePackMajor": 2, "productType": 3,
           "suiteMask": 0, "processorArchitecture": "x64"})",
       "", 0x08072001, true},
      {"2003 Enterprise Itanium SP2",
       R"({"platformId": 2, "majorVersion": 5, "minorVersion": 2, "servicePackMajor": 2, "productType": 3,
           "suiteMask": 2, "processorArchitecture": "ia64"})",
       "", 0x08042003, true},
      {"2003 Datacenter Itanium",
       R"({"platformId": 2, "majorVersion": 5, "minorVersion": 2, "productType": 3, "suiteMask": 130,
           "processorArchitecture": "ia64"})",
       "", 0x08080003, true},
      {"2003 Standard Itanium: no edition bits",
       R"({"platformId": 2, "majorVersion": 5, "minorVersion": 2, "servicePackMajor": 1, "productType": 3,
           "suiteMask": 0, "processorArchitecture": "ia64"})",
       "", 0x08001000, true},
      {"2003 R2 Enterprise x64 SP2",
       R"({"platformId": 2, "majorVersion": 5, "minorVersion": 2, "servicePackMajor": 2, "productType": 3,
           "suiteMask": 2, "processorArchitecture": "x64", "serverR2Metric": 1})",
       "", 0x09042001, true},
      {"Vista Home SP2",
       R"({"platformId": 2, "majorVersion": 6, "minorVersion": 0, "servicePackMajor": 2, "productType": 1,
           "suiteMask": 768})",
       "", 0x0A022000, true},
      {"Vista x64",
       R"({"platformId": 2, "majorVersion": 6, "minorVersion": 0, "productType": 1, "suiteMask": 256,
           "processorArchitecture": "x64", "wow64": true})",
       "", 0x0A000000, true},
      {"2008 Enterprise SP2",
       R"({"platformId": 2, "majorVersion": 6, "minorVersion": 0, "servicePackMajor": 2, "productType": 3,
           "suiteMask": 2})",
       "", 0x0C042000, true},
      {"2008 domain controller",
       R"({"platformId": 2, "majorVersion": 6, "minorVersion": 0, "productType": 2, "suiteMask": 0})", "", 0x0C070000,
       true},
      {"2008 R2 Standard SP1 x64",
       R"({"platformId": 2, "majorVersion": 6, "minorVersion": 1, "servicePackMajor": 1, "productType": 3,
           "suiteMask": 0, "processorArchitecture": "x64", "wow64": true})",
       "", 0x0D071000, true},
      {"7 Professional SP1 32-bit", win7 + "}", "", 0x0E011000, true},
      {"7 Home SP1 64-bit under WOW64", win7 + R"(, "suiteMask": 512, "processorArchitecture": "x64", "wow64": true})",
       "", 0x0E001000, true},
      {"7 SP1 64-bit without the native query: the process sees x86",
       win7 + R"(, "processorArchitecture": "x64", "wow64": true, "nativeSystemInfoCall": false})", "", 0x0E011000,
       true},
      {"newer than 6.1, workstation",
       R"({"platformId": 2, "majorVersion": 6, "minorVersion": 2, "servicePackMajor": 0, "productType": 1,
           "suiteMask": 256})",
       "", 0x00010000, true},
      {"newer than 6.1, enterprise server SP1",
       R"({"platformId": 2, "majorVersion": 10, "minorVersion": 0, "servicePackMajor": 1, "productType": 3,
           "suiteMask": 2})",
       "", 0x00041000, true},
      {"service-pack number over 15 stays in its field",
       R"({"platformId": 2, "majorVersion": 5, "minorVersion": 1, "servicePackMajor": 17, "productType": 1,
           "suiteMask": 0})",
       "", 0x07011000, true},
  };
  for (const auto& c : cases) {
    // Fields a case leaves out are those of a release without service pack
    // or suite bits (not those of the default machine).
    auto json = nlohmann::json::parse(R"({"windows": {"servicePack": "", "servicePackMajor": 0, "suiteMask": 0}})");
    // update replaces only the keys the case names and keeps the defaults above for the rest.
    json["windows"].update(nlohmann::json::parse(c.windows));
    // A case's registry members replace the default registry wholly; with none given, the machine
    // keeps its default.
    if (!c.registry.empty()) json["registry"] = nlohmann::json::parse("{" + c.registry + "}");
    // A new machine per case, removed again at the end of the iteration.
    MachineScope scope(json);
    // Constructed after the machine is installed, because the constructor reads the platform
    // family once.
    OSInfo os;
    EXPECT_EQ(hex(os.GetVersionCode()), hex(c.code)) << c.name;
    EXPECT_EQ(os.IsNT(), c.nt) << c.name;
  }
}

// Token groups as JSON: `filler` groups with SIDs of the given
// sub-authority counts, then the Administrators group.
nlohmann::json groupsWithAdministratorsLast(const std::vector<int>& subAuthorityCounts) {
  nlohmann::json groups = nlohmann::json::array();
  for (int count : subAuthorityCounts) {
    // Each filler SID has `count` sub-authorities numbered from 21 (count 2 gives S-1-5-21-22), so
    // no filler ever equals S-1-5-32-544.
    std::string sid = "S-1-5";
    for (int i = 0; i < count; ++i) sid += "-" + std::to_string(21 + i);
    groups.push_back(sid);
  }
  // Administrators comes last, so it is found only when the whole list fits the 1024-byte buffer.
  groups.push_back("S-1-5-32-544");
  return groups;
}

TEST(OSInfo, AdministratorMembership) {
  // 4 + 27 x (8 + 8 + 20) + (8 + 8 + 8) + (8 + 8 + 8) = 1024 bytes.
  std::vector<int> fits(27, 5);
  // The 27 fillers with five sub-authorities give 4 + 27 × 36 = 976 bytes; this two-sub-authority
  // filler and the Administrators SID add 24 each, reaching exactly 1024.
  fits.push_back(2);
  // The same list with one sub-authority added to the last filler, which pushes Administrators
  // past the buffer.
  std::vector<int> tooLarge = fits;
  tooLarge.back() = 3;  // 1028 bytes

  struct Case {
    const char* name;
    nlohmann::json user;
    bool administrator;
  };
  // The near-miss SIDs differ in one component or add one, so membership needs the whole SID to
  // match, not a prefix; the deny-only entry is an object giving sid and attributes instead of a
  // bare string.
  const Case cases[] = {
      {"member", {{"administrator", true}}, true},
      {"not a member", {{"administrator", false}}, false},
      {"deny-only group still counts",
       {{"groups", {"S-1-1-0", {{"sid", "S-1-5-32-544"}, {"denyOnly", true}}, "S-1-5-32-545"}}},
       true},
      {"a SID that only starts like Administrators",
       {{"groups", {"S-1-5-32-544-1", "S-1-5-21-544", "S-1-1-32-544"}}},
       false},
      {"group list of exactly 1024 bytes", {{"groups", groupsWithAdministratorsLast(fits)}}, true},
      {"group list over 1024 bytes", {{"groups", groupsWithAdministratorsLast(tooLarge)}}, false},
      {"security functions missing", {{"securityFunctions", false}}, false},
      {"token cannot be opened", {{"tokenOpens", false}}, false},
  };
  for (const auto& c : cases) {
    // Only the user object is given; the rest of the machine is the simulator's default.
    MachineScope scope(nlohmann::json{{"user", c.user}});
    EXPECT_EQ(OSInfo().IsAdministrator(), c.administrator) << c.name;
  }
}

TEST(OSInfo, Wow64) {
  struct Case {
    const char* windows;
    bool wow64;
  };
  // The third case is a 64-bit machine under WOW64 but without the query, which the header defines
  // as false.
  const Case cases[] = {
      {R"({"wow64": true, "processorArchitecture": "x64"})", true},
      {R"({"wow64": false})", false},
      {R"({"wow64": true, "processorArchitecture": "x64", "wow64Call": false})", false},
  };
  for (const auto& c : cases) {
    MachineScope scope(std::string(R"({"windows": )") + c.windows + "}");
    EXPECT_EQ(OSInfo().IsWow64(), c.wow64) << c.windows;
  }
}

TEST(OSInfo, EndingTheSession) {
  using Requests = std::vector<sim::SessionRequest>;
  // A member text, not an object, spliced into the machine JSON of the last case.
  constexpr const char* kWindows98 = R"("windows": {"platformId": 1, "majorVersion": 4, "minorVersion": 10})";
  struct Case {
    const char* name;
    std::string machine;
    bool reboot;
    bool shutDown;
    Requests requests;
  };
  // Each request is recorded as flags and whether the machine accepted it: Reboot's first (6),
  // then ShutDown's (5). When the privilege cannot be enabled, through a missing privilege or an
  // unopenable token, neither call reaches the machine and nothing is recorded. A refusing machine
  // still records both requests. On Windows 98 the privilege step is skipped, so the missing
  // privilege does not matter.
  const Case cases[] = {
      {"accepted", "{}", true, true, {{6, true}, {5, true}}},
      {"no shutdown privilege", R"({"user": {"shutdownPrivilege": false}})", false, false, {}},
      {"token cannot be opened", R"({"user": {"tokenOpens": false}})", false, false, {}},
      {"refused by the system", R"({"session": {"acceptsExit": false}})", false, false, {{6, false}, {5, false}}},
      {"9x needs no privilege",
       std::string("{") + kWindows98 + R"(, "user": {"shutdownPrivilege": false}})",
       true,
       true,
       {{6, true}, {5, true}}},
  };
  for (const auto& c : cases) {
    MachineScope scope(c.machine);
    OSInfo os;
    EXPECT_EQ(os.Reboot(), c.reboot) << c.name;
    EXPECT_EQ(os.ShutDown(), c.shutDown) << c.name;
    // Requests accumulate across both calls on the one machine, in call order.
    EXPECT_EQ(scope.machine->sessionRequests(), c.requests) << c.name;
  }
}

TEST(OSInfo, ExitSystemAlwaysForces) {
  // One machine serves both OSInfo objects, so its record holds both requests.
  MachineScope scope(std::string("{}"));
  EXPECT_TRUE(OSInfo().ExitSystem(platform::kEwxReboot | platform::kEwxForce));
  EXPECT_TRUE(OSInfo().ExitSystem(0));
  // ExitSystem(0) is recorded as 4, the force flag alone. The call that already passed force is
  // recorded as 6, the same value Reboot records, so force is added, not doubled.
  EXPECT_EQ(scope.machine->sessionRequests(), (std::vector<sim::SessionRequest>{{6, true}, {4, true}}));
}

}  // namespace
}  // namespace zeffra
