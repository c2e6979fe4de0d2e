// What the port-level engines find on the legacy IDE channels, without the
// kernel's drivers: the port driver's scan (register echo, DEVICE RESET and
// the ATAPI signature, INQUIRY over the task file) with IDENTIFY PACKET
// DEVICE on each drive it finds, and the ATA register primitives' probe
// (reset and signature, INQUIRY over PACKET) with IDENTIFY PACKET DEVICE
// issued through the same register window. Nothing beyond reset, INQUIRY
// and identify is sent.
//
// Works on whatever backend is installed: the real ports (x86, root) or a
// simulated machine's channels.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace zeffra::tools {

// {"portDriver": {"opened", "error"?, "drives": [...]},
//  "primitives": {"ready", "error"?, "drives": [...]}}; each drive:
// {"channel", "base", "position", "signature", "inquiry": {vendor, product,
// revision} or null, "identify": {model, revision} or null}.
// docs/drives-json.md describes it.
nlohmann::json probePorts();

// The probe as a table for people.
std::string formatPorts(const nlohmann::json& probe);

}  // namespace zeffra::tools
