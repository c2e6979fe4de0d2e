#include "system/os_info.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/platform.h"

namespace zeffra {
namespace {

using platform::RegistryRoot;

constexpr std::uint32_t kPlatformWin32s = 0;
constexpr std::uint32_t kPlatformWindows = 1;
constexpr std::uint32_t kPlatformNt = 2;

constexpr std::uint8_t kNtWorkstation = 1;
constexpr std::uint8_t kNtDomainController = 2;
constexpr std::uint8_t kNtServer = 3;

constexpr std::uint16_t kSuiteEnterprise = 0x0002;
constexpr std::uint16_t kSuiteDatacenter = 0x0080;
constexpr std::uint16_t kSuitePersonal = 0x0200;
constexpr std::uint16_t kSuiteBlade = 0x0400;

// Edition bits (16..23) and processor bits (0..7).
constexpr std::uint32_t kProfessional = 0x010000;
constexpr std::uint32_t kHomeEdition = 0x020000;
constexpr std::uint32_t kSecondEdition = 0x030000;  // 95 OSR2, 98 SE
constexpr std::uint32_t kEnterprise = 0x040000;
constexpr std::uint32_t kStandard = 0x070000;
constexpr std::uint32_t kDatacenter = 0x080000;
constexpr std::uint32_t kNt4Workstation = 0x130000;
constexpr std::uint32_t kWebEdition = 0x110000;
constexpr std::uint32_t kProcessorX64 = 0x01;
constexpr std::uint32_t kProcessorItanium = 0x03;
constexpr std::uint32_t kServicePack6a = 0x6400;

constexpr const char* kProductOptionsKey = "SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
constexpr std::size_t kProductTypeLimit = 80;
constexpr const char* kHotfixQ246009Key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009";

// Token groups as a 32-bit process receives them: the group count, then one
// (SID pointer, attributes) pair per group, then the SIDs themselves.
constexpr std::size_t kTokenGroupsBufferSize = 1024;

const platform::Sid kAdministratorsSid{{0, 0, 0, 0, 0, 5}, {32, 544}};

std::uint32_t family(std::uint32_t value) { return value << 24; }

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::toupper(x) == std::toupper(y);
         });
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::size_t tokenGroupsSize(const std::vector<platform::TokenGroup>& groups) {
  std::size_t size = 4;
  for (const auto& g : groups) size += 8 + 8 + 4 * g.sid.subAuthorities.size();
  return size;
}

std::uint32_t windows9xCode(const platform::VersionInfo& v) {
  // The second character of the service-pack text marks the later editions.
  const char mark = v.csdVersion.size() > 1 ? v.csdVersion[1] : '\0';
  if (v.majorVersion != 4) return 0;
  switch (v.minorVersion) {
    case 0:
      return family(kFamilyWin95) | (mark == 'C' || mark == 'B' ? kSecondEdition : 0);
    case 10:
      return family(kFamilyWin98) | (mark == 'A' ? kSecondEdition : 0);
    case 90:
      return family(kFamilyWinMe);
    default:
      return 0;
  }
}

std::uint32_t ntFamilyCode(const platform::VersionInfo& v, std::uint16_t architecture) {
  const auto version = [&](std::uint32_t major, std::uint32_t minor) {
    return v.majorVersion == major && v.minorVersion == minor;
  };
  const bool workstation = v.productType == kNtWorkstation;
  if (version(6, 1)) return family(workstation ? kFamilyWin7 : kFamilyServer2008R2);
  if (version(6, 0)) return family(workstation ? kFamilyVista : kFamilyServer2008);
  if (version(5, 2)) {
    if (platform::facts().systemMetric(platform::kSmServerR2) != 0) return family(kFamilyServer2003R2);
    if (workstation && architecture == platform::kProcessorArchitectureAmd64) {
      return family(kFamilyWinXp) | kProfessional | kProcessorX64;  // XP Professional x64
    }
    return family(kFamilyServer2003);
  }
  if (version(5, 1)) return family(kFamilyWinXp);
  if (version(5, 0)) return family(kFamilyWin2000);
  if (v.majorVersion <= 4) return family(kFamilyNt4);
  return 0;
}

