/*
 * Provides the simulated port access, service control manager and device list over a Machine. Port
 * access is gated: when the version's platform id is 2, open needs a running kernel-driver service
 * whose binary is on disk, and after a successful open, reads and writes go to the machine's IDE
 * bus. Services are JSON objects in the machine's "services" object, found by case-insensitive
 * name, and every service operation first requires an administrator. CD-ROM stops and starts are
 * only recorded, under the device manager's own mutex.
 */
#include "sim/backend/sim_ports.h"

#include <algorithm>
#include <cctype>

namespace zeffra::sim {
using namespace platform;

namespace {
// Used for case-insensitive service names. The cast to unsigned char keeps std::tolower defined
// for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Needs both the security functions and an openable token, and a token group whose SID equals the
// well-known built-in Administrators SID S-1-5-32-544.
bool isAdministrator(Machine& m) {
  if (!m.user.securityFunctions || !m.user.tokenOpens) return false;
  const auto admins = Sid::parse("S-1-5-32-544");
  return std::any_of(m.user.groups.begin(), m.user.groups.end(), [&](const TokenGroup& g) { return admins && g.sid == *admins; });
}

std::string binaryOnDisk(Machine& m, const std::string& binary) {
  // Any path whose second character is ':' counts as absolute and is kept. Otherwise
  // "System32\\Drivers\\mtk.sys" becomes the Windows directory + "\\" + that path.
  if (binary.size() > 1 && binary[1] == ':') return binary;
  return m.directories.windows + "\\" + binary;
}
}  // namespace

// Scans all services; entries that are not objects are skipped. A match needs type 1 or 2, running
// true and a binary that exists on disk.
bool portDriverRunning(Machine& m) {
  for (const auto& [name, s] : m.services.items()) {
    (void)name;
    if (!s.is_object()) continue;
    const int type = s.value("type", 0);
    if ((type == 1 || type == 2) && s.value("running", false) &&
        m.files.exists(binaryOnDisk(m, s.value("binary", std::string())))) {
      return true;
    }
  }
  return false;
}

bool SimPorts::open(std::string& error) {
  // Any other platform id opens without a driver check.
  const bool nt = m_.windows.version.platformId == 2;
  if (nt && !portDriverRunning(m_)) {
    error = "no driver that grants port access is loaded";
    return false;
  }
  // bus_ is set only on success, so ports stay unreachable after a failed open.
  bus_ = &m_.ideBus();
  return true;
}

std::uint32_t SimPorts::read(std::uint16_t port, PortWidth width) {
  // Before a successful open every read returns all ones, and writes are dropped.
  if (!bus_) return 0xFFFFFFFF;
  return bus_->read(port, static_cast<std::uint8_t>(width));
}

void SimPorts::write(std::uint16_t port, std::uint32_t value, PortWidth width) {
  if (!bus_) return;
  bus_->write(port, value, static_cast<std::uint8_t>(width));
}

// ---------------------------------------------------------------- services

nlohmann::json* SimServices::find(const std::string& name) {
  // Returns the first case-insensitive match, or null.
  for (auto& [key, value] : m_.services.items()) {
    if (lower(key) == lower(name)) return &value;
  }
  return nullptr;
}

bool SimServices::available() { return isAdministrator(m_); }

bool SimServices::create(const ServiceConfig& c) {
  // A name that differs only in case from an existing one counts as a duplicate. A new service
  // starts out not running.
  if (!available() || find(c.name)) return false;
  m_.services[c.name] = {{"displayName", c.displayName}, {"type", c.type},           {"start", c.startType},
                         {"errorControl", c.errorControl}, {"binary", c.binaryPath}, {"running", false}};
  return true;
}

bool SimServices::exists(const std::string& name) { return available() && find(name) != nullptr; }

bool SimServices::stop(const std::string& name) {
  auto* s = available() ? find(name) : nullptr;
  // Only a running service can be stopped.
  if (!s || !s->value("running", false)) return false;
  (*s)["running"] = false;
  return true;
}

// Removes the first case-insensitive match, whether or not it runs.
bool SimServices::remove(const std::string& name) {
  if (!available()) return false;
  for (auto it = m_.services.begin(); it != m_.services.end(); ++it) {
    if (lower(it.key()) == lower(name)) {
      m_.services.erase(it);
      return true;
    }
  }
  return false;
}

bool SimServices::start(const std::string& name) {
  auto* s = available() ? find(name) : nullptr;
  // Starting fails when the service already runs or its binary file is missing.
  if (!s || s->value("running", false)) return false;
  if (!m_.files.exists(binaryOnDisk(m_, s->value("binary", std::string())))) return false;
  (*s)["running"] = true;
  return true;
}

// ---------------------------------------------------------------- devices

std::optional<std::vector<std::string>> SimDevices::cdromDevices() {
  // Never empty-handed: every drive with a letter is listed, whether present or not.
  std::vector<std::string> list;
  for (const auto& d : m_.drives) {
    if (!d->attachment().letter.empty()) list.push_back("CDROM\\" + d->attachment().letter);
  }
  return list;
}

bool SimDevices::change(const std::string& device, DeviceChange change) {
  // Always succeeds. The change is only recorded, under this object's mutex, not the machine's.
  std::lock_guard lock(mutex_);
  changes_.emplace_back(device, change);
  return true;
}

std::vector<std::pair<std::string, DeviceChange>> SimDevices::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

}  // namespace zeffra::sim
