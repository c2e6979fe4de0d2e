// The command Windows runs once at the next logon: the OEM wizard's
// verification run after the restart.
#pragma once

#include <string>

namespace zeffra {

inline constexpr const char* kRunOnceKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr const char* kRunOnceValue = "OrvaneFWUpdate";

// The command text: "<programPath> /ORVANECHECK <driveIndex> <revision>".
std::string runOnceCommand(const std::string& programPath, int driveIndex, const std::string& revision);

// Writes the command as the REG_SZ value "OrvaneFWUpdate" under
// HKLM\...\RunOnce, creating the key when it is missing. Failures are silent:
// the verification run is a convenience, not part of the update.
void registerRunOnce(const std::string& programPath, int driveIndex, const std::string& revision);

}  // namespace zeffra
