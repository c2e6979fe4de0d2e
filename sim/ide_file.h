// The "ide" section of a machine file (docs/machine-file.md): the chipset
// and what sits on each position of the legacy IDE channels.
#pragma once

#include "sim/ide_channel.h"

#include <nlohmann/json.hpp>

#include <string>

namespace zeffra::sim {

// Throws MachineFileError naming the field at fault. `driveCount` is the
// number of drives of the machine file, which positions name by index.
IdeSettings parseIdeSettings(const nlohmann::json& value, const std::string& path, std::size_t driveCount);
nlohmann::json ideSettingsToJson(const IdeSettings& settings);

}  // namespace zeffra::sim
