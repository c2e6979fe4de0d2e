// What zeffra-drives shows: the drives as the updater sees them, through
// AtapiDevice, one record per drive of its table. The JSON form is
// documented in docs/drives-json.md.
#pragma once

#include "drive/atapi_device.h"

#include <nlohmann/json.hpp>

#include <string>

namespace zeffra::tools {

// Selects each drive of the table in turn and asks it what the listing
// shows; leaves no drive open.
nlohmann::json listDrives(AtapiDevice& device);

// The listing as a table for people, one line per drive.
std::string formatDrives(const nlohmann::json& listing);

}  // namespace zeffra::tools
