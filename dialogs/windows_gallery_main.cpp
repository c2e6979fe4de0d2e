// zeffra-windows-gallery: shows the update confirmation and the notice
// dialog in English, Traditional Chinese and Japanese on native windows and
// saves a picture of each into the folder given on the command line
// (TUpdateCfm-en.png, TShowMsg-zh.png, ...). Then, with the renderer as a
// person at the screen has it, it opens system message boxes that the
// program ends while their own loop runs: one closed by a close timer that
// finds it by its caption (a Latin and a Chinese caption), one answered No.
// Windows only (the Win32 renderer); scripts/windows-screenshots runs it
// under Wine. It ends with 1 when a window left no picture or a box did not
// end as it should, 2 on a bad command line.
#include "dialogs/confirm_dialogs.h"
#include "ui/application.h"
#include "ui/win32/win32_renderer.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace zeffra;

int missing = 0;

template <class Dialog>
void show(ui::win32::Win32Renderer& renderer, ui::Form& owner, const std::function<void(Dialog&)>& prepare,
          const std::string& folder, const std::string& name) {
  auto dialog = ui::newForm<Dialog>(&owner);
  prepare(*dialog);
  dialog->show();
  ui::application()->processMessages();
  ui::application()->processMessages();
  if (!renderer.saveScreenshot(*dialog, folder + "/" + name + ".png")) {
    std::fprintf(stderr, "zeffra-windows-gallery: no picture of %s\n", name.c_str());
    ++missing;
  }
  dialog->hide();
}

// Message boxes on the screen, ended by the program from a timer of the
// message loop while the system's box runs its own loop.
int checkMessageBoxes() {
  ui::win32::Win32Options options;
  options.unattended = false;
  ui::Application app(std::make_unique<ui::win32::Win32Renderer>(options));
  app.initialize();
  ui::Form main(nullptr, "TZeffraMain");
  main.caption = "Zeffra";
  main.setBounds(200, 150, 400, 300);
  main.show();

  int failures = 0;
  const auto expect = [&](const char* what, ui::ModalResult got, ui::ModalResult wanted) {
    if (got == wanted) return;
    std::fprintf(stderr, "zeffra-windows-gallery: %s ended with %s, not %s\n", what,
                 std::string(ui::resultName(got)).c_str(), std::string(ui::resultName(wanted)).c_str());
    ++failures;
  };
  ui::Timer timer;
  timer.interval = 100;
  const auto closeByCaption = [&](const std::string& caption) {
    timer.onTimer = [&app, caption](ui::Component*) {
      if (const ui::WindowHandle w = app.findWindow(caption)) app.closeWindow(w);
    };
    timer.enabled = true;
  };

  closeByCaption("Warning");
  expect("the box closed by its caption",
         app.messageBox("The drive is busy.", "Warning", ui::kMbOk | ui::kMbIconWarning), ui::ModalResult::Ok);
  closeByCaption("\u8b66\u544a");  // "Warning" in Chinese
  expect("the box with a Chinese caption",
         app.messageBox("\u5149\u789f\u6a5f\u5fd9\u788c\u4e2d\u3002", "\u8b66\u544a",
                        ui::kMbOkCancel | ui::kMbIconWarning),
         ui::ModalResult::Cancel);
  timer.onTimer = [&app](ui::Component*) {
    if (const ui::WindowHandle w = app.findWindow("Question")) app.answer(w, "No");
  };
  timer.enabled = true;
  expect("the Yes/No box", app.messageBox("Restart now?", "Question", ui::kMbYesNo | ui::kMbIconQuestion),
         ui::ModalResult::No);
  timer.enabled = false;
  main.hide();
  return failures;
}

// The pictures of the dialogs, drawn unattended.
void takePictures(const std::string& folder) {
  ui::win32::Win32Options options;
  options.unattended = true;
  auto owned = std::make_unique<ui::win32::Win32Renderer>(options);
  ui::win32::Win32Renderer& renderer = *owned;
  ui::Application app(std::move(owned));
  app.initialize();
  ui::Form owner(nullptr, "TZeffraMain");
  owner.caption = "Flash Program for VEXO DVD+-RW QX-3N4TR Ver 1.00(v1.00)";
  // Dialogs are placed over their owner: keep them on the screen.
  owner.setBounds(200, 150, 600, 450);

  const struct {
    int language;
    const char* suffix;
  } languages[] = {{0, "en"}, {1, "zh"}, {2, "ja"}};
  for (const auto& l : languages) {
    const std::string s = std::string("-") + l.suffix;
    const int lang = l.language;
    show<TUpdateCfm>(
        renderer, owner,
        [&](TUpdateCfm& d) {
          d.ApplyLanguage(lang);
          d.lblOldFW.caption = "KQ26";
          d.lblNewFW.caption = "KQ27";
        },
        folder, "TUpdateCfm" + s);
    show<TShowMsg>(
        renderer, owner, [&](TShowMsg& d) { d.ApplyLanguage(lang, 0); }, folder, "TShowMsg" + s);
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: zeffra-windows-gallery FOLDER\n", stderr);
    return 2;
  }
  const std::string folder = argv[1];
  std::error_code error;
  fs::create_directories(fs::path(folder), error);
  takePictures(folder);
  const int boxFailures = checkMessageBoxes();
  return missing == 0 && boxFailures == 0 ? 0 : 1;
}
