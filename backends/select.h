// Choosing the backend at program start.
#pragma once

#include "platform/platform.h"

#include <memory>
#include <string>

namespace zeffra::backends {

// The simulated machine of the folder that ZEFFRA_MACHINE names, or the
// real machine when it is unset. nullptr with `error` set when the machine
// folder cannot be read; nothing in the folder is changed then.
std::unique_ptr<platform::Backend> openBackend(std::string& error);

// The simulated machine of `folder`.
std::unique_ptr<platform::Backend> openSimulatedMachine(const std::string& folder, std::string& error);

}  // namespace zeffra::backends
