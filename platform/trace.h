// The trace: one JSON object per line, appended to the file that
// ZEFFRA_TRACE names. Windows, message boxes, commands sent to drives and
// the exit code go to it. Key material is never written to it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zeffra::platform::trace {

// Opens the trace file for appending; false when it cannot be opened.
bool open(const std::string& path);
void close();
bool enabled();

// Writes one line, its members in their order in `line` (an ordered_json
// keeps the order they were added in; a plain json is sorted by name). Safe
// from any thread; does nothing when the trace is off.
void write(const nlohmann::ordered_json& line);

// Bytes as the trace writes them: two upper-case hex digits each, spaced
// ("12 00 00 00 60 00").
std::string hexBytes(std::span<const std::uint8_t> bytes);

// Keeps every line in memory as well (tests read them back; in memory the
// members of an object are sorted by name).
void captureInMemory(bool on);
std::vector<nlohmann::json> captured();
void clearCaptured();

}  // namespace zeffra::platform::trace