// Edition and processor bits from the extended version fields.
std::uint32_t ntEditionBits(const platform::VersionInfo& v, std::uint16_t architecture) {
  const bool x64 = architecture == platform::kProcessorArchitectureAmd64;
  const bool itanium = architecture == platform::kProcessorArchitectureIa64;
  const bool datacenter = (v.suiteMask & kSuiteDatacenter) != 0;
  const bool enterprise = (v.suiteMask & kSuiteEnterprise) != 0;

  if (v.productType == kNtWorkstation && !x64) {
    return (v.suiteMask & kSuitePersonal) != 0 ? kHomeEdition : kProfessional;
  }
  if (v.productType != kNtServer && v.productType != kNtDomainController) return 0;

  if (v.majorVersion == 5 && v.minorVersion == 2) {  // Server 2003 and 2003 R2
    if (itanium) {
      if (datacenter) return kDatacenter | kProcessorItanium;
      if (enterprise) return kEnterprise | kProcessorItanium;
      return 0;
    }
    if (x64) {
      if (datacenter) return kDatacenter | kProcessorX64;
      if (enterprise) return kEnterprise | kProcessorX64;
      return kStandard | kProcessorX64;
    }
    if (datacenter) return kDatacenter;
    if (enterprise) return kEnterprise;
    if (v.suiteMask == kSuiteBlade) return kWebEdition;
    return kStandard;
  }
  if (v.majorVersion == 5 && v.minorVersion == 0) {  // 2000
    if (datacenter) return kDatacenter;
    if (enterprise) return kEnterprise;
    return kStandard;
  }
  // NT 4.0 and the 6.x servers (and whatever comes after them).
  return enterprise ? kEnterprise : kStandard;
}

// Edition bits from the ProductType value, for systems that refuse the
// extended version query; nullopt when it cannot be read.
std::optional<std::uint32_t> productTypeBits() {
  auto value = platform::registry().readValue(RegistryRoot::LocalMachine, kProductOptionsKey, "ProductType");
  if (!value || value->data.size() > kProductTypeLimit) return std::nullopt;
  const auto& d = value->data;
  const std::string text(d.begin(), std::find(d.begin(), d.end(), 0));
  if (equalsIgnoringCase(text, "WINNT")) return kNt4Workstation;
  if (equalsIgnoringCase(text, "LANMANNT")) return kStandard;
  if (equalsIgnoringCase(text, "SERVERNT")) return kEnterprise;
  return 0u;
}

}  // namespace

std::optional<BootSlot> bootSlotFor(std::uint32_t releaseFamilyNumber, bool wow64) {
  switch (releaseFamilyNumber) {
    case kFamilyWinXp:
      return wow64 ? BootSlot::XpX64 : BootSlot::XpX86;
    case kFamilyServer2003:
      return wow64 ? BootSlot::Server2003X64 : BootSlot::Server2003X86;
    case kFamilyVista:
      return wow64 ? BootSlot::VistaX64 : BootSlot::VistaX86;
    case kFamilyServer2008:
    case kFamilyServer2008R2:
      return wow64 ? BootSlot::Server2008X64 : BootSlot::Server2008X86;
    case kFamilyWin7:
      return wow64 ? BootSlot::Win7X64 : BootSlot::Win7X86;
    default:
      return std::nullopt;
  }
}

OSInfo::OSInfo() {
  const auto v = platform::facts().version(false);
  isNT = v && v->platformId == kPlatformNt;
}

bool OSInfo::IsAdministrator() const {
  auto& facts = platform::facts();
  if (!facts.securityFunctionsAvailable()) return false;
  const auto groups = facts.tokenGroups();
  if (!groups || tokenGroupsSize(*groups) > kTokenGroupsBufferSize) return false;
  // Attributes are not looked at: a deny-only Administrators group counts.
  return std::any_of(groups->begin(), groups->end(),
                     [](const platform::TokenGroup& g) { return g.sid == kAdministratorsSid; });
}

bool OSInfo::IsWow64() const { return platform::facts().isWow64Process().value_or(false); }

