// Facts about the running Windows (family, release, edition, WOW64,
// administrator rights) and the system-level effects that outlive the
// program: ending the session and registering a native program for the next
// boot. A small value object; whoever needs it embeds one.
#pragma once

#include <cstdint>
#include <string>

#include "system/boot_execute.h"

namespace zeffra {

// Release families, the top byte of the version code.
inline constexpr std::uint32_t kFamilyUnknown = 0;  // also any NT release newer than 6.1
inline constexpr std::uint32_t kFamilyWin32s = 1;
inline constexpr std::uint32_t kFamilyWin95 = 2;
inline constexpr std::uint32_t kFamilyWin98 = 3;
inline constexpr std::uint32_t kFamilyWinMe = 4;
inline constexpr std::uint32_t kFamilyNt4 = 5;  // NT 4.0 or older
inline constexpr std::uint32_t kFamilyWin2000 = 6;
inline constexpr std::uint32_t kFamilyWinXp = 7;  // also XP Professional x64
inline constexpr std::uint32_t kFamilyServer2003 = 8;
inline constexpr std::uint32_t kFamilyServer2003R2 = 9;
inline constexpr std::uint32_t kFamilyVista = 10;
inline constexpr std::uint32_t kFamilyServer2008 = 12;
inline constexpr std::uint32_t kFamilyServer2008R2 = 13;
inline constexpr std::uint32_t kFamilyWin7 = 14;

constexpr std::uint32_t releaseFamily(std::uint32_t osVersionCode) { return osVersionCode >> 24; }

class OSInfo {
 public:
  // Reads the platform family once; it never changes afterwards, so other
  // threads may call IsNT.
  OSInfo();

  // The NT family (false on Windows 95/98/Me, and when the version cannot
  // be read).
  bool IsNT() const { return isNT; }

  // Whether the process token holds the built-in Administrators group
  // (S-1-5-32-544) in any form, deny-only included. False when the security
  // functions are missing, the token cannot be read, or its group list does
  // not fit the 1024-byte buffer.
  bool IsAdministrator() const;

  // A 32-bit process on 64-bit Windows; false when the query is missing.
  bool IsWow64() const;

  // The packed version code:
  //   bits 24..31 release family (kFamily...)
  //   bits 16..23 product or edition (NT family)
  //   bits 12..15 service-pack major number (NT family)
  //   bits  8..11 0x4 for service pack 6a on NT 4.0
  //   bits  0..7  processor on the Server 2003 family and XP x64: 1 x64, 3 Itanium
  // 0 when the version cannot be read or the product type cannot be found.
  std::uint32_t GetVersionCode() const;

  // Ends the session with the given flags (platform::kEwx...), always adding
  // the force flag. On the NT family the shutdown privilege is enabled first;
  // false when that fails or the request is refused.
  bool ExitSystem(std::uint32_t flags);
  bool Reboot();
  bool ShutDown();

  // Writes the native program of the running release (chosen from `slots`
  // by family and WOW64) into the system directory as <bare name>.exe and
  // makes it the boot-time program, run with `argument`, after the standard
  // autocheck entry; earlier entries are dropped. The bare name is the
  // program name up to a ".exe" in any letter case.
  // True when the list was written, or when there is nothing to do (no
  // name, no table, or a release without a program). False when the
  // program file cannot be created or fully written (the list is then left
  // as it was and no part of the file stays), when the Session Manager key
  // is missing or the write fails (the program file is then not left
  // either), and, writing nothing, when the name is
  // only an extension, name or argument hold a NUL, or name and argument
  // together exceed what the list buffer holds.
  bool RegisterBootExecute(const BootSlots* slots, const std::string& programName, const std::string& argument);

 private:
  bool isNT = false;
};

}  // namespace zeffra
