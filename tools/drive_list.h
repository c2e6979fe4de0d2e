// What zeffra-drives shows: the drives as the updater sees them, through
// AtapiDevice, one record per drive of its table. The JSON form is
// documented in docs/drives-json.md.
#pragma once

#include "drive/atapi_device.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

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

}  // namespace zeffra::tools