std::uint32_t OSInfo::GetVersionCode() const {
  auto& facts = platform::facts();
  bool extended = true;
  auto v = facts.version(true);
  if (!v) {
    extended = false;
    v = facts.version(false);
  }
  if (!v) return 0;

  // The native architecture, so that a 32-bit process on 64-bit Windows sees
  // the real processor.
  const auto native = facts.nativeProcessorArchitecture();
  const std::uint16_t architecture = native ? *native : facts.processorArchitecture();

  if (v->platformId == kPlatformWin32s) return family(kFamilyWin32s);
  if (v->platformId == kPlatformWindows) return windows9xCode(*v);
  if (v->platformId != kPlatformNt) return 0;

  std::uint32_t code = ntFamilyCode(*v, architecture);
  if (extended) {
    if (v->productType == kNtWorkstation && architecture != platform::kProcessorArchitectureAmd64 &&
        v->majorVersion == 4) {
      code = family(kFamilyNt4) | kNt4Workstation;
    } else {
      code |= ntEditionBits(*v, architecture);
    }
  } else {
    const auto bits = productTypeBits();
    if (!bits) return 0;
    code |= *bits;
  }

  // The field holds four bits; a larger number must not spill into the
  // edition bits.
  const std::uint32_t servicePack = (v->servicePackMajor & 0xFu) << 12;
  if (v->majorVersion == 4 && equalsIgnoringCase(v->csdVersion, "Service Pack 6")) {
    code |=
        platform::registry().keyExists(RegistryRoot::LocalMachine, kHotfixQ246009Key) ? kServicePack6a : servicePack;
  } else {
    code |= servicePack;
  }
  return code;
}

bool OSInfo::ExitSystem(std::uint32_t flags) {
  auto& session = platform::session();
  if (isNT && !session.enableShutdownPrivilege()) return false;
  return session.exitWindows(flags | platform::kEwxForce);
}

bool OSInfo::Reboot() { return ExitSystem(platform::kEwxReboot); }

bool OSInfo::ShutDown() { return ExitSystem(platform::kEwxShutdown); }

bool OSInfo::RegisterBootExecute(const BootSlots* slots, const std::string& programName, const std::string& argument) {
  const std::uint32_t code = GetVersionCode();
  const bool wow64 = IsWow64();
  if (programName.empty() || slots == nullptr) return true;

  const std::string bare = programName.substr(0, upper(programName).find(".EXE"));
  const auto slot = bootSlotFor(releaseFamily(code), wow64);
  if (!slot) return true;

  // The list: "autocheck autochk *", 0, name, ' ', argument, 0, 0 — in a
  // buffer of fixed size, which a long name or argument must not overrun.
  const std::string autocheck = kAutocheckEntry;
  const std::size_t length = autocheck.size() + 1 + bare.size() + 1 + argument.size() + 2;
  if (bare.empty() || length > kBootExecuteBufferSize) return false;
  if (bare.find('\0') != std::string::npos || argument.find('\0') != std::string::npos) return false;

  // A boot-time entry without its program would have the machine shut down
  // for a boot that flashes nothing: when the file cannot be created or is
  // cut short (a full disk), the list is left as it was, and what part of
  // the file was written is taken away again.
  // Nor is a program left behind for a list that cannot be written.
  auto& registry = platform::registry();
  if (!registry.keyExists(RegistryRoot::LocalMachine, kSessionManagerKey)) return false;
  auto& files = platform::files();
  const std::string path = files.systemDirectory() + "\\" + bare + ".exe";
  if (!files.writeFile(path, (*slots)[*slot])) {
    files.deleteFile(path);
    return false;
  }

  platform::RegistryValue list;
  list.type = platform::RegistryType::MultiSz;
  list.data.assign(kBootExecuteBufferSize, 0);
  auto out = list.data.begin();
  out = std::copy(autocheck.begin(), autocheck.end(), out) + 1;
  out = std::copy(bare.begin(), bare.end(), out);
  *out++ = ' ';
  std::copy(argument.begin(), argument.end(), out);
  list.data.resize(length);

  if (registry.writeValue(RegistryRoot::LocalMachine, kSessionManagerKey, kBootExecuteValue, list)) return true;
  files.deleteFile(path);
  return false;
}

}  // namespace zeffra
