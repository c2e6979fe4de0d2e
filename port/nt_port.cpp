/*
 * Prepares and opens the serial engine's port access through injected seams for ports, registry,
 * files, services and system facts. When the port seam can never open, the constructor keeps the
 * seam's reason and prepares nothing. Otherwise, on a system directory with a drive letter, it
 * writes the kit: on NT the service key, then the library and the driver file, then the service.
 * It then opens the ports, and only a successful open sets the ready flag. The four port calls
 * check that flag, so they read 0 and write nothing until the kit is ready.
 */
#include "port/nt_port.h"

#include "platform/platform.h"
#include "platform/trace.h"

namespace zeffra {
using platform::RegistryRoot;
using platform::RegistryType;
using platform::RegistryValue;

namespace {
// The four bytes are little-endian: dword(2) gives {02, 00, 00, 00}.
RegistryValue dword(std::uint32_t v) {
  return {RegistryType::Dword,
          {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
           static_cast<std::uint8_t>(v >> 24)}};
}

// The buffer is zero-filled with the tag's bytes at its start; a tag longer than `size` is cut
// off.
std::vector<std::uint8_t> filled(std::size_t size, std::string_view tag) {
  std::vector<std::uint8_t> bytes(size, 0);
  for (std::size_t i = 0; i < tag.size() && i < size; ++i) bytes[i] = static_cast<std::uint8_t>(tag[i]);
  return bytes;
}

// Keeps a file of exactly `size` bytes, otherwise writes the embedded copy;
// whether it was written, and false in `present` when it is missing after.
bool keepOrWrite(platform::Files& files, const std::string& path, const std::vector<std::uint8_t>& copy, bool& present) {
  const auto existing = files.readFile(path);
  // Only the size is compared, so a file of the right size with other contents is kept as it is.
  if (existing && existing->size() == copy.size()) {
    present = true;
    return false;
  }
  files.writeFile(path, copy);
  // Presence is checked again after writing, because the write itself reports nothing.
  present = files.fileExists(path);
  return true;
}
}  // namespace

std::vector<std::uint8_t> TNtPort::embeddedLibrary() { return filled(kNtPortLibrarySize, "MZ zeffra port kit library"); }
std::vector<std::uint8_t> TNtPort::embeddedDriver() { return filled(kNtPortDriverSize, "MZ zeffra port kit driver"); }

TNtPort::TNtPort()
    : TNtPort(NtPortSeams{platform::ports(), platform::registry(), platform::files(), platform::services(), platform::facts()}) {}

// ports_ is a reference, so the port seam must outlive this object.
TNtPort::TNtPort(const NtPortSeams& s) : ports_(s.ports) {
  // Where port access can never be had, the kit's files, key and service
  // would only be left behind: nothing is prepared.
  if (!s.ports.canEverOpen()) {
    s.ports.open(failure_);  // opens nothing; says why
    if (failure_.empty()) failure_ = "this system gives no port access";
    platform::trace::write({{"type", "serial"}, {"step", "port kit"}, {"result", failure_}});
    return;
  }
  const std::string systemDirectory = s.files.systemDirectory();
  // "C:\\Windows\\System32" has ':' at index 1 and gets the Windows kit. A path such as "/usr/lib"
  // skips straight to opening the ports.
  const bool windowsKit = systemDirectory.size() >= 2 && systemDirectory[1] == ':';
  if (windowsKit && !prepareWindowsKit(s)) {
    platform::trace::write({{"type", "serial"}, {"step", "port kit"}, {"result", failure_}});
    return;
  }
  std::string error;
  ready_ = s.ports.open(error);
  if (!ready_) failure_ = error;
  platform::trace::write({{"type", "serial"}, {"step", "port kit"}, {"result", ready_ ? std::string("ready") : failure_}});
}

bool TNtPort::prepareWindowsKit(const NtPortSeams& s) {
  const auto version = s.facts.version(false);
  // platformId 2 is the NT platform. Only there are the service key, the driver file and the
  // service prepared.
  const bool nt = version && version->platformId == 2;
  const std::string dir = s.files.systemDirectory();
  const std::string key(kNtPortServiceKey);
  // An existing key is left untouched; its values are written only when the key is created here.
  if (nt && !s.registry.keyExists(RegistryRoot::LocalMachine, key)) {
    s.registry.createKey(RegistryRoot::LocalMachine, key);
    s.registry.writeValue(RegistryRoot::LocalMachine, key, "Type", dword(1));
    s.registry.writeValue(RegistryRoot::LocalMachine, key, "Start", dword(2));
    s.registry.writeValue(RegistryRoot::LocalMachine, key, "ErrorControl", dword(1));
    s.registry.writeValue(RegistryRoot::LocalMachine, key, "DisplayName", RegistryValue::string(std::string(kNtPortDisplayName)));
    s.registry.writeValue(RegistryRoot::LocalMachine, key, "ImagePath",
                          RegistryValue::string("\\??\\" + dir + "\\drivers\\zntport.sys"));
  }
  const std::string library = dir + (!dir.empty() && dir.back() == '\\' ? "" : "\\") + "ntport.dll";
  bool present = false;
  // `written` collects whether either file was rewritten.
  bool written = keepOrWrite(s.files, library, embeddedLibrary(), present);
  if (!present) {
    failure_ = "the port kit's library " + library + " could not be written";
    return false;
  }
  if (!nt) return true;
  const std::string driver = dir + "\\drivers\\zntport.sys";
  // The call stands before `|| written` so the driver file is still checked and written when the
  // library was just rewritten.
  written = keepOrWrite(s.files, driver, embeddedDriver(), present) || written;
  if (!present) {
    failure_ = "the port kit's driver " + driver + " could not be written";
    return false;
  }
  // When both files were already present with the right sizes, no service is created or started.
  if (written) {
    platform::ServiceConfig config;
    config.name = std::string(kNtPortService);
    config.displayName = std::string(kNtPortDisplayName);
    config.type = platform::kServiceKernelDriver;
    config.startType = platform::kServiceDemandStart;
    config.errorControl = platform::kServiceErrorIgnore;
    config.binaryPath = "System32\\Drivers\\zntport.sys";
    s.services.create(config);
    s.services.start(config.name);
  }
  return true;
}

// Reads return 0 and writes are dropped while the kit is not ready.
std::uint8_t TNtPort::Inport(std::uint16_t port) { return ready_ ? ports_.inByte(port) : 0; }
void TNtPort::Outport(std::uint16_t port, std::uint8_t value) {
  if (ready_) ports_.outByte(port, value);
}
std::uint16_t TNtPort::InportW(std::uint16_t port) { return ready_ ? ports_.inWord(port) : 0; }
void TNtPort::OutportW(std::uint16_t port, std::uint16_t value) {
  if (ready_) ports_.outWord(port, value);
}

}  // namespace zeffra
