// TZeffraMain: the updater's one window. Its construction is the whole
// start-up: the package is decoded, the environment checked, the command
// line read, and every refusal ends the program from inside the
// construction by asking the application to terminate.
#pragma once

#include "drive/atapi_device.h"
#include "flash/job.h"
#include "package/descriptor.h"
#include "package/image_prep.h"
#include "package/options.h"
#include "port/mtk_driver.h"
#include "port/serial_driver.h"
#include "system/os_info.h"
#include "ui/application.h"
#include "ui/controls.h"
#include "ui/form.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zeffra {

class Parser;
class TMainOrvane;
namespace wizard {
class WizardHost;
}

// The three forms of a drive-list entry: with the adapter address (the
// vendor-command and kernel-driver engines), without it (edition 2), and
// the serial engine's port form.
enum class ListFormat { WithAddress, WithoutAddress, SerialPort };
std::string listEntryText(const DRIVE_ENTRY& entry, ListFormat format);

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

  // The update's jobs: each its own drive object (vendor-command engine)
  // and its worker. A worker frees itself once its termination handler has
  // run; the entry is only a note of which worker a job had.
  std::array<std::unique_ptr<AtapiDevice>, kMaxJobs> jobDevice;
  std::array<Parser*, kMaxJobs> jobWorker{};

  // The vendor-command engine; null when another engine is in use. The
  // kernel-driver and serial engines are not part of this build: a package
  // that asks for them is refused like an engine that cannot be made.
  std::unique_ptr<AtapiDevice> atapi;
  // The kernel-driver engine (option 11); null otherwise. Its one object
  // runs the update's one job.
  std::unique_ptr<MtkDriver> mtkDriver;
  // The serial engine (option 20 without 11), and the vendor-command
  // object its drive table is matched with; null otherwise
  // (main_window_serial.cpp).
  std::unique_ptr<TSerialDriver> serial;
  std::unique_ptr<AtapiDevice> matchEngine;
  int serialJobCode = kFlashFailed;
  static constexpr int kSerialRescanSeconds = 5;

  PackageDescriptor package;
  PackageOptions options;
  FirmwareImages images;
  // Edition 2's wizard once the window was first painted; null before and
  // in other editions.
  TMainOrvane* wizard = nullptr;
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

  // ---- Drive operations ----------------------------------------------------
  // Matching, the selection's hardware checks and the update talk to `atapi`
  // across waits that let window messages run (the register check waits
  // 250 ms twice, WaitReady polls). Input delivered during such a wait must
  // not start another operation on the same device: the second would select
  // another drive under the first one's feet. runDriveOperation() marks the
  // window busy while `operation` runs (nested calls from the window's own
  // code run inline); the input handlers ask driveBusy() first and either
  // defer themselves with afterDriveOperation() or drop the input (each
  // handler says which, and why).
  void runDriveOperation(const std::function<void()>& operation);
  bool driveBusy() const { return driveOperations_ > 0; }
  // Runs `work` once the drive operation in progress has ended, in the order
  // queued; at once when none is in progress.
  void afterDriveOperation(std::function<void()> work);

  // ---- Drive list ----------------------------------------------------------
  // Rebuilds the list, driveListText and itemDrive; matches the drives first.
  void fillDriveList();
  // The drive behind a list position; -1 when there is none.
  int driveAt(int listPosition) const;

  // ---- Handlers ------------------------------------------------------------
  void cboDrivesChange(ui::Component* sender);
  void cmdUpdateClick(ui::Component* sender);
  void cmdCloseClick(ui::Component* sender);
  void FormShow(ui::Component* sender);
  void FormPaint(ui::Component* sender);
  void FormDestroy(ui::Component* sender);
  void tmrTimer(ui::Component* sender);
  void tmrCloseMsgTimer(ui::Component* sender);
  // The termination handler of every flash worker: the last one to end
  // collects the results, re-identifies the drives and closes the update.
  void onWorkerDone(ui::Component* sender);
  // The power-management query: denied while an update runs.
  void onWindowMessage(ui::Form& form, ui::WindowMessage& message);
  // Starts or ends the time in which the machine must not suspend: the
  // flag the power query reads, and the machine's own hold on sleep.
  void setUpdating(bool on);

  // Progress callbacks of the port-level engines; safe from any thread (the
  // work is carried to the user-interface thread).
  void reportProgress(int percent);
  void reportStatus(const std::string& text);

 private:
  void layOut();
  void construct(const std::vector<std::string>& arguments);
  void setWindowTexts();
  void layOutRevisionLabels();
  // fillDriveList's work, inside its drive operation.
  void rebuildDriveList();
  // The kernel-driver engine's parts of the list, the selection, the update
  // and the result handler.
  void rebuildPortList();
  void showSelectedPortDrive(int position);
  void runPortUpdate();
  void reidentifyPortDrives();
  // The selection handler's work on the drive of the selected entry.
  void showSelectedDrive();
  // The button disabled, the revisions hidden, `message` in maroon.
  void showNotUpdatable(const std::string& message);
  bool createEngine();
  // The boot-time fallback: true when the next boot is prepared, the message
  // shown and the shutdown asked for.
  bool prepareNextBoot();
  bool checkRights();
  int matchedDriveCount() const;
  void handleNoMatch();
  // False when the user declined the start-up notice.
  bool showStartupNotice();
  void showError(const std::string& text, const std::string& caption);
  // Asks the application to terminate; the rest of the start-up is skipped.
  void stop();
  // A refusal's box: with option 25 the close timer is armed for `caption`
  // first. `shown` is false for the boxes the silent switch suppresses.
  bool boxAllowed() const;
  void armCloseTimer(const std::string& caption);

  // The update command's parts (its drive operation).
  void runUpdate();
  bool confirmationDue(const DRIVE_ENTRY& entry) const;
  bool confirmationShown() const { return boxAllowed(); }
  // TShowMsg, modal; `unattended` shows the variant the close timer ends,
  // whose answer is `unattendedAnswer`.
  bool askShowMsg(bool unattended, bool unattendedAnswer);
  // The job device of a taken drive; false when it cannot be made.
  void takeDrive(int drive);
  // The pre-flash steps of one job; false when the program is to end.
  void trayCheck(AtapiDevice& device, bool slotLoader, STRUCT_THREAD_PARAMETER& record, bool oneShot);
  bool ejectStep(AtapiDevice& device, int slot);
  void stopBackgroundFormat(AtapiDevice& device);
  void warningBox(const std::string& text);
  void setMessage(const std::string& text);
  // The result handler's parts.
  void reidentifyDrives();
  // The serial engine's side (main_window_serial.cpp).
  bool createSerialEngine();
  int serialMatchedCount() const;
  void rebuildSerialDriveList();
  void showSelectedSerialDrive();
  void runSerialUpdate();
  void onSerialWorkerDone(ui::Component* sender);
  void reidentifySerialDrives();
  void closeAfterSuccess();
  void restartMachine();

  bool stopped_ = false;
  std::vector<std::string> arguments_;
  std::unique_ptr<wizard::WizardHost> wizardHost_;
  bool wizardStarted_ = false;
  std::unique_ptr<AtapiDevice> portMatchDevice_;  // the matcher's device, kernel-driver engine
  int driveOperations_ = 0;
  std::vector<std::function<void()>> afterDriveOperation_;
  // A selection change waits for the operation in progress; several picks
  // meanwhile replay once, for the entry the list shows by then.
  bool selectionReplayQueued_ = false;
  // Bumped by every rebuild of the list: a pick made in an older list names
  // a position that means nothing now.
  unsigned listGeneration_ = 0;
};

// The process-wide main window, set at the start of its construction.
TZeffraMain* mainWindow();

}  // namespace zeffra
