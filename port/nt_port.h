// TNtPort: the port I/O kit of the serial engine. On a Windows system it
// prepares the kit (its registry key, its library and driver files, its
// service), then asks the port seam for access; on a system without the kit
// (Linux) only the access is asked for. The engine's port calls go through
// it and do nothing (a read returns 0) until it is ready.
#pragma once

#include "platform/files.h"
#include "platform/port_io.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/system_facts.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zeffra {

inline constexpr std::string_view kNtPortServiceKey = "\\SYSTEM\\CurrentControlSet\\Services\\zntport";
inline constexpr std::string_view kNtPortService = "zntport";
inline constexpr std::string_view kNtPortDisplayName = "NTPort Library Driver";
inline constexpr std::size_t kNtPortLibrarySize = 65536;
inline constexpr std::size_t kNtPortDriverSize = 6080;

struct NtPortSeams {
  platform::PortIo& ports;
  platform::Registry& registry;
  platform::Files& files;
  platform::ServiceManager& services;
  platform::SystemFacts& facts;
};

class TNtPort {
 public:
  // Prepares the kit (once) and sets the ready flag.
  explicit TNtPort(const NtPortSeams& seams);
  // The process's seams.
  TNtPort();

  bool Ready() const { return ready_; }
  // Why the kit is not ready ("" when it is).
  const std::string& Failure() const { return failure_; }

  std::uint8_t Inport(std::uint16_t port);
  void Outport(std::uint16_t port, std::uint8_t value);
  std::uint16_t InportW(std::uint16_t port);
  void OutportW(std::uint16_t port, std::uint16_t value);

  // The kit's embedded files (their contents are ours; only the sizes are
  // checked).
  static std::vector<std::uint8_t> embeddedLibrary();
  static std::vector<std::uint8_t> embeddedDriver();

 private:
  bool prepareWindowsKit(const NtPortSeams& s);

  platform::PortIo& ports_;
  bool ready_ = false;
  std::string failure_;
};

}  // namespace zeffra
