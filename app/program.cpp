#include "app/program.h"

#include "platform/platform.h"
#include "platform/select.h"
#include "platform/trace.h"

#include <cstdio>
#include <cstdlib>

namespace zeffra {

int runProgram(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::string error;
  auto backend = platform::openBackend(error);
  if (!backend) {
    std::fprintf(stderr, "zeffra: %s\n", error.c_str());
    return kCannotStart;
  }
  platform::install(backend.get());
  if (const char* tracePath = std::getenv("ZEFFRA_TRACE"); tracePath && *tracePath) {
    if (!platform::trace::open(tracePath)) {
      std::fprintf(stderr, "zeffra: cannot open the trace file %s\n", tracePath);
      platform::install(nullptr);
      return kCannotStart;
    }
  }

  const int exitCode = 0;

  platform::trace::write({{"type", "exit"}, {"code", exitCode}});
  platform::trace::close();
  if (!backend->commit(error)) std::fprintf(stderr, "zeffra: %s\n", error.c_str());
  platform::install(nullptr);
  return exitCode;
}

}  // namespace zeffra
