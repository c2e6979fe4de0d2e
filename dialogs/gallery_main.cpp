// zeffra-dialog-gallery: shows every dialog in every language once, so the
// Qt renderer saves a picture of each (ZEFFRA_SCREENSHOTS names the folder;
// QT_QPA_PLATFORM=offscreen needs no display). Each picture is then named
// after its dialog and language: TReboot-en.png, TReboot-zh.png, ... It
// ends with 1 when a dialog left no picture.
#include "dialogs/confirm_dialogs.h"
#include "dialogs/result_dialogs.h"
#include "ui/application.h"
#include "ui/qt/qt_renderer.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zeffra;

// An error opening the folder goes into `ec` and gives an empty set instead of throwing.
std::set<fs::path> picturesIn(const fs::path& folder) {
  std::set<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) out.insert(entry.path());
  return out;
}

// Counts the dialogs that left no picture; main's exit status is 1 when it is not zero.
int missing = 0;

template <class Dialog>
void show(ui::Form& owner, const std::function<void(Dialog&)>& prepare, const fs::path& folder,
          const std::string& name) {
  // A snapshot taken before the show, so any file that appears afterwards is credited to this
  // dialog.
  const auto before = picturesIn(folder);
  {
    // The inner scope destroys the dialog before the folder is looked at again.
    auto dialog = ui::newForm<Dialog>(&owner);
    prepare(*dialog);
    dialog->show();
    // The picture is expected to be written while pending messages are processed; two passes are
    // made before the window is hidden.
    ui::application()->processMessages();
    ui::application()->processMessages();
    dialog->hide();
  }
  bool saved = false;
  // Every new file is renamed to `<name>.png`; a picture of the same name from an earlier run is
  // replaced by the new one.
  for (const auto& path : picturesIn(folder)) {
    if (before.count(path)) continue;
    fs::rename(path, folder / (name + ".png"));
    saved = true;
  }
  if (!saved) {
    std::fprintf(stderr, "zeffra-dialog-gallery: no picture of %s\n", name.c_str());
    ++missing;
  }
}

}  // namespace

int main() {
  const char* shots = std::getenv("ZEFFRA_SCREENSHOTS");
  // A missing or empty variable ends with 2, apart from the 1 that means a missing picture.
  if (!shots || !*shots) {
    std::fputs("zeffra-dialog-gallery: set ZEFFRA_SCREENSHOTS to the folder for the pictures\n", stderr);
    return 2;
  }
  const fs::path folder = shots;
  fs::create_directories(folder);
  // The Qt renderer is installed before the application is created and initialized.
  ui::qt::install();
  ui::Application app;
  app.initialize();
  ui::Form owner(nullptr, "TZeffraMain");
  // The owner's caption is set before any dialog is made, since some language steps receive the
  // owner form.
  owner.caption = "Flash Program for VEXO DVD+-RW QX-3N4TR Ver 1.00(v1.00)";

  const struct {
    int language;
    const char* suffix;
  } languages[] = {{0, "en"}, {1, "zh"}, {2, "ja"}};
  for (const auto& l : languages) {
    const std::string s = std::string("-") + l.suffix;
    const int lang = l.language;
    // TfrmWarning, TfrmRestart and TShortMsg have no language step, so each language suffix gets
    // the same English window.
    show<TUpdateCfm>(owner, [&](TUpdateCfm& d) {
      d.ApplyLanguage(lang);
      d.lblOldFW.caption = "KQ26";
      d.lblNewFW.caption = "KQ27";
    }, folder, "TUpdateCfm" + s);
    show<TfrmWarning>(owner, [](TfrmWarning&) {}, folder, "TfrmWarning" + s);
    // TShowMsg is shown with edition code 0 only.
    show<TShowMsg>(owner, [&](TShowMsg& d) { d.ApplyLanguage(lang, 0); }, folder, "TShowMsg" + s);
    show<TEjectDisc>(owner, [&](TEjectDisc& d) { d.ApplyLanguage(lang); }, folder, "TEjectDisc" + s);
    show<TReboot>(owner, [&](TReboot& d) { d.ApplyLanguage(lang); }, folder, "TReboot" + s);
    show<TRebootPelcor>(owner, [&](TRebootPelcor& d) { d.ApplyLanguage(lang); }, folder, "TRebootPelcor" + s);
    show<TfrmRestart>(owner, [](TfrmRestart&) {}, folder, "TfrmRestart" + s);
    show<TMostUpdate>(owner, [&](TMostUpdate& d) { d.ApplyLanguage(lang); }, folder, "TMostUpdate" + s);
    show<TNoProperDrive>(owner, [&](TNoProperDrive& d) { d.ApplyLanguage(lang); }, folder, "TNoProperDrive" + s);
    show<TInvalidUser>(owner, [&](TInvalidUser& d) { d.ApplyLanguage(lang); }, folder, "TInvalidUser" + s);
    show<TShortMsg>(owner, [](TShortMsg&) {}, folder, "TShortMsg" + s);
  }
  // 0 when every dialog in every language left a picture, else 1.
  return missing == 0 ? 0 : 1;
}
