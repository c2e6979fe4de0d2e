/*
 * Runs the updater's main window from start-up to result. The constructor lays out the controls
 * and then, in one pass, decodes the package options, reads the command line, creates one of three
 * drive engines (kernel driver, serial or ATAPI), checks rights, fills and matches the drive list,
 * deciphers the slot images and may start the update at once; each refusal calls stop() and
 * returns. Drive work goes through runDriveOperation, a depth count: a drive pick made while it is
 * raised is replayed afterwards, and an Update click is dropped. runUpdate gives each job its own
 * device object and worker, and onWorkerDone collects the results once the last worker ends,
 * re-reads the drives and closes the way the edition asks. Power suspend queries are denied while
 * updating is set.
 */
#include "app/main_window.h"

#include "app/command_line.h"
#include "app/drive_matching.h"
#include "app/parser.h"
#include "app/startup_rules.h"
#include "app/window_texts.h"
#include "dialogs/confirm_dialogs.h"
#include "dialogs/result_dialogs.h"
#include "package/boot_time.h"
#include "platform/platform.h"
#include "platform/pump.h"
#include "platform/trace.h"
#include "wizard/main_orvane.h"

#include <cstdio>
#include <cstring>

namespace zeffra {
namespace {

// The one window mainWindow() hands out. The constructor sets it, and the destructor clears it
// only if it still points at the window being destroyed.
TZeffraMain* gMainWindow = nullptr;

// Only name, height, colour and boldness are set; every other font field keeps the value a
// default-built ui::Font has.
ui::Font font(const char* name, int height, ui::Color color, bool bold = false) {
  ui::Font f;
  f.name = name;
  f.height = height;
  f.color = color;
  f.style.bold = bold;
  return f;
}

// The six captions setWindowTexts copies, in this order, to Label1, lblUpdateMsg, lblTo, lblMsg,
// cmdUpdate and cmdClose.
struct WindowTexts {
  const char* label1;
  const char* updateMsg;
  const char* to;
  const char* msg;
  const char* update;
  const char* close;
};

// Any language other than the two named falls to English. Only the English texts depend on the
// edition: editions 3 and 5 label the button "Start" and every other edition labels it "Update".
WindowTexts windowTexts(Language language, int edition) {
  switch (language) {
    case Language::TraditionalChinese:
      return {"請選擇您要更新的光碟機", "光碟機韌體將被更新 , 從", "到", "狀態訊息", "更新", "關閉"};
    case Language::Japanese:
      return {"対象ドライブを選択して下さい。", "ファームウェアをアップデートします。", "->", "メッセージ",
              "アップデート", "クローズ"};
    default:
      return {"Please select target drive", "it will be updated from", "To", "Message",
              edition == 3 || edition == 5 ? "Start" : "Update", "Close"};
  }
}

// The main window as the wizard may touch it.
class MainWindowHost final : public wizard::WizardHost {
 public:
  // Every call reads or drives the window's own controls and handlers, so the wizard sees and
  // triggers exactly what a user of the window would.
  explicit MainWindowHost(TZeffraMain& main) : main_(main) {}
  std::string caption() const override { return main_.caption.str(); }
  std::vector<std::string> entries() const override { return main_.cboDrives.items; }
  int selection() const override { return main_.cboDrives.itemIndex; }
  // Goes through cboDrivesChange as a user pick would, so the revision labels and the button
  // follow the new entry; while a drive operation runs, the pick is deferred like any other.
  void select(int index) override {
    main_.cboDrives.itemIndex = index;
    main_.cboDrivesChange(&main_.cboDrives);
  }
  std::string oldRevision() const override { return main_.lblOldFW.caption.str(); }
  std::string newRevision() const override { return main_.lblNewFW.caption.str(); }
  bool updateEnabled() const override { return main_.cmdUpdate.enabled; }
  // Through cmdUpdateClick, so a wizard's start that lands during a drive operation is dropped
  // just like a click.
  void startUpdate() override { main_.cmdUpdateClick(&main_.cmdUpdate); }
  void close() override { main_.cmdCloseClick(&main_.cmdClose); }
  // Gives the bar's range, step and position in that order; runUpdate sets the range to 0–360 and
  // the kernel-driver run sets it to 0–100.
  wizard::Progress progress() const override {
    return {main_.pbar.min, main_.pbar.max, main_.pbar.step, main_.pbar.position};
  }
  bool updatedOnce() const override { return main_.updatedOnce; }

