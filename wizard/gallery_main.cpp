// zeffra-wizard-gallery: shows every page of the OEM wizard once per
// language, so the Qt renderer saves a picture of each (ZEFFRA_SCREENSHOTS
// names the folder; QT_QPA_PLATFORM=offscreen needs no display). The
// pictures are named TMainOrvane-<page>-<language>.png. The wizard's texts
// are English in every language; what the language changes is the caption
// it copies from the main window (the package's title). The Verifying page
// is entered and left inside the window's creation, before it is first
// shown, so it has no picture of its own: the three Result pictures show
// where a verification run ends. Ends with 1 when a page left no picture.
#include "sim/backend/sim_backend.h"
#include "ui/application.h"
#include "ui/qt/qt_renderer.h"
#include "wizard/main_orvane.h"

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

// A main window with two drives: the first already up to date, the second
// offered KQ27; its update half done.
class GalleryHost : public wizard::WizardHost {
 public:
  explicit GalleryHost(std::string caption) : caption_(std::move(caption)) {}
  std::string caption() const override { return caption_; }
  std::vector<std::string> entries() const override {
    return {" D:    VEXO    DVD+-RW QX-3N4TR KQ27", " E:    VEXO    DVD+-RW QX-3N4TR KQ26"};
  }
  int selection() const override { return selected; }
  void select(int index) override { selected = index; }
  std::string oldRevision() const override { return selected == 0 ? "KQ27" : "KQ26"; }
  std::string newRevision() const override { return "KQ27"; }
  bool updateEnabled() const override { return selected != 0; }
  void startUpdate() override {}
  void close() override {}
  wizard::Progress progress() const override { return {0, 360, 1, done ? 360 : 150}; }
  bool updatedOnce() const override { return done; }

  int selected = 1;
  bool done = false;

 private:
  std::string caption_;
};

std::set<fs::path> picturesIn(const fs::path& folder) {
  std::set<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) out.insert(entry.path());
  return out;
}

int missing = 0;

// Makes a wizard, brings it to its page with `reach` (pictures of boxes on
// the way are dropped), then shows it for its picture.
void picture(ui::Form& owner, GalleryHost& host, std::vector<std::string> arguments,
             const std::function<void(TMainOrvane&)>& reach, const fs::path& folder, const std::string& name) {
  auto before = picturesIn(folder);
  auto wizard = ui::newForm<TMainOrvane>(&owner, host, std::move(arguments));
  reach(*wizard);
  for (const auto& path : picturesIn(folder)) {
    if (!before.count(path)) fs::remove(path);
  }
  before = picturesIn(folder);
  wizard->show();
  ui::application()->processMessages();
  ui::application()->processMessages();
  wizard->hide();
  bool saved = false;
  for (const auto& path : picturesIn(folder)) {
    if (before.count(path)) continue;
    fs::rename(path, folder / ("TMainOrvane-" + name + ".png"));
    saved = true;
  }
  if (!saved) {
    std::fprintf(stderr, "zeffra-wizard-gallery: no picture of %s\n", name.c_str());
    ++missing;
  }
}

}  // namespace

int main() {
  const char* shots = std::getenv("ZEFFRA_SCREENSHOTS");
  if (!shots || !*shots) {
    std::fputs("zeffra-wizard-gallery: set ZEFFRA_SCREENSHOTS to the folder for the pictures\n", stderr);
    return 2;
  }
  const fs::path folder = shots;
  fs::create_directories(folder);
  // A machine for what the pages do on the way (the next-logon value, the
  // restart request): nothing of the host's is touched.
  auto machine = sim::Machine::fromJson(nlohmann::json::object());
  sim::SimBackend backend(*machine);
  platform::ScopedBackend installed(backend);
  ui::qt::install();
  ui::Application app;
  app.initialize();
  app.answers().clear();
  ui::Form owner(nullptr, "TZeffraMain");

  const struct {
    const char* suffix;
    const char* caption;
  } languages[] = {
      {"en", "Flash Program for VEXO DVD+-RW QX-3N4TR Ver 1.00(v2.2.95)"},
      {"zh", "VEXO DVD+-RW QX-3N4TR 韌體更新程式 Ver 1.00(v2.2.95)"},
      {"ja", "VEXO DVD+-RW QX-3N4TR ファームウェア アップデート Ver 1.00(v2.2.95)"},
  };
  for (const auto& l : languages) {
    const std::string s = std::string("-") + l.suffix;
    GalleryHost host(l.caption);
    const auto next = [](TMainOrvane& w) { w.btnNextClick(&w.btnNext); };
    picture(owner, host, {}, [](TMainOrvane&) {}, folder, "Welcome" + s);
    picture(owner, host, {}, next, folder, "SelectDrive" + s);
    const auto waiting = [&](TMainOrvane& w) {
      app.answers().add("Warning", "Yes");
      next(w);
      next(w);
      w.tmrT1Timer(&w.tmrT1);
    };
    picture(owner, host, {}, waiting, folder, "Waiting" + s);
    picture(owner, host, {}, [&](TMainOrvane& w) {
      waiting(w);
      host.done = true;
      w.tmrT1Timer(&w.tmrT1);
      host.done = false;
    }, folder, "Complete" + s);
    const auto none = [](TMainOrvane&) {};
    picture(owner, host, {"/ORVANECHECK", "1", "KQ26"}, none, folder, "ResultSuccess" + s);
    picture(owner, host, {"/ORVANECHECK", "1", "KQ27"}, none, folder, "ResultMismatch" + s);
    picture(owner, host, {"/ORVANECHECK", "5", "KQ27"}, none, folder, "ResultNoDrive" + s);
  }
  return missing == 0 ? 0 : 1;
}
