// The native boot-time programs that OSInfo::RegisterBootExecute can write:
// one per Windows release and word size. The package fills a BootSlots table
// from its program slots; the registration picks the slot of the running
// release by name, so the order in which a caller fills the table does not
// matter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zeffra {

enum class BootSlot : std::size_t {
  XpX86,
  XpX64,
  Server2003X86,
  Server2003X64,
  VistaX86,
  VistaX64,
  Server2008X86,
  Server2008X64,
  Win7X86,
  Win7X64,
};

inline constexpr std::size_t kBootSlotCount = 10;

// The bytes of each program (an unfilled slot is empty).
struct BootSlots {
  std::array<std::span<const std::uint8_t>, kBootSlotCount> slot{};

  std::span<const std::uint8_t>& operator[](BootSlot s) { return slot[static_cast<std::size_t>(s)]; }
  std::span<const std::uint8_t> operator[](BootSlot s) const { return slot[static_cast<std::size_t>(s)]; }
};

// The program for a release family (the top byte of the version code) and
// word size; none for a release without one (2000, 2003 R2, the 9x family,
// anything newer than Windows 7).
std::optional<BootSlot> bootSlotFor(std::uint32_t releaseFamily, bool wow64);

// Where the boot-time program list lives.
inline constexpr const char* kSessionManagerKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
inline constexpr const char* kBootExecuteValue = "BootExecute";
// The standard first entry, written back in front of ours.
inline constexpr const char* kAutocheckEntry = "autocheck autochk *";
// Size of the buffer the list is built in; the program name and the argument
// together may be at most kBootExecuteBufferSize - 23 characters.
inline constexpr std::size_t kBootExecuteBufferSize = 1024;

}  // namespace zeffra
