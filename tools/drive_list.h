// What zeffra-drives shows: the drives as the updater sees them, through
// AtapiDevice, one record per drive of its table. The JSON form is
// documented in docs/drives-json.md.
#pragma once

#include "drive/atapi_device.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zeffra {
class MtkDriver;
class TSerialDriver;
}  // namespace zeffra

namespace zeffra::tools {

// Selects each drive of the table in turn and asks it what the listing
// shows; leaves no drive open.
nlohmann::json listDrives(AtapiDevice& device);

// The drive a person names on the command line: its index in the listing
// ("0"), its address as the listing shows it ("1:0:0:0", adapter, path id,
// target, lun) or its root ("D:\\", "D:", "d", "/dev/sr0"; letters in any
// case). None, with `error` set, when no drive or more than one fits.
std::optional<int> findDrive(const AtapiDevice& device, const std::string& name, std::string& error);

// A machine file (docs/machine-file.md) whose drives are this machine's
// drives as the updater sees them, for rehearsing a package on their
// simulated twins: per drive its address (or a failing address query),
// bus, identification, extended revision, flash identifier, tray mechanism,
// profiles, standard INQUIRY length, vendor page without its key, tray and
// medium. The twins get drive letters from D: on in table order. Selects
// each drive in turn; leaves no drive open.
nlohmann::json rehearsalMachine(AtapiDevice& device, const std::string& machineName);

// The listing as a table for people, one line per drive.
std::string formatDrives(const nlohmann::json& listing);

// ---- The port-level engines' drives (zeffra-drives --engine) -------------

// A drive of a port-level engine's table: its index there (the kernel-driver
// engine's position 0..7, channel x 2 + device; the serial engine's scan
// order), its entry, the channel's base port and whether it is the slave.
struct PortDrive {
  int index = 0;
  const DRIVE_ENTRY* entry = nullptr;
  std::uint16_t base = 0;
  bool slave = false;
  bool withAddress = false;  // the entry's adapter:path:target:lun names it (kernel-driver engine)
};
std::vector<PortDrive> portDrives(MtkDriver& driver);
std::vector<PortDrive> portDrives(const TSerialDriver& driver);

// The drive a person names: its index ("2"), its address as listed
// ("1:0:0:0", kernel-driver engine), its channel and position
// ("secondary:master", "primary:slave"; any case) or its base port and
// drive select as the updater's window shows them ("170/A0", "01F0/B0").
// None, with `error` set, when no drive fits.
std::optional<int> findPortDrive(const std::vector<PortDrive>& drives, const std::string& name, std::string& error);

// {"engine", "drives": [{"index", "address"?, "channel", "base", "position",
// "select", "vendor", "product", "revision"}]}
nlohmann::json listPortDrives(const std::vector<PortDrive>& drives, const std::string& engine);
std::string formatPortDrives(const nlohmann::json& listing);

}  // namespace zeffra::tools
