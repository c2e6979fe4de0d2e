// TZeffraMain: the updater's one window. Its construction is the whole
// start-up: the package is decoded, the environment checked, the command
// line read, and every refusal ends the program from inside the
// construction by asking the application to terminate.
#pragma once

#include "package/descriptor.h"
#include "package/options.h"
#include "system/os_info.h"
#include "ui/application.h"
#include "ui/controls.h"
#include "ui/form.h"

#include <array>
#include <string>
#include <vector>

namespace zeffra {

class TZeffraMain : public ui::Form {
 public:
  static constexpr int kMaxJobs = 16;

  // `package` is the executable's own block (or a test's copy);
  // `arguments` the command line without the program name.
  TZeffraMain(PackageDescriptor package, std::vector<std::string> arguments);
  ~TZeffraMain() override;

  // ---- State ---------------------------------------------------------------
  int runningJobs = 0;
  int jobCount = 0;
  bool lastUpdateOk = false;
  bool updating = false;
  bool updatedOnce = false;
  OSInfo osInfo;
  std::string driveListText;
  std::array<int, kMaxJobs> itemDrive{};
  std::string closeCaption;
  int exitCode = 0;

  PackageDescriptor package;
  PackageOptions options;
  // True once the start-up asked the application to terminate.
  bool stopped() const { return stopped_; }

  // ---- Controls ------------------------------------------------------------
  ui::Label Label1{this, "Label1"};
  ui::ComboBox cboDrives{this, "cboDrives"};
  ui::BitmapButton cmdUpdate{this, "cmdUpdate"};
  ui::BitmapButton cmdClose{this, "cmdClose"};
  ui::Label lblUpdateMsg{this, "lblUpdateMsg"};
  ui::Label lblOldFW{this, "lblOldFW"};
  ui::Label lblTo{this, "lblTo"};
  ui::Label lblNewFW{this, "lblNewFW"};
  ui::Bevel Bevel1{this, "Bevel1"};
  ui::Label lblMsg{this, "lblMsg"};
  ui::ProgressBar pbar{this, "pbar"};
  ui::Label lblPercent{this, "lblPercent"};
  ui::Timer tmr{"tmr"};
  ui::Timer tmrCloseMsg{"tmrCloseMsg"};

  // ---- Handlers ------------------------------------------------------------
  void cmdCloseClick(ui::Component* sender);
  void tmrCloseMsgTimer(ui::Component* sender);

 private:
  void layOut();
  void construct(const std::vector<std::string>& arguments);
  void setWindowTexts();
  // Asks the application to terminate; the rest of the start-up is skipped.
  void stop();
  // A refusal's box: with option 25 the close timer is armed for `caption`
  // first. `shown` is false for the boxes the silent switch suppresses.
  bool boxAllowed() const;
  void armCloseTimer(const std::string& caption);

  bool stopped_ = false;
};

// The process-wide main window, set at the start of its construction.
TZeffraMain* mainWindow();

}  // namespace zeffra
