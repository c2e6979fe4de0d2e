// The start-up's own rules that need no window: the exit code an edition
// starts with, the battery check, and the texts of the start-up refusals.
#pragma once

#include "package/options.h"
#include "platform/system_facts.h"

#include <optional>
#include <string>

namespace zeffra {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitNoMatchingDrive = 258;
inline constexpr int kExitFailed = 259;
inline constexpr int kExitSkippedNewer = 1638;
inline constexpr int kExitRestartRequired = 3010;
// A package whose option string cannot be decoded.
inline constexpr int kExitInvalidPackage = 1;

// 259 for the installer editions 8 and 10, 0 otherwise.
int initialExitCode(int edition);

// The battery refuses only when the power query answered, the machine runs
// off the mains and the battery flag is exactly low or exactly critical; any
// combination of bits (low and charging), an unknown line status or a failed
// query passes.
bool batteryRefuses(const std::optional<platform::PowerStatus>& status);

// Says why the program ends when no window says it (a refused argument or
// firmware file, a machine that cannot be read): one line on standard error,
// "zeffra: " and the reason, and an "error" line in the trace.
void reportEnding(const std::string& reason);

// Refusal texts in the package's language.
std::string batteryText(Language language);
std::string noFirmwareText(Language language);

}  // namespace zeffra