 private:
  TZeffraMain& main_;
};

}  // namespace

// Null before the first window is constructed and again after it is destroyed.
TZeffraMain* mainWindow() { return gMainWindow; }

// The SerialPort format prints the port word as four hex digits, A0 for LUN 0 and B0 for any other
// LUN, then up to 28 characters of the name: port 0x01F0 on LUN 0 gives "[01F0/A0] " followed by
// the name. The other two formats right-align the name in 24 columns and the revision in 4;
// WithAddress puts adapter-path-target-LUN in front, with the adapter in two columns ("1" shows as
// " 1-0-0-0"). snprintf cuts anything past 159 characters.
std::string listEntryText(const DRIVE_ENTRY& entry, ListFormat format) {
  char text[160];
  if (format == ListFormat::SerialPort) {
    std::snprintf(text, sizeof text, "[%04X/%02X] %.28s", entry.portWord, entry.lun == 0 ? 0xA0 : 0xB0,
                  entry.vendorProduct);
    return text;
  }
  // A root whose first character is "0" shows a blank there.
  char root[3] = {entry.rootPath[0], entry.rootPath[0] ? entry.rootPath[1] : '\0', 0};
  if (root[0] == '0') root[0] = ' ';
  if (format == ListFormat::WithoutAddress) {
    std::snprintf(text, sizeof text, "%.2s%24s %4s", root, entry.vendorProduct, entry.revision);
  } else {
    std::snprintf(text, sizeof text, "%2d-%d-%d-%d %.2s%24s %4s", entry.adapter, entry.pathId, entry.target, entry.lun,
                  root, entry.vendorProduct, entry.revision);
  }
  return text;
}

// package and images are both built from the same descriptor. The arguments are kept because
// edition 2's wizard is handed them later in FormPaint. construct runs last and may already have
// called stop() by the time the constructor returns.
TZeffraMain::TZeffraMain(PackageDescriptor ownPackage, std::vector<std::string> arguments)
    : Form(nullptr, "TZeffraMain"), package(ownPackage), images(ownPackage), arguments_(arguments) {
  gMainWindow = this;
  // The machine's suspend query reaches the window as the power message.
  platform::power().setSuspendQueryHandler([this] {
    constexpr std::uintptr_t kQuerySuspend = 0;
    ui::WindowMessage message{ui::kMessagePowerBroadcast, kQuerySuspend, 0};
    sendMessage(message);
    return message.handled && message.result == 0x424D5144;
  });
  layOut();
  construct(arguments);
}

// Teardown order matters here: the workers first, then the global handlers, then the engines in
// FormDestroy.
TZeffraMain::~TZeffraMain() {
  // A worker still running uses its job's drive object and image: it ends
  // before they go, and its end no longer reaches this window.
  for (Parser*& worker : jobWorker) {
    if (!worker) continue;
    // The end handler is cleared before waiting, so a worker that finishes during waitFor cannot
    // call onWorkerDone on a window that is being torn down.
    worker->onTerminate = {};
    worker->waitFor();
    worker = nullptr;
  }
  // The handler captures this and must not outlive the window. The sleep hold is released because
  // an update may still have been running.
  platform::power().setSuspendQueryHandler({});
  platform::power().holdSleep(false);
  FormDestroy(this);
  if (gMainWindow == this) gMainWindow = nullptr;
}

// The pixel geometry is fixed. The left and top of the three revision labels set here hold only
// until layOutRevisionLabels places them after their captions. The event handlers are wired at the
// end, once every control exists.
void TZeffraMain::layOut() {
  setClientSize(494, 140);
  borderStyle = ui::BorderStyle::Single;
  borderIcons = {true, false, false, false};
  formStyle = ui::FormStyle::StayOnTop;
  position = ui::FormPosition::ScreenCenter;
  color = ui::clBtnFace;
  font = ui::Font{};
  font.name = "MS Sans Serif";
  font.height = -11;

  Label1.setBounds(12, 4, 128, 14);
  Label1.caption = "Please select target drive :";
  Label1.font = ::zeffra::font("Arial", -11, ui::clBlack);
  cboDrives.setBounds(8, 24, 374, 24);
  cboDrives.font = ::zeffra::font("Courier New", -13, ui::clWindowText);
  cboDrives.itemHeight = 16;
  cboDrives.style = ui::ComboStyle::DropDownList;
  cmdUpdate.setBounds(386, 24, 106, 25);
  cmdUpdate.caption = "&Update";
  cmdUpdate.font = ::zeffra::font("Tahoma", -11, ui::clBtnText, true);
  cmdUpdate.modalResult = ui::ModalResult::Ok;
  cmdUpdate.numGlyphs = 2;
  cmdClose.setBounds(386, 52, 106, 25);
  cmdClose.setKind(ui::ButtonKind::Close);
  cmdClose.font = ::zeffra::font("Tahoma", -11, ui::clBtnText, true);
  cmdClose.onClick = ui::handler(this, &TZeffraMain::cmdCloseClick);
  lblUpdateMsg.setBounds(11, 56, 104, 14);
  lblUpdateMsg.font = ::zeffra::font("Arial", -11, ui::clBlack);
  lblOldFW.setBounds(187, 56, 28, 13);
  lblOldFW.caption = "XXXX";
  lblOldFW.font = ::zeffra::font("Tahoma", -11, ui::clNavy, true);
  lblTo.setBounds(230, 56, 9, 14);
  lblTo.caption = "to";
  lblTo.font = ::zeffra::font("Arial", -11, ui::clBlack);
  lblNewFW.setBounds(252, 56, 28, 13);
  lblNewFW.caption = "XXXX";
  lblNewFW.font = ::zeffra::font("Tahoma", -11, ui::clNavy, true);
  Bevel1.setBounds(8, 84, 484, 49);
  Bevel1.shape = ui::BevelShape::Frame;
  lblMsg.setBounds(16, 92, 50, 13);
  lblMsg.caption = "Message";
  lblMsg.font = ::zeffra::font("Tahoma", -11, ui::clNavy, true);
  pbar.setBounds(16, 112, 429, 13);
  pbar.min = 0;
  pbar.max = 100;
  pbar.smooth = true;
  lblPercent.setBounds(448, 112, 34, 13);
  lblPercent.caption = "100%";
  lblPercent.font = ::zeffra::font("Tahoma", -11, ui::clNavy, true);
  // tmr drives the progress animation every 100 ms while jobs run. tmrCloseMsg closes a box by its
  // caption; construct replaces its 2000 ms interval with the one the options give.
  tmr.enabled = false;
  tmr.interval = 100;
  tmrCloseMsg.enabled = false;
  tmrCloseMsg.interval = 2000;
  tmrCloseMsg.onTimer = ui::handler(this, &TZeffraMain::tmrCloseMsgTimer);
  tmr.onTimer = ui::handler(this, &TZeffraMain::tmrTimer);
  cboDrives.onChange = ui::handler(this, &TZeffraMain::cboDrivesChange);
  cmdUpdate.onClick = ui::handler(this, &TZeffraMain::cmdUpdateClick);
  onShow = ui::handler(this, &TZeffraMain::FormShow);
  onPaint = ui::handler(this, &TZeffraMain::FormPaint);
  // Every window message passes through here, but onWindowMessage acts only on power broadcasts.
  onMessage = [this](ui::Form& form, ui::WindowMessage& message) { onWindowMessage(form, message); };
}

// Each step relies on the ones before it. The options are decoded before anything reads them, the
// command line is read before the silent switch is applied, and the revision mode is decided
// before createEngine reads extendedRevisionMode. Every refusal ends in stop() followed by return.
void TZeffraMain::construct(const std::vector<std::string>& arguments) {
  // Match rows hold at most 7 characters of each revision.
  package.normaliseRows();
  // The caption is taken after the rows are normalised, from the package as loaded; a firmware
  // file named on the command line is read only later.
  caption = package.windowCaption();

  // decode returns an error only when a position of the option string is invalid; in that case
  // nothing else of the start-up runs.
  if (const auto error = options.decode(package)) {
    // The package is unusable: say which position is at fault and end with
    // a code installers see as a failure.
    exitCode = kExitInvalidPackage;
    ui::application()->messageBox(error->message(), "Error", ui::kMbOk | ui::kMbIconError | ui::kMbTopMost);
    stop();
    return;
  }
  // initialExitCode gives the code a run ends with unless a later step sets another: a failed job,
  // a skipped drive, a required restart, or 0 after success.
  tmrCloseMsg.interval = options.closeMessageMilliseconds();
  exitCode = initialExitCode(options.edition());

  // Option 19 refuses to flash when the power status says the battery is not good enough.
  if (options.isSet(19) && batteryRefuses(platform::facts().powerStatus())) {
    // The command line is not read yet: this box is shown even in silent mode.
    armCloseTimer("Warning");
    ui::application()->messageDialog(batteryText(options.language()), ui::MessageDialogType::Warning);
    stop();
    return;
  }

  // The texts depend on the language and the edition, both read from the decoded options.
  setWindowTexts();

  // Edition 2's verification run after the restart: its arguments belong
  // to the wizard, not to the switches and firmware files read here.
  const bool verifying = options.edition() == 2 && verificationRun(arguments).has_value();
  // An empty argument list is passed for a verification run, so readCommandLine still runs with
  // the options and the package but finds no switch in it.
  const auto commandLine = readCommandLine(verifying ? std::vector<std::string>{} : arguments, options, package, [this] {
    ui::application()->messageBox(kHelpText, "Help", ui::kMbOk | ui::kMbIconInformation | ui::kMbTopMost);
  });
  // A termination the command line asked for leaves the rest of the start-up
  // without effect. No window is shown for it (installers rely on a silent
  // end), but each refusal says why on standard error and in the trace.
  for (const auto& reason : commandLine.refusals) reportEnding(reason);
  if (commandLine.terminate) {
    stop();
    return;
  }
  // The silent switch is known only after the command line has been read, so its effects on the
  // options are applied here and not earlier.
  if (options.silent) options.applySilentSwitch();
  // The rows are final now (a firmware file has replaced them): the one
  // decision of the revision mode, which the drive objects and the matching
  // both read.
  options.decideRevisionMode(package);

  // The package is checked against the image count taken from the options: a package with no
  // firmware for that count ends with the no-firmware error.
  if (!package.carriesFirmware(options.imageCount())) {
    armCloseTimer("Error");
    if (boxAllowed()) {
      ui::application()->messageDialog(noFirmwareText(options.language()), ui::MessageDialogType::Error);
    }
    stop();
    return;
  }

  // Progress display at rest.
  lblMsg.caption = "";
  lblPercent.caption = "0 %";
  pbar.position = 0;
  updatedOnce = false;
  updating = false;

  // createEngine returns false only when the serial engine cannot be made; the other two engines
  // always report success.
  if (!createEngine()) {
    const auto caption = engineErrorCaption(options.language());
    armCloseTimer(caption);
    if (boxAllowed()) showError(engineErrorText(options.language()), caption);
    stop();
    return;
  }
  if (!checkRights()) {
    stop();
    return;
  }

  // The selected entry is shown after the list's own operation has ended, so this first showing is
  // never deferred.
  fillDriveList();
  cboDrivesChange(&cboDrives);

  // With no drive at all, a package with the boot-time fallback prepares
  // flashing at the next boot and shuts the machine down. When nothing could
  // be prepared for that boot it ends like a package that matched nothing.
  constexpr std::uint8_t kBootFallbackFlag = 0x08;
  // Applies only to the ATAPI engine seeing no drive at all. When prepareNextBoot fails, the code
  // falls through to the count below, which is 0 with no drive, so handleNoMatch reports as for
  // any package that matched nothing.
  if (atapi && atapi->DriveCount() == 0 && (package.packageFlags() & kBootFallbackFlag) != 0 && prepareNextBoot()) {
    stop();
    return;
  }
  if (matchedDriveCount() == 0) {
    handleNoMatch();
    stop();
    return;
  }

  // Deciphering happens only once at least one matched drive exists.
  const auto deciphered = images.decipherSlots(options);
  if (deciphered.outcome != DecipherOutcome::NothingToDo && deciphered.outcome != DecipherOutcome::Deciphered) {
    // The images do not lie where the package says, or lie over each other
    // and would be garbled: nothing was deciphered.
    armCloseTimer("Error");
    if (boxAllowed()) {
      ui::application()->messageDialog(noFirmwareText(options.language()), ui::MessageDialogType::Error);
    }
    stop();
    return;
  }

  if (!showStartupNotice()) {
    stop();
    return;
  }

  // The window offers no Close command: the separator and Close go from the
  // system menu.
  removeSystemMenuItem(5);
  removeSystemMenuItem(5);

  // Silent mode and option 27 both hide the window and start at once. Option 7 instead starts from
  // FormShow, once the window has been shown.
  if (options.silent || options.isSet(27)) {
    ui::application()->showMainForm = false;
    cmdUpdateClick(&cmdUpdate);
  }
}

bool TZeffraMain::prepareNextBoot() {
  // The images are deciphered for the boot-time flash only when they come from the package rather
  // than from a file and option 29 is set.
  const bool decipher = !options.imageFromFile && options.isSet(29);
  if (prepareBootTimeFlash(package, decipher, osInfo) != BootPreparation::Prepared) {
    // Nothing waits for the next boot: telling the user that the flash goes
    // on there and shutting down would leave the drive as it is. The no-match
    // report says instead that no drive was found.
    return false;
  }
  // Shown whatever the silent switch says: the machine is about to go off.
  ui::application()->messageBox(kBootTimeMessage, "Error", ui::kMbOk | ui::kMbIconError | ui::kMbTopMost);
  // The shutdown waits for the box to be dismissed, so the message is seen before the machine goes
  // off.
  osInfo.ShutDown();
  return true;
}

// Option 11 selects the kernel-driver engine and option 20 the serial engine, with 11 taking
// precedence; otherwise the ATAPI engine is used, in revision mode 1 when the extended revision
// mode was decided. The flash block size comes from the package.
bool TZeffraMain::createEngine() {
  if (options.isSet(11)) {
    mtkDriver = std::make_unique<MtkDriver>();
    mtkDriver->InstallAndOpen();  // a driver that cannot be opened lists no drive
    return true;
  }
  if (options.isSet(20)) return createSerialEngine();
  atapi = std::make_unique<AtapiDevice>(options.extendedRevisionMode ? 1 : 0);
  atapi->blockSize = static_cast<std::uint32_t>(package.flashBlockSize());
  return true;
}

// Option 22 skips the check. The last open error comes from the engine in use, or is 0 for the
// serial engine. On an NT system without administrator rights it is forced to 5, and only the
// value 5 counts as a refusal.
bool TZeffraMain::checkRights() {
  if (options.isSet(22)) return true;
  std::uint32_t openError = atapi ? atapi->lastOpenError : mtkDriver ? mtkDriver->lastOpenError : 0;
  if (osInfo.IsNT() && !osInfo.IsAdministrator()) openError = 5;
  if (openError != 5) return true;

  const auto language = options.language();
  const int edition = options.edition();
  // Editions 1 and 9, and the Japanese language in any edition, get the dialog form; every other
  // case gets the plain error box. Either way the method returns false, so construct stops.
  if (edition == 1 || edition == 9 || language == Language::Japanese) {
    auto dialog = ui::newForm<TInvalidUser>(this);
    dialog->ownerForm = this;
    dialog->ApplyLanguage(options.value(1));
    // The close timer looks for the dialog's own caption, which the
    // language step chose.
    if (options.isSet(25)) armCloseTimer(dialog->makeUnattended());
    if (boxAllowed()) dialog->showModal();
  } else {
    const auto caption = engineErrorCaption(language);
    armCloseTimer(caption);
    if (boxAllowed()) showError(rightsErrorText(language), caption);
  }
  return false;
}

void TZeffraMain::showError(const std::string& text, const std::string& boxCaption) {
  ui::application()->messageBox(text, boxCaption, ui::kMbOk | ui::kMbIconError | ui::kMbTopMost);
}

// On the kernel-driver engine the fixed positions are counted first; only when none is present and
// matched are the present drives counted again, this time found through FindPresent. The ATAPI
// engine counts its own entries, and with no engine at all the count is 0.
int TZeffraMain::matchedDriveCount() const {
  if (mtkDriver) {
    int matched = 0;
    for (int p = 0; p < kPositions; ++p) {
      const auto& entry = mtkDriver->EntryAt(p);
      if (entry.present && entry.matched) ++matched;
    }
    if (matched == 0) {
      for (int n = 0; n < mtkDriver->PresentCount(); ++n) {
        const DRIVE_ENTRY* entry = mtkDriver->FindPresent(n);
        if (entry && entry->present && entry->matched) ++matched;
      }
    }
    return matched;
  }
  if (serial) return serialMatchedCount();
  if (!atapi) return 0;
  int matched = 0;
  for (int n = 0; n < atapi->DriveCount(); ++n) {
    const auto* entry = atapi->EntryAt(n);
    if (entry && entry->present && entry->matched) ++matched;
  }
  return matched;
}

// Edition 8 also records the no-match exit code. Editions that are in neither list (4, 6, 7 and
// others) end with no message.
void TZeffraMain::handleNoMatch() {
  const int edition = options.edition();
  if (edition == 1 || edition == 9) {
    auto dialog = ui::newForm<TNoProperDrive>(this);
    dialog->ownerForm = this;
    dialog->ApplyLanguage(options.value(1));
    if (options.isSet(25)) armCloseTimer(dialog->makeUnattended());
    if (boxAllowed()) dialog->showModal();
    return;
  }
  if (edition == 8) exitCode = kExitNoMatchingDrive;
  if (edition == 0 || edition == 2 || edition == 3 || edition == 5 || edition == 8 || edition == 10) {
    armCloseTimer("Error");
    if (boxAllowed()) {
      ui::application()->messageBox(noMatchText(options.language(), package.modelText(), driveListText), "Error",
                                    ui::kMbOk | ui::kMbIconError | ui::kMbTopMost);
    }
  }
}

// Returning false means construct stops. For edition 1, option 9's value 0 shows nothing, and any
// other value shows an OK/Cancel list where only Cancel stops. For the notice editions, value 1 or
// 2 shows the notice, and value 2 asks for its second form.
bool TZeffraMain::showStartupNotice() {
  const int edition = options.edition();
  const int variant = options.value(9);
  auto* app = ui::application();
  if (edition == 1) {
    if (variant == 0) return true;
    const auto answer = app->messageBox(startupChecklist(options.language()), "Warning",
                                        ui::kMbOkCancel | ui::kMbIconInformation | ui::kMbTopMost);
    return answer != ui::ModalResult::Cancel;
  }
  const bool noticeEdition = edition == 0 || edition == 2 || edition == 3 || edition == 5 || edition == 8 ||
                             edition == 10;
  if (!noticeEdition || (variant != 1 && variant != 2)) return true;
  const auto text = startupNotice(options.language(), package.modelText(), variant == 2);
  // When unattended (option 25, except in edition 2), the box is OK-only, the close timer
  // dismisses it and the run always goes on; attended, the box asks Yes/No and only Yes goes on.
  if (options.isSet(25) && edition != 2) {
    closeCaption = "Warning";
    tmrCloseMsg.enabled = true;
    app->messageBox(text, "Warning", ui::kMbOk | ui::kMbIconInformation | ui::kMbTopMost);
    return true;
  }
  const auto answer = app->messageBox(text, "Warning", ui::kMbYesNo | ui::kMbIconInformation | ui::kMbTopMost);
  return answer == ui::ModalResult::Yes;
}

// ------------------------------------------------------------ drive list

void TZeffraMain::runDriveOperation(const std::function<void()>& operation) {
  // The count is raised for exactly as long as operation runs and is lowered even if operation
  // throws. Copying is deleted so that one guard can never lower the count twice.
  struct Depth {
    int& count;
    explicit Depth(int& n) : count(n) { ++count; }
    ~Depth() { --count; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
  };
  {
    Depth depth(driveOperations_);
    operation();
  }
  if (driveBusy()) return;  // the outer operation replays what was deferred
  // Only the outermost call drains the queue, in the order the work was queued. Work queued by a
  // drained item runs in the same loop, because emptiness is checked again before each item.
  while (!afterDriveOperation_.empty()) {
    auto work = std::move(afterDriveOperation_.front());
    afterDriveOperation_.erase(afterDriveOperation_.begin());
    work();
  }
}

// When the device is free the work runs at once; otherwise it waits in the queue until the
// outermost runDriveOperation ends.
void TZeffraMain::afterDriveOperation(std::function<void()> work) {
  if (!driveBusy()) {
    work();
    return;
  }
  afterDriveOperation_.push_back(std::move(work));
}

// fillDriveList also resets the replay flag. A replay that was already queued then finds the
// generation changed and does nothing, and a later pick can queue anew.
void TZeffraMain::fillDriveList() {
  runDriveOperation([this] {
    rebuildDriveList();
    // A pick made in the old list, or while it was rebuilt, names a
    // position that means nothing now.
    ++listGeneration_;
    selectionReplayQueued_ = false;
  });
}

// The list, its text and the position map are rebuilt from empty. Option 12 keeps only present and
// matched drives, and at most kMaxJobs entries are listed. itemDrive maps each list position to
// the engine's drive index.
void TZeffraMain::rebuildDriveList() {
  cboDrives.clear();
  driveListText.clear();
  itemDrive.fill(0);
  if (mtkDriver) {
    rebuildPortList();
    return;
  }
  if (serial) return rebuildSerialDriveList();
  if (!atapi) return;
  DriveMatcher(*atapi, package, options).matchDrives();
  const bool onlyMatched = options.isSet(12);
  for (int n = 0; n < atapi->DriveCount(); ++n) {
    const DRIVE_ENTRY* entry = atapi->EntryAt(n);
    if (!entry) continue;
    if (onlyMatched && !(entry->present && entry->matched)) continue;
    if (static_cast<int>(cboDrives.items.size()) >= kMaxJobs) break;
    const auto text =
        listEntryText(*entry, options.edition() == 2 ? ListFormat::WithoutAddress : ListFormat::WithAddress);
    driveListText += text + "\n";
    itemDrive[cboDrives.items.size()] = n;
    cboDrives.items.push_back(text);
  }
  // The last matched drive ends up selected.
  if (!cboDrives.items.empty()) cboDrives.itemIndex = 0;
  // With the entries [unmatched, matched, matched], the index goes 0 → 1 → 2, so the third entry
  // is selected.
  for (int i = 0; i < static_cast<int>(cboDrives.items.size()); ++i) {
    const DRIVE_ENTRY* entry = atapi->EntryAt(itemDrive[static_cast<std::size_t>(i)]);
    if (entry && entry->present && entry->matched) cboDrives.itemIndex = i;
  }
}

// Returns -1 for any position outside the list, which includes the -1 index of an empty combo.
int TZeffraMain::driveAt(int listPosition) const {
  if (listPosition < 0 || listPosition >= static_cast<int>(cboDrives.items.size())) return -1;
  return itemDrive[static_cast<std::size_t>(listPosition)];
}

void TZeffraMain::cboDrivesChange(ui::Component*) {
  if (driveBusy()) {
    // Deferred, not dropped: the list already shows the new entry, so the
    // labels and the button must follow it once the device is free. Only the
    // entry shown last counts, so several picks meanwhile replay once; a
    // pick made in a list that has been rebuilt since is not replayed (the
    // rebuild shows its own selection).
    if (!selectionReplayQueued_) {
      selectionReplayQueued_ = true;
      // The generation is taken when the replay is queued. A rebuild in between bumps
      // listGeneration_, and the closure then returns without replaying.
      afterDriveOperation([this, generation = listGeneration_] {
        if (generation != listGeneration_) return;
        selectionReplayQueued_ = false;
        cboDrivesChange(&cboDrives);
      });
    }
    return;
  }
  runDriveOperation([this] { showSelectedDrive(); });
}

// When a drive cannot be opened, its entry is treated as missing. For a matched entry, failing the
// revision-generation check (unless option 30 is set) or the register check clears matched on the
// entry itself, and the entry stays unmatched until the next rebuild.
void TZeffraMain::showSelectedDrive() {
  if (serial) return showSelectedSerialDrive();
  const int drive = driveAt(cboDrives.itemIndex);
  if (mtkDriver) {
    if (drive >= 0) showSelectedPortDrive(drive);
    return;
  }
  if (!atapi || drive < 0) return;
  DRIVE_ENTRY* entry = atapi->SelectDrive(static_cast<std::int16_t>(drive)) ? atapi->EntryAt(drive) : nullptr;
  if (!entry) {
    // The drive cannot be opened now: nothing may be offered for it, and
    // nothing of the drive shown before may stay on screen.
    showNotUpdatable(notAllowedText(options.language()));
    return;
  }
  if (entry->matched) {
    DriveMatcher matcher(*atapi, package, options);
    if ((!options.isSet(30) && !matcher.revisionGenerationCheck(entry->slot)) || !matcher.registerCheck(entry->slot)) {
      entry->matched = 0;
    }
  }
  const int edition = options.edition();
  // Editions 3 and 5 treat a drive that would be downgraded, or that already has the same
  // revision, as up to date and refuse the update.
  const bool latestAlready = (edition == 3 || edition == 5) && (entry->confirmDowngrade || entry->sameRevision);
  if (entry->matched && !latestAlready) {
    cmdUpdate.enabled = true;
    lblOldFW.visible = lblTo.visible = lblNewFW.visible = true;
    lblUpdateMsg.caption = updateFromText(options.language());
    lblUpdateMsg.font.color = ui::clBlack;
    lblTo.font.color = ui::clBlack;
    // Package slots are numbered from 1 while entry slots start at 0. Both revision labels show at
    // most four characters, and the old revision stops earlier at a NUL.
    lblNewFW.caption = std::string(package.newRevision(entry->slot + 1).substr(0, 4));
    lblOldFW.caption = std::string(entry->revision, strnlen(entry->revision, 4));
    // The layout of FormShow, without its automatic start.
    layOutRevisionLabels();
    return;
  }
  showNotUpdatable(entry->matched ? std::string(kLatestFirmwareText) : notAllowedText(options.language()));
}

// Disables the button and hides the three revision labels, so nothing of a drive shown before
// stays on screen.
void TZeffraMain::showNotUpdatable(const std::string& message) {
  cmdUpdate.enabled = false;
  lblOldFW.visible = lblTo.visible = lblNewFW.visible = false;
  lblUpdateMsg.caption = message;
  lblUpdateMsg.font.color = ui::clMaroon;
}

// The three labels follow lblUpdateMsg with 10-pixel gaps and are centred on its height. With
// lblUpdateMsg at left 11 and width 104, and the labels 28, 9 and 28 wide, the lefts come out as
// 125, 163 and 182.
void TZeffraMain::layOutRevisionLabels() {
  lblOldFW.left = lblUpdateMsg.left + lblUpdateMsg.width + 10;
  lblTo.left = lblOldFW.left + lblOldFW.width + 10;
  lblNewFW.left = lblTo.left + lblTo.width + 10;
  for (ui::Label* label : {&lblOldFW, &lblTo, &lblNewFW}) {
    label->top = lblUpdateMsg.top + lblUpdateMsg.height / 2 - label->height / 2;
  }
}

void TZeffraMain::FormShow(ui::Component*) {
  layOutRevisionLabels();
  // Option 7 starts the update as soon as the window is shown; runUpdate then takes every matched
  // drive in turn.
  if (options.isSet(7)) cmdUpdateClick(&cmdUpdate);
}

void TZeffraMain::FormPaint(ui::Component*) {
  // Edition 2 hands over to its wizard at the first paint: this window hides
  // and stays alive behind it. The wizard is made once the paint is over.
  if (options.edition() != 2 || wizardStarted_) return;
  // The flag is set before posting, so later paints do not queue a second wizard.
  wizardStarted_ = true;
  ui::post([this] {
    hide();
    wizardHost_ = std::make_unique<MainWindowHost>(*this);
    wizard = &ui::application()->createForm<TMainOrvane>(this, *wizardHost_, arguments_);
    // The pointer goes with the wizard.
    wizard->onDestroy = [this, own = wizard->onDestroy](ui::Component* sender) {
      wizard = nullptr;
      if (own) own(sender);
    };
    wizard->show();
  });
}

void TZeffraMain::cmdUpdateClick(ui::Component*) {
  // Dropped, not replayed: a click that lands while another drive operation
  // is in progress was aimed at a selection and a button state that were
  // still being settled (the check under way may yet refuse the drive). An
  // update must start only from a state the user has seen; the button is
  // there again once the operation has ended.
  if (driveBusy()) return;
  runDriveOperation([this] { runUpdate(); });
}

bool TZeffraMain::confirmationDue(const DRIVE_ENTRY& entry) const {
  // A confirmation is due for a downgrade only with option 3 set, and for a reinstall of the same
  // revision only with option 16 set.
  return (entry.confirmDowngrade && options.isSet(3)) || (entry.sameRevision && options.isSet(16));
}

bool TZeffraMain::askShowMsg(bool unattended, bool unattendedAnswer) {
  // Attended boxes start at false, so closing the box without answering counts as No. Unattended
  // boxes start at the preset, and the close timer ends them with that answer unchanged.
  bool answer = unattended && unattendedAnswer;
  auto dialog = ui::newForm<TShowMsg>(this);
  dialog->SetAnswer(&answer);
  dialog->ApplyLanguage(options.value(1), options.edition());
  if (unattended) {
    // Nobody answers: the close timer ends the box and the preset stands.
    closeCaption = dialog->makeUnattended();
    tmrCloseMsg.enabled = true;
  }
  dialog->showModal();
  return answer;
}

// Every job gets its own device object opened on its drive, indexed by the job number. The shared
// atapi object keeps serving the list. The automatic loop stops at kMaxJobs before this is called;
// the manual path takes a single drive.
void TZeffraMain::takeDrive(int drive) {
  const auto j = static_cast<std::size_t>(jobCount);
  ++jobCount;
  jobDevice[j] = std::make_unique<AtapiDevice>(options.extendedRevisionMode ? 1 : 0);
  jobDevice[j]->blockSize = static_cast<std::uint32_t>(package.flashBlockSize());
  jobDevice[j]->SelectDrive(static_cast<std::int16_t>(drive));
  if (const DRIVE_ENTRY* entry = atapi->EntryAt(drive)) {
    lblOldFW.caption = std::string(entry->revision, strnlen(entry->revision, 4));
  }
}

// The run has four steps: choose the drives, pass the checks before the jobs, start one worker per
// job, and then either show progress or report directly.
void TZeffraMain::runUpdate() {
  if (mtkDriver) {
    runPortUpdate();
    return;
  }
  if (serial) return runSerialUpdate();
  if (!atapi) return;
  const int edition = options.edition();
  const bool automatic = options.isSet(7);
  jobCount = 0;

  // ---- 1. the drives
  if (automatic) {
    cmdUpdate.enabled = false;
    DriveMatcher matcher(*atapi, package, options);
    for (int i = 0; i < static_cast<int>(cboDrives.items.size()); ++i) {
      if (jobCount >= kMaxJobs) break;
      const int drive = driveAt(i);
      if (drive < 0 || !atapi->SelectDrive(static_cast<std::int16_t>(drive))) continue;
      DRIVE_ENTRY* entry = atapi->EntryAt(drive);
      if (!entry) continue;
      // The same checks as showSelectedDrive. A drive that fails them is skipped here, and its
      // entry keeps its matched flag.
      if ((!options.isSet(30) && !matcher.revisionGenerationCheck(entry->slot)) || !matcher.registerCheck(entry->slot)) {
        continue;
      }
      // Unattended (option 25), a drive that already has newer firmware is skipped unless option 3
      // or 26 allows it; edition 8 records the skip in the exit code.
      if (options.isSet(25) && entry->newer && !options.isSet(3) && !options.isSet(26)) {
        if (edition == 8) exitCode = kExitSkippedNewer;
        continue;
      }
      // A declined confirmation skips only this drive when unattended, and ends the whole run when
      // attended.
      if (confirmationDue(*entry) && confirmationShown()) {
        if (!askShowMsg(options.isSet(25), options.isSet(26))) {
          if (options.isSet(25)) continue;
          stop();
          return;
        }
      }
      if (!entry->present || !entry->matched) continue;
      // Option 17 skips drives that already have the new revision: edition 10 then reports
      // failure, and every other edition reports a skip.
      if (options.isSet(17) && entry->sameRevision) {
        exitCode = edition == 10 ? kExitFailed : kExitSkippedNewer;
        continue;
      }
      takeDrive(drive);
    }
  } else {
    // Only the selected entry is considered here. In edition 1, a due confirmation shows the
    // TMostUpdate dialog and then always stops.
    const int drive = driveAt(cboDrives.itemIndex);
    const DRIVE_ENTRY* entry = drive >= 0 ? atapi->EntryAt(drive) : nullptr;
    if (entry && confirmationDue(*entry)) {
      if (edition == 1) {
        auto dialog = ui::newForm<TMostUpdate>(this);
        dialog->ApplyLanguage(options.value(1));
        dialog->showModal();
        stop();
        return;
      }
      if (!askShowMsg(false, false)) {
        stop();
        return;
      }
    }
    if (drive >= 0) takeDrive(drive);
  }

  // ---- 2. before the jobs
  runningJobs = 0;
  // With option 8, a run that found no job terminates the application.
  if (jobCount == 0 && options.isSet(8)) ui::application()->terminate();
  // On manual runs, editions 3 and 5 show a warning first; declining it returns before any worker
  // is started.
  if (!automatic && (edition == 3 || edition == 5)) {
    bool answer = false;
    auto dialog = ui::newForm<TfrmWarning>(this);
    dialog->SetAnswer(&answer);
    dialog->showModal();
    if (!answer) return;
  }

  // ---- 3. the jobs
  for (int j = 0; j < jobCount; ++j) {
    const auto jj = static_cast<std::size_t>(j);
    AtapiDevice* device = jobDevice[jj].get();
    const DRIVE_ENTRY* entry = device ? atapi->EntryAt(device->CurrentIndex()) : nullptr;
    // s is the 1-based package slot, or 0 when the job's device has no entry.
    const int s = entry ? entry->slot + 1 : 0;
    const auto image = images.prepareJobImage(jj, s);
    // Only this job is dropped; its failure code is read out in onWorkerDone along with the
    // others.
    if (!image) {
      // The slot's image does not lie inside the image area: this job
      // cannot run; its drive shows as failed in the result.
      if (device) device->resultCode = kFlashFailed;
      platform::trace::write({{"type", "update"}, {"event", "noImage"}, {"job", j}, {"slot", s}});
      continue;
    }

    STRUCT_THREAD_PARAMETER record{};
    // Sleep is held from the first job that has an image until onWorkerDone releases it, or until
    // setUpdating(false) runs after a success.
    setUpdating(true);
    record.mtkDriver = nullptr;
    record.serialDriver = nullptr;
    record.device = device;
    record.image = image->image.data();
    record.scrambleTable = image->scrambleTable.data();
    record.scrambleKey = image->scrambleKey;
    record.option2Value = options.value(2);
    record.imageSize = static_cast<std::int32_t>(image->imageSize);
    record.option5 = options.isSet(5);
    record.tagFlag = package.tagFlag();
    record.useMtkDriver = false;
    record.useSerialDriver = false;
    // The package flag bits are used one by one: bit 0 gives packageFlag0, bit 1 gives
    // packageFlag1 and bit 3 marks the boot-time fallback.
    record.bootFallback = (package.packageFlags() & 0x08) != 0;
    record.imageFromFile = options.imageFromFile;
    record.mtkParameter = {};  // vendor-command engine: all zero
    record.owner = this;
    record.option18 = options.isSet(18);
    record.trayCycles = static_cast<std::int32_t>(package.trayCycles());
    record.alternativePath = image->alternativePath;
    record.option23 = options.isSet(23);
    record.extendedRevision = options.extendedRevisionMode;
    record.newRevision = image->newRevision;
    record.packageFlag0 = (package.packageFlags() & 0x01) != 0;
    record.packageFlag1 = (package.packageFlags() & 0x02) != 0;
    record.skipFlash = false;
    record.imageStoredPlain = slotImageStoredPlain(package, s);

    if (!device) return;
    const bool slotLoader = device->IsSlotLoader();
    // The tray handling depends on the edition. Editions 0, 3, 5 and 10 with option 4 run
    // trayCheck, which makes a single pass for edition 10. Editions 1 and 9 run ejectStep, which
    // may stop the run. Edition 2 with option 4 runs trayCheck until the tray is empty.
    if ((edition == 0 || edition == 3 || edition == 5 || edition == 10) && options.isSet(4)) {
      trayCheck(*device, slotLoader, record, edition == 10);
    } else if (edition == 1 || edition == 9) {
      if (!ejectStep(*device, s)) return;
    } else if (edition == 2 && options.isSet(4)) {
      trayCheck(*device, slotLoader, record, false);
    }
    // Before the worker starts, a background format still running is closed and the spindle is
    // stopped.
    stopBackgroundFormat(*device);
    device->StopSpindle();

    platform::trace::write({{"type", "update"},
                            {"event", "jobStarted"},
                            {"job", j},
                            {"drive", device->CurrentIndex()},
                            {"slot", s},
                            {"skipFlash", record.skipFlash}});
    // Each worker ends in onWorkerDone. The worker is kept in jobWorker so that the destructor can
    // wait for it.
    jobWorker[jj] = Parser::Start(record, ui::handler(this, &TZeffraMain::onWorkerDone));
    ++runningJobs;
  }

  // ---- 4. after the jobs
  if (runningJobs > 0) {
    pbar.min = 0;
    pbar.max = 360;
    pbar.step = 1;
    tmr.enabled = true;
    cmdUpdate.enabled = false;
    cmdClose.enabled = false;
    lblMsg.font.color = ui::clMaroon;
    ui::application()->startProgress(pbar, lblMsg);
  } else if (jobCount > 0) {
    // Nothing could be started: the result handler still has to report.
    ++runningJobs;
    onWorkerDone(this);
  }
}

// Messages are pumped so the new caption is drawn even during the blocking tray steps that follow.
void TZeffraMain::setMessage(const std::string& text) {
  lblMsg.caption = text;
  platform::processMessages();
}

void TZeffraMain::warningBox(const std::string& text) {
  ui::application()->messageBox(text, "Warning", ui::kMbOk | ui::kMbIconInformation | ui::kMbTopMost);
}

// Loops until the tray is empty and closed; for slot loaders only the missing medium counts. A
// disc is ejected, and the warning chooses its text by whether the sense is 02/3A (not ready,
// medium not present). oneShot makes a single pass. stayClosed presets success and turns a present
// disc into a failed job whose flash is skipped.
void TZeffraMain::trayCheck(AtapiDevice& device, bool slotLoader, STRUCT_THREAD_PARAMETER& record, bool oneShot) {
  const auto language = options.language();
  const bool stayClosed = oneShot && options.keepTrayClosed;
  constexpr int kTrayWaitSeconds = 120;
  lblMsg.caption = updateText(language, UpdateText::CheckDisc);
  if (stayClosed) device.resultCode = kFlashSucceeded;
  for (;;) {
    const bool noMedium = device.NoMedium();
    if (noMedium && (!device.IsTrayOpen() || slotLoader)) break;
    if (!noMedium) {
      if (stayClosed) {
        // The installer asked for a closed tray: the job fails untouched.
        device.resultCode = kFlashFailed;
        record.skipFlash = true;
        break;
      }
      setMessage(updateText(language, UpdateText::TrayOut));
      device.EjectTray();
      device.WaitReady(kTrayWaitSeconds);
      warningBox(updateText(language, device.SenseIs(0x02, 0x3A) ? UpdateText::RemoveDisc : UpdateText::DiscLocked));
    }
    setMessage(updateText(language, UpdateText::TrayIn));
    device.LoadTray();
    setMessage(updateText(language, UpdateText::WaitingReady));
    device.WaitReady(kTrayWaitSeconds);
    if (device.IsTrayOpen() && !slotLoader) warningBox(updateText(language, UpdateText::PushTray));
    if (oneShot) break;
  }
}

// Returns false only when the confirmation is declined, after stop(). With option 4, a drive
// reporting no medium needs nothing more. On a manual run, the user may decline the eject, and the
// job then goes on with the disc inside; an automatic run ejects without asking.
bool TZeffraMain::ejectStep(AtapiDevice& device, int s) {
  const bool single = !options.isSet(7);
  constexpr int kTrayWaitSeconds = 120;
  if (single) {
    bool answer = false;
    auto dialog = ui::newForm<TUpdateCfm>(this);
    dialog->ApplyLanguage(options.value(1));
    dialog->SetAnswer(&answer);
    dialog->lblNewFW.caption = std::string(package.newRevision(s));
    const DRIVE_ENTRY* entry = device.CurrentEntry();
    dialog->lblOldFW.caption = entry ? std::string(entry->revision, strnlen(entry->revision, 4)) : std::string();
    dialog->showModal();
    if (!answer) {
      stop();
      return false;
    }
  }
  if (!options.isSet(4)) return true;
  device.WaitReady(kTrayWaitSeconds);
  if (device.SenseIs(0x02, 0x3A)) return true;
  if (single) {
    bool answer = true;
    auto dialog = ui::newForm<TEjectDisc>(this);
    dialog->ApplyLanguage(options.value(1));
    dialog->SetAnswer(&answer);
    dialog->showModal();
    if (!answer) return true;
    device.WaitReady(kTrayWaitSeconds);
  }
  device.EjectTray();
  return true;
}

// A status of 2 counts as running. The code sends one close, then up to ten more while the status
// stays 2, so at most eleven close commands go out.
void TZeffraMain::stopBackgroundFormat(AtapiDevice& device) {
  constexpr int kFormatRunning = 2;
  constexpr int kMoreCloses = 10;
  if (device.NoMedium() || device.BackgroundFormatStatus() != kFormatRunning) return;
  device.CloseTrackSession(false, 0, 0, 0);
  for (int n = 0; n < kMoreCloses && device.BackgroundFormatStatus() == kFormatRunning; ++n) {
    device.CloseTrackSession(false, 0, 0, 0);
  }
}

// ------------------------------------------------------------ the result

void TZeffraMain::onWorkerDone(ui::Component* sender) {
  for (Parser*& worker : jobWorker) {
    if (worker && worker == sender) worker = nullptr;
  }
  if (--runningJobs > 0) return;
  runDriveOperation([this] {
    tmr.enabled = false;
    lastUpdateOk = true;
    for (int j = 0; j < jobCount; ++j) {
      const auto jj = static_cast<std::size_t>(j);
      auto& device = jobDevice[jj];
      // On the kernel-driver and serial engines the one engine-wide code stands for every job. A
      // job with no device object counts as failed.
      const int code = mtkDriver ? mtkDriver->resultCode
                       : serial    ? serialJobCode
                       : device    ? device->resultCode
                                   : kFlashFailed;
      if (code != kFlashSucceeded) lastUpdateOk = false;
      platform::trace::write({{"type", "update"},
                              {"event", "jobResult"},
                              {"job", j},
                              {"drive", device ? device->CurrentIndex() : -1},
                              {"code", code}});
      // Each device object is released once its code has been read, so the next run starts with
      // empty slots.
      device.reset();
    }
    platform::trace::write(
        {{"type", "update"}, {"event", "result"}, {"ok", lastUpdateOk}, {"jobs", jobCount}, {"exitCode", exitCode}});
    // The machine may sleep again: the result is in.
    platform::power().holdSleep(false);

    const auto language = options.language();
    pbar.position = pbar.max;
    lblPercent.caption = "100 %";
    setMessage(updateText(language, UpdateText::Inquiry));
    // Runs inside this drive operation. The list rebuilds in a nested operation, and any pick
    // deferred meanwhile is replayed only after the whole result handling has ended.
    reidentifyDrives();
    cmdUpdate.enabled = true;
    cmdClose.enabled = true;

    if (!lastUpdateOk) {
      ui::application()->endProgress();
      armCloseTimer("Error");
      // The one-second pause comes before the box and before terminate.
      platform::clock().sleepFor(std::chrono::seconds(1));
      if (boxAllowed()) {
        ui::application()->messageBox(updateText(language, UpdateText::UnableToFlash), "Error",
                                      ui::kMbOk | ui::kMbIconError | ui::kMbTopMost);
      }
      // The exit code stays what it was: installers of most editions read
      // no failure code, and the trace has the failure.
      ui::application()->terminate();
      return;
    }

    // Only a run in which every job succeeded sets the exit code to 0.
    exitCode = 0;
    lblMsg.font.color = ui::clNavy;
    lblMsg.caption = updateText(language, UpdateText::Done);
    ui::application()->endProgress();
    updatedOnce = true;
    setUpdating(false);
    platform::clock().sleepFor(std::chrono::seconds(1));
    closeAfterSuccess();
  });
}

// In automatic mode every drive is given up to 30 seconds to become ready and is then read anew.
// Otherwise only the selected drive is, and the selection is restored by position when it is still
// inside the new list: position 2 stays with three entries, while with two entries the rebuild's
// own selection stays.
void TZeffraMain::reidentifyDrives() {
  constexpr int kReadySeconds = 30;
  if (mtkDriver) {
    reidentifyPortDrives();
    return;
  }
  if (serial) return reidentifySerialDrives();
  if (!atapi) return;
  if (options.isSet(7)) {
    for (int i = 0; i < atapi->DriveCount(); ++i) {
      if (!atapi->SelectDrive(static_cast<std::int16_t>(i))) continue;
      atapi->WaitReady(kReadySeconds);
      atapi->RefreshIdentity();
    }
    fillDriveList();
    return;
  }
  const int position = cboDrives.itemIndex;
  const int drive = driveAt(position);
  if (drive >= 0 && atapi->SelectDrive(static_cast<std::int16_t>(drive))) {
    atapi->WaitReady(kReadySeconds);
    atapi->RefreshIdentity();
  }
  fillDriveList();
  if (position >= 0 && position < static_cast<int>(cboDrives.items.size())) cboDrives.itemIndex = position;
}

void TZeffraMain::restartMachine() {
  platform::trace::write({{"type", "update"}, {"event", "restart"}});
  osInfo.Reboot();
}

// Editions 0, 6, 7, 8 and 10 show the success box under option 13 and handle a restart under
// option 6. Editions 1 and 9 show no success box and use their own restart dialog. Editions 3 and
// 5 show the box without arming the close timer. Any run that reaches a restart always terminates
// afterwards.
void TZeffraMain::closeAfterSuccess() {
  const int edition = options.edition();
  const auto language = options.language();
  auto* app = ui::application();
  const auto resetDisplay = [this] {
    lblMsg.caption = "";
    showSelectedDrive();
    lblPercent.caption = "0 %";
    pbar.position = 0;
  };
  const auto successBox = [&] {
    app->messageBox(updateText(language, UpdateText::UpdatedSuccessfully), "Information",
                    ui::kMbOk | ui::kMbIconInformation | ui::kMbTopMost);
  };

  if (edition == 0 || edition == 6 || edition == 7 || edition == 8 || edition == 10) {
    if (options.isSet(13)) {
      // The timer is armed before the box and disabled once the box returns, so a box the user
      // closes first leaves no pending close.
      armCloseTimer("Information");
      successBox();
      tmrCloseMsg.enabled = false;
      resetDisplay();
    }
    if (options.isSet(6)) {
      // Editions 8 and 10 always ask through the reboot dialog and report a restart as required,
      // whatever option 14 was.
      if (edition == 8 || edition == 10) {
        options.setOption(14, true);
        exitCode = kExitRestartRequired;
      }
      if (options.isSet(14)) {
        auto dialog = ui::newForm<TReboot>(this);
        dialog->ApplyLanguage(options.value(1));
        if (options.isSet(25)) {
          closeCaption = "Reboot Warning";
          tmrCloseMsg.enabled = true;
          dialog->makeUnattended();
        }
        dialog->showModal();
        // Unattended runs restart after the dialog, except in edition 8, which only shows it.
        if (options.isSet(25) && edition != 8) restartMachine();
      } else {
        restartMachine();
      }
      app->terminate();
      return;
    }
  } else if (edition == 1 || edition == 9) {
    if (options.isSet(13)) resetDisplay();
    if (options.isSet(6)) {
      auto dialog = ui::newForm<TRebootPelcor>(this);
      dialog->ApplyLanguage(options.value(1));
      dialog->showModal();
      app->terminate();
      return;
    }
  } else if (edition == 3 || edition == 5) {
    if (options.isSet(13)) {
      successBox();
      resetDisplay();
    }
    if (options.isSet(6)) {
      if (options.isSet(14)) {
        auto dialog = ui::newForm<TfrmRestart>(this);
        dialog->showModal();
      } else {
        restartMachine();
      }
      app->terminate();
      return;
    }
  }
  // Wizard and silent editions: nothing.
  if (options.isSet(8)) app->terminate();
}

// The engines are released in this order: ATAPI, then kernel driver, then serial.
void TZeffraMain::FormDestroy(ui::Component*) {
  atapi.reset();
  mtkDriver.reset();
  serial.reset();  // re-enumerates the disk controllers
}

// While the bar is not full, each tick adds one step. Position 123 of 360 shows 34 % and three
// dots (123 mod 10). Once full, the caption keeps ten dots until onWorkerDone stops the timer.
void TZeffraMain::tmrTimer(ui::Component*) {
  const auto prefix = progressPrefix(options.language(), lblNewFW.caption);
  if (pbar.position < pbar.max) {
    pbar.stepBy(1);
    lblPercent.caption = std::to_string(pbar.position * 100 / pbar.max) + " %";
    lblMsg.caption = prefix + std::string(static_cast<std::size_t>(pbar.position % 10), '.');
  } else {
    lblMsg.caption = options.language() == Language::Japanese ? prefix + " .........." : prefix + "..........";
  }
}

// Workers call this through their progress callback, and the work is posted so it runs on the UI
// thread. The range is reset to 0–100 each time, so the percentage equals the position.
void TZeffraMain::reportProgress(int percent) {
  ui::post([this, percent] {
    pbar.min = 0;
    pbar.max = 100;
    pbar.step = 1;
    pbar.position = percent;
    lblPercent.caption = std::to_string(pbar.position * 100 / pbar.max) + " %";
  });
}

void TZeffraMain::reportStatus(const std::string& text) {
  ui::post([this, text] { lblMsg.caption = text; });
}

// The updating flag is what onWindowMessage checks, and it always moves together with the sleep
// hold.
void TZeffraMain::setUpdating(bool on) {
  updating = on;
  platform::power().holdSleep(on);
}

// Only power broadcasts are handled, and only while updating. A wParam of 2 passes through, while
// any other query gets the deny value that the suspend handler in the constructor checks for.
void TZeffraMain::onWindowMessage(ui::Form&, ui::WindowMessage& message) {
  constexpr std::uintptr_t kQuerySuspendFailed = 2;
  constexpr std::intptr_t kBroadcastQueryDeny = 0x424D5144;
  if (message.id != ui::kMessagePowerBroadcast) return;
  if (!updating || message.wParam == kQuerySuspendFailed) return;
  message.result = kBroadcastQueryDeny;
  message.handled = true;
  ui::application()->messageBox("Firmware is updating, all power change events are denied !", "Warning",
                                ui::kMbOk | ui::kMbIconInformation | ui::kMbTopMost);
}

// The Japanese texts switch every captioned control to a Shift-JIS font and drop the bold on the
// message and on both buttons.
void TZeffraMain::setWindowTexts() {
  const auto texts = windowTexts(options.language(), options.edition());
  Label1.caption = texts.label1;
  lblUpdateMsg.caption = texts.updateMsg;
  lblTo.caption = texts.to;
  lblMsg.caption = texts.msg;
  cmdUpdate.caption = texts.update;
  cmdClose.caption = texts.close;
  if (options.language() == Language::Japanese) {
    for (ui::Control* c : std::initializer_list<ui::Control*>{&Label1, &lblUpdateMsg, &lblTo, &lblMsg, &cmdUpdate,
                                                               &cmdClose}) {
      c->font.name = "MS Gothic";
      c->font.charset = ui::kShiftJisCharset;
    }
    lblMsg.font.style.bold = false;
    cmdUpdate.font.style.bold = false;
    cmdClose.font.style.bold = false;
    cmdUpdate.font.setSize(8);
    cmdClose.font.setSize(8);
  }
}

// Option 27 lets boxes show even in silent mode.
bool TZeffraMain::boxAllowed() const { return !options.silent || options.isSet(27); }

// Only unattended runs (option 25) arm the timer. The caption given must match the title of the
// box that will be open when the timer fires.
void TZeffraMain::armCloseTimer(const std::string& boxCaption) {
  if (!options.isSet(25)) return;
  closeCaption = boxCaption;
  tmrCloseMsg.enabled = true;
}

// The flag is set before terminate is called, so it is already raised when terminate returns.
void TZeffraMain::stop() {
  stopped_ = true;
  ui::application()->terminate();
}

void TZeffraMain::cmdCloseClick(ui::Component*) { ui::application()->terminate(); }

// One-shot: the timer is disabled first and closes the window with the caption stored last, if one
// is open.
void TZeffraMain::tmrCloseMsgTimer(ui::Component*) {
  tmrCloseMsg.enabled = false;
  auto* app = ui::application();
  if (const auto window = app->findWindow(closeCaption)) app->closeWindow(window);
}

}  // namespace zeffra

namespace zeffra {

// ---------------------------------------------------------------- kernel-driver engine
//
// The engine's table has eight positions; the list shows the present ones,
// each list entry naming its position.

void TZeffraMain::rebuildPortList() {
  // The matcher reaches drives through an AtapiDevice only for the
  // vendor-command engine's own checks; the port table is matched on its
  // texts.
  if (!portMatchDevice_) portMatchDevice_ = std::make_unique<AtapiDevice>(0);
  // The table is copied out, matched on its texts and written back, so the matched flags and slots
  // land in the engine's own entries.
  std::array<DRIVE_ENTRY, kPositions> table{};
  for (int p = 0; p < kPositions; ++p) table[static_cast<std::size_t>(p)] = mtkDriver->EntryAt(p);
  DriveMatcher(*portMatchDevice_, package, options).matchPortTable(table, MatchEngine::KernelDriver);
  for (int p = 0; p < kPositions; ++p) mtkDriver->EntryAt(p) = table[static_cast<std::size_t>(p)];
  const bool onlyMatched = options.isSet(12);
  for (int p = 0; p < kPositions; ++p) {
    const DRIVE_ENTRY& entry = mtkDriver->EntryAt(p);
    if (!entry.present) continue;
    if (onlyMatched && !entry.matched) continue;
    const auto text = listEntryText(entry, options.edition() == 2 ? ListFormat::WithoutAddress : ListFormat::WithAddress);
    driveListText += text + "\n";
    itemDrive[cboDrives.items.size()] = p;
    cboDrives.items.push_back(text);
  }
  if (!cboDrives.items.empty()) cboDrives.itemIndex = 0;
  for (int i = 0; i < static_cast<int>(cboDrives.items.size()); ++i) {
    const DRIVE_ENTRY& entry = mtkDriver->EntryAt(itemDrive[static_cast<std::size_t>(i)]);
    if (entry.present && entry.matched) cboDrives.itemIndex = i;
  }
}

// Unlike the ATAPI path, the entry is not checked again for revision generation or registers; only
// its matched flag and the edition 3/5 rule decide.
void TZeffraMain::showSelectedPortDrive(int position) {
  mtkDriver->SelectDevice(position);
  const DRIVE_ENTRY& entry = mtkDriver->EntryAt(position);
  const int edition = options.edition();
  const bool latestAlready = (edition == 3 || edition == 5) && (entry.confirmDowngrade || entry.sameRevision);
  if (entry.matched && !latestAlready) {
    cmdUpdate.enabled = true;
    lblOldFW.visible = lblTo.visible = lblNewFW.visible = true;
    lblUpdateMsg.caption = updateFromText(options.language());
    lblUpdateMsg.font.color = ui::clBlack;
    lblTo.font.color = ui::clBlack;
    lblNewFW.caption = std::string(package.newRevision(entry.slot + 1).substr(0, 4));
    lblOldFW.caption = std::string(entry.revision, strnlen(entry.revision, 4));
    layOutRevisionLabels();
    return;
  }
  showNotUpdatable(entry.matched ? std::string(kLatestFirmwareText) : notAllowedText(options.language()));
}

// One job on the engine object: the selected entry's drive, or in automatic
// mode the first present and matched one.
void TZeffraMain::runPortUpdate() {
  const bool automatic = options.isSet(7);
  jobCount = 0;
  int position = -1;
  // A manual run looks only at the selected entry and takes it as it is. An automatic run takes
  // the first present and matched entry.
  for (int i = 0; i < static_cast<int>(cboDrives.items.size()); ++i) {
    if (!automatic && i != cboDrives.itemIndex) continue;
    const int p = driveAt(i);
    if (p < 0) continue;
    const DRIVE_ENTRY& entry = mtkDriver->EntryAt(p);
    if (confirmationDue(entry)) {
      if (!automatic && options.edition() == 1) {
        auto dialog = ui::newForm<TMostUpdate>(this);
        dialog->ApplyLanguage(options.value(1));
        dialog->showModal();
        stop();
        return;
      }
      // The unattended answer preset here is always Yes, while the ATAPI path takes it from option
      // 26.
      if (!askShowMsg(options.isSet(25), true)) {
        stop();
        return;
      }
    }
    if (!automatic || (entry.present && entry.matched)) {
      position = p;
      break;
    }
  }
  if (position < 0) return;
  jobCount = 1;
  mtkDriver->SelectDevice(position);
  const DRIVE_ENTRY& entry = mtkDriver->EntryAt(position);
  const int s = entry.slot + 1;
  const auto image = images.prepareJobImage(0, s);
  runningJobs = 0;
  if (!image) {
    mtkDriver->resultCode = kFlashFailed;
    platform::trace::write({{"type", "update"}, {"event", "noImage"}, {"job", 0}, {"slot", s}});
    // The count is raised by hand so the result handler reports this job as failed.
    ++runningJobs;
    onWorkerDone(this);
    return;
  }
  STRUCT_THREAD_PARAMETER record{};
  setUpdating(true);
  record.mtkDriver = mtkDriver.get();
  record.image = image->image.data();
  record.scrambleTable = image->scrambleTable.data();
  record.scrambleKey = image->scrambleKey;
  record.option2Value = options.value(2);
  record.imageSize = static_cast<std::int32_t>(image->imageSize);
  record.option5 = options.isSet(5);
  record.tagFlag = package.tagFlag();
  record.useMtkDriver = true;
  record.bootFallback = (package.packageFlags() & 0x08) != 0;
  record.imageFromFile = options.imageFromFile;
  // Whole 128-byte blocks must lie inside the job's copy.
  const auto length = static_cast<std::uint32_t>(
      std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(image->imageSize, 0)), image->image.size() & ~std::size_t{127}));
  // The imageSize is floored at 0 and capped at the copy's size rounded down to 128 bytes: with an
  // imageSize of 0x40010 and a copy of 0x40010 bytes, the length is 0x40000.
  record.mtkParameter.image = image->image.data();
  record.mtkParameter.length = length;
  record.mtkParameter.writeFlag = 1;
  record.mtkParameter.progress = [this](int percent) { reportProgress(percent); };
  record.mtkParameter.status = [this](const std::string& text) { reportStatus(text); };
  record.owner = this;
  record.option18 = options.isSet(18);
  record.trayCycles = static_cast<std::int32_t>(package.trayCycles());
  record.alternativePath = image->alternativePath;
  record.option23 = options.isSet(23);
  record.extendedRevision = options.extendedRevisionMode;
  record.newRevision = image->newRevision;
  record.imageStoredPlain = slotImageStoredPlain(package, s);
  platform::trace::write({{"type", "update"}, {"event", "jobStarted"}, {"job", 0}, {"position", position}, {"slot", s}});
  jobWorker[0] = Parser::Start(record, ui::handler(this, &TZeffraMain::onWorkerDone));
  ++runningJobs;
  // The bar is filled by reportProgress from the worker, and tmr is never started for this engine.
  pbar.min = 0;
  pbar.max = 100;
  pbar.step = 1;
  cmdUpdate.enabled = false;
  cmdClose.enabled = false;
  lblMsg.font.color = ui::clMaroon;
  ui::application()->startProgress(pbar, lblMsg);
}

// In automatic mode the engine rescans every device; otherwise only the selected position is
// rescanned, and the selection is restored by position when it is still in range.
void TZeffraMain::reidentifyPortDrives() {
  if (options.isSet(7)) {
    mtkDriver->ScanDevices();
    fillDriveList();
    return;
  }
  const int position = cboDrives.itemIndex;
  const int drive = driveAt(position);
  if (drive >= 0) {
    mtkDriver->SelectDevice(drive);
    mtkDriver->RescanCurrent();
  }
  fillDriveList();
  if (position >= 0 && position < static_cast<int>(cboDrives.items.size())) cboDrives.itemIndex = position;
}

}  // namespace zeffra
