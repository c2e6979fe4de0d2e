// zeffra-windows-gallery: shows the update confirmation and the notice
// dialog in English, Traditional Chinese and Japanese on native windows and
// saves a picture of each into the folder given on the command line
// (TUpdateCfm-en.png, TShowMsg-zh.png, ...). Windows only (the Win32
// renderer); scripts/windows-screenshots runs it under Wine. It ends with 1
// when a window left no picture, 2 on a bad command line.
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: zeffra-windows-gallery FOLDER\n", stderr);
    return 2;
  }
  const std::string folder = argv[1];
  std::error_code error;
  fs::create_directories(fs::path(folder), error);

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
    show<TUpdateCfm>(renderer, owner, [&](TUpdateCfm& d) {
      d.ApplyLanguage(lang);
      d.lblOldFW.caption = "KQ26";
      d.lblNewFW.caption = "KQ27";
    }, folder, "TUpdateCfm" + s);
    show<TShowMsg>(renderer, owner, [&](TShowMsg& d) { d.ApplyLanguage(lang, 0); }, folder, "TShowMsg" + s);
  }
  return missing == 0 ? 0 : 1;
}
