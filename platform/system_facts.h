// Facts about the running system that OSInfo and the start-up read: the
// release, the processor, WOW64, the user's token groups and the power state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zeffra::platform {

// What the version query reports. The extended fields (service-pack numbers,
// suite mask, product type) are only filled by the extended query.
struct VersionInfo {
  std::uint32_t platformId = 0;  // 0 Win32s, 1 Windows 9x, 2 NT family
  std::uint32_t majorVersion = 0;
  std::uint32_t minorVersion = 0;
  std::uint32_t buildNumber = 0;
  std::string csdVersion;  // service-pack text, at most 127 characters
  std::uint16_t servicePackMajor = 0;
  std::uint16_t servicePackMinor = 0;
  std::uint16_t suiteMask = 0;
  std::uint8_t productType = 0;  // 1 workstation, 2 domain controller, 3 server
};

// A security identifier: authority and sub-authorities (S-1-5-32-544 is
// authority {0,0,0,0,0,5} with sub-authorities 32, 544).
struct Sid {
  std::array<std::uint8_t, 6> authority{};
  std::vector<std::uint32_t> subAuthorities;

  bool operator==(const Sid&) const = default;
  // "S-1-5-32-544" form; nullopt when the text is not a SID.
  static std::optional<Sid> parse(const std::string& text);
  std::string toString() const;
};

inline constexpr std::uint32_t kSeGroupEnabled = 0x00000004;
inline constexpr std::uint32_t kSeGroupUseForDenyOnly = 0x00000010;

struct TokenGroup {
  Sid sid;
  std::uint32_t attributes = kSeGroupEnabled;
};

// The power state as the system power-status query reports it.
struct PowerStatus {
  std::uint8_t acLineStatus = 255;  // 0 offline, 1 online, 255 unknown
  // One level at a time: 1 high, 2 low, 4 critical (0 between low and
  // high), plus 8 while charging; 128 no battery, 255 unknown.
  std::uint8_t batteryFlag = 255;
  std::uint8_t batteryLifePercent = 255;
};

inline constexpr std::uint16_t kProcessorArchitectureIntel = 0;
inline constexpr std::uint16_t kProcessorArchitectureIa64 = 6;
inline constexpr std::uint16_t kProcessorArchitectureAmd64 = 9;
inline constexpr int kSmServerR2 = 89;

class SystemFacts {
 public:
  virtual ~SystemFacts() = default;

  // The version query. `extended` asks for the extended structure; nullopt
  // when the system refuses the request (older systems refuse the extended
  // size, a broken one refuses both).
  virtual std::optional<VersionInfo> version(bool extended) = 0;

  // The native processor architecture; nullopt when the native query does
  // not exist on this system (callers fall back to processorArchitecture).
  virtual std::optional<std::uint16_t> nativeProcessorArchitecture() = 0;
  virtual std::uint16_t processorArchitecture() = 0;

  // Whether this process runs under WOW64; nullopt when the query does not
  // exist on this system.
  virtual std::optional<bool> isWow64Process() = 0;

  virtual int systemMetric(int index) = 0;

  // Whether all entry points of the security functions are present.
  virtual bool securityFunctionsAvailable() = 0;
  // The groups of the process token; nullopt when the token cannot be opened.
  virtual std::optional<std::vector<TokenGroup>> tokenGroups() = 0;

  // nullopt when the power-status query fails.
  virtual std::optional<PowerStatus> powerStatus() = 0;

  // The running program's own full path.
  virtual std::string programPath() = 0;

  // The user's default locale as a Windows locale name ("en-US", "sv-SE"):
  // the order in which the system's locale-aware comparison sorts texts.
  virtual std::string userLocale() = 0;
};

}  // namespace zeffra::platform
