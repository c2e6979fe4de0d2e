// The drives of a machine file: reading the "drives" list and the "aspi"
// field strictly (every error names its field, such as "drives[1].state.tray")
// and writing them back. The format is in docs/machine-file.md.
#pragma once

#include "sim/drive.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zeffra::sim {

// One drive entry; `path` names it in messages ("drives[0]").
DriveSettings parseDrive(const nlohmann::json& value, const std::string& path);
nlohmann::json driveToJson(const DriveSettings& settings, const std::string& flashFile);

// "aspi": false, true or an object.
AspiSettings parseAspi(const nlohmann::json& value, const std::string& path);
nlohmann::json aspiToJson(const AspiSettings& settings);

// The flash contents of a drive: its file in `folder` when that exists,
// else the synthetic image of its description. Throws MachineFileError
// naming the field when neither gives an image or the file's size is out
// of range.
std::vector<std::uint8_t> loadFlash(const DriveSettings& settings, const std::filesystem::path& folder,
                                    const std::string& path);

// The file name a drive's flash is saved under: its own, or one made from
// its letter or position ("drive-d.bin", "drive-2.bin").
std::string flashFileName(const DriveSettings& settings, std::size_t index);

// Checks the drives of one machine together (letters and addresses used
// twice); throws MachineFileError.
void checkDrives(const std::vector<DriveSettings>& drives);

// "05/24/00" and back.
std::string senseText(const Sense& sense);

}  // namespace zeffra::sim
