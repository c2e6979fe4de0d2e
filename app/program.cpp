#include "app/program.h"

#include "app/main_window.h"
#include "app/startup_rules.h"
#include "drive/drive_messages.h"
#include "flash/profile_store.h"
#include "package/descriptor.h"
#include "platform/platform.h"
#include "backends/select.h"
#include "platform/trace.h"
#include "ui/application.h"
#ifdef ZEFFRA_QT_RENDERER
#include "ui/qt/qt_renderer.h"
#endif
#ifdef ZEFFRA_WIN32_RENDERER
#include "ui/win32/win32_renderer.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace zeffra {
namespace {

int runApplication(const std::vector<std::string>& arguments) {
#ifdef ZEFFRA_QT_RENDERER
  // Real windows when a display is there; the headless loop otherwise.
  ui::qt::install();
#endif
#ifdef ZEFFRA_WIN32_RENDERER
  // Native windows on an interactive desktop; the headless loop otherwise.
  ui::win32::install();
#endif
  ui::Application app;
  app.initialize();
  app.title = "Zeffra";
  // Drive access shows its own few errors (a missing ASPI layer) as boxes.
  setDriveMessageBox([&app](const std::string& text, const std::string& caption, unsigned flags) {
    app.messageBox(text, caption, flags | ui::kMbTopMost);
  });
  int exitCode = kExitFailed;
  try {
    auto& main = app.createForm<TZeffraMain>(ownPackage(), arguments);
    if (main.options.silent || main.options.isSet(27)) app.showMainForm = false;
    app.run();
    exitCode = main.exitCode;
  } catch (const std::exception& e) {
    // Nothing may escape to the user as a crash: show what went wrong and
    // report a failed update.
    app.messageBox(e.what(), "Zeffra", ui::kMbOk | ui::kMbIconError | ui::kMbTopMost);
  }
  setDriveMessageBox({});
  return exitCode;
}

const char* tracePath() {
  const char* path = std::getenv("ZEFFRA_TRACE");
  return path && *path ? path : nullptr;
}

// The machine cannot be used: the reason, and in the trace (when it can be
// opened) the reason and the exit line, as a run that started would end.
int cannotStart(const std::string& reason) {
  const bool traced = tracePath() && platform::trace::open(tracePath());
  reportEnding(reason);
  if (traced) {
    platform::trace::write({{"type", "exit"}, {"code", kCannotStart}});
    platform::trace::close();
  }
  return kCannotStart;
}

}  // namespace

int runProgram(int argc, char** argv) {
  // A program whose flash profiles do not hang together would send drives
  // the wrong chip routine: it refuses to start.
  if (const auto problem = ProfileStore::builtIn().selfCheck()) {
    std::fprintf(stderr, "zeffra: the built-in flash profiles are damaged: %s\n", problem->c_str());
    return kCannotStart;
  }
  std::string error;
  auto backend = backends::openBackend(error);
  if (!backend) return cannotStart(error);
  platform::install(backend.get());
  if (tracePath() && !platform::trace::open(tracePath())) {
    std::fprintf(stderr, "zeffra: cannot open the trace file %s\n", tracePath());
    platform::install(nullptr);
    return kCannotStart;
  }

  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int exitCode = runApplication(arguments);

  platform::trace::write({{"type", "exit"}, {"code", exitCode}});
  platform::trace::close();
  if (!backend->commit(error)) std::fprintf(stderr, "zeffra: %s\n", error.c_str());
  platform::install(nullptr);
  return exitCode;
}

}  // namespace zeffra
