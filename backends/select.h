// Choosing the backend at program start.
#pragma once

#include "platform/platform.h"

#include <memory>
#include <string>

namespace zeffra::backends {

// The backend the environment asks for:
// - ZEFFRA_REPLAY=file: the drives answer from a recording (the rest of the
//   machine is the machine this runs on);
// - else ZEFFRA_MACHINE=folder: the simulated machine of the folder;
// - else the real machine.
// With ZEFFRA_RECORD=file, every call on the pass-through of the chosen one
// is also written to that file (backends/record/recording.h).
// nullptr with `error` set when the machine folder or the recording cannot
// be read, or the record file cannot be written; nothing in the folder is
// changed then.
std::unique_ptr<platform::Backend> openBackend(std::string& error);

// The simulated machine of `folder`.
std::unique_ptr<platform::Backend> openSimulatedMachine(const std::string& folder, std::string& error);

// `backend` with its pass-through recorded to `path`; nullptr with `error`
// when the file cannot be written.
std::unique_ptr<platform::Backend> recordPassThrough(std::unique_ptr<platform::Backend> backend, const std::string& path,
                                                     std::string& error);

// A machine whose drives answer from the recording at `path`.
std::unique_ptr<platform::Backend> openReplay(const std::string& path, std::string& error);

// What a run's end says about its backend: false with `error` when a replay
// met a call that differs from its recording, or left recorded calls unmade.
bool backendRanTrue(platform::Backend& backend, std::string& error);

}  // namespace zeffra::backends
