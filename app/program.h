#pragma once

namespace zeffra {

// Exit code of a run that could not start at all (a machine folder that
// cannot be read, a trace that cannot be opened). The updater's own codes
// are 0, 258, 259, 1638 and 3010.
inline constexpr int kCannotStart = 1;

int runProgram(int argc, char** argv);

}  // namespace zeffra
