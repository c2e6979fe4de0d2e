// Runs one cell in a child process of its own, so a crash, a sanitizer
// report or a run that goes on for ever on the virtual clock ends that cell
// only, and the matrix says which cell it was.
#pragma once

#include "faults/matrix.h"

namespace zeffra::faults {

// The child's exit status when the machine's clock passed the engine's
// bound (Engine::run sets the deadline on the virtual clock).
inline constexpr int kHangExit = 97;

// What an engine's run gives the clock as its deadline: ends the child
// with kHangExit at once.
[[noreturn]] void endAsHang();

// Runs engine.run(cell) in a forked child and brings its outcome back; a
// child that dies, or ends without an outcome, is a crash; kHangExit a hang.
// In a build without fork (Windows) the run happens in this process.
Outcome runIsolated(Engine& engine, const Cell* cell);

nlohmann::json toJson(const Outcome& outcome);
Outcome outcomeFromJson(const nlohmann::json& json);

}  // namespace zeffra::faults
