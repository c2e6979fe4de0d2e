// The flash engine's own trace lines: one per engine step (bank, attempt,
// block-size fallback, profile, commit, post-flash step, result), so that a
// failed flash says where it failed. The commands themselves already get a
// `scsi` line each from the transport.
//
//   {"type":"flash","drive":0,"step":"bank","bank":3,"attempt":2,"blockSize":4096,"result":"ok"}
//
// Nothing here may carry key material: no key, no chaining value, no tag, no
// payload bytes. Only numbers that say what was done and how it ended.
#pragma once

#include "drive/atapi_device.h"

#include <nlohmann/json.hpp>

namespace zeffra {

// Writes {"type":"flash","drive":<current index>,"step":step, fields...}.
// Does nothing when the trace is off.
void traceFlash(const AtapiDevice& device, const char* step, nlohmann::json fields = nlohmann::json::object());

inline const char* okText(bool ok) { return ok ? "ok" : "failed"; }

}  // namespace zeffra
