// The shell's "open" action: starting a program by name, as a user's
// double-click or a Run command would.
#pragma once

#include <string>

namespace zeffra::platform {

class Shell {
 public:
  virtual ~Shell() = default;

  // Starts `file` with `parameters`; a bare name is looked for the way the
  // shell searches (the program's own folder, the system and the Windows
  // directory). `hidden` starts it without a window. True when the program
  // was started; what it then does is not reported.
  virtual bool open(const std::string& file, const std::string& parameters, bool hidden) = 0;
};

}  // namespace zeffra::platform
