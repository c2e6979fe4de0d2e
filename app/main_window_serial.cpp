// The main window with the serial engine (option 20 without 11): its drive
// table instead of the vendor-command engine's, in the port form of the list,
// one job on the window's engine, and a new scan after the result.
#include "app/drive_matching.h"
#include "app/main_window.h"
#include "app/parser.h"
#include "app/window_texts.h"
#include "dialogs/result_dialogs.h"
#include "platform/platform.h"
#include "platform/pump.h"
#include "platform/trace.h"
#include "port/serial_driver.h"

#include <cstring>

namespace zeffra {

bool TZeffraMain::createSerialEngine() {
  // Installing the port kit's service and probing every channel takes a
  // while: a wait window stands on top meanwhile, painted before the work
  // starts and gone when the scan is over.
  auto notice = ui::newForm<TShortMsg>(this);
  notice->show();
  // Processing messages here paints the wait window before Prepare and Scan block the thread;
  // without it the window would stay blank for the whole probe.
  platform::processMessages();
  serial = std::make_unique<TSerialDriver>();
  const bool prepared = serial->Prepare();
  platform::trace::write({{"type", "startup"}, {"event", "serialEngine"}, {"prepared", prepared}, {"portReady", serial->PortReady()}});
  // The scan runs only when the preparation succeeded and the port reports ready. Otherwise the
  // table keeps whatever it held, and the function still returns true.
  if (prepared && serial->PortReady()) serial->Scan(true);
  // Resetting the pointer destroys the wait window once the probe is over.
  notice.reset();
  // A second engine object matches the table (its own drives are not used).
  if (!matchEngine) matchEngine = std::make_unique<AtapiDevice>(options.extendedRevisionMode ? 1 : 0);
  return true;
}

// Counts table entries that are both present and matched; positions whose entry is null are
// skipped.
int TZeffraMain::serialMatchedCount() const {
  int matched = 0;
  for (int n = 0; n < serial->EntryCount(); ++n) {
    const auto* entry = serial->EntryAt(n);
    if (entry && entry->present && entry->matched) ++matched;
  }
  return matched;
}

// Matches the whole table first, then appends entries to the list and to driveListText. itemDrive
// maps each list position to its table index. The selection starts on the first entry and moves to
// the last matched one. For example, with entries 0 unmatched and 1 and 2 matched, itemIndex ends
// at 2.
void TZeffraMain::rebuildSerialDriveList() {
  DriveMatcher(*matchEngine, package, options)
      .matchPortTable(std::span<DRIVE_ENTRY>(serial->entries, static_cast<std::size_t>(serial->EntryCount())),
                      MatchEngine::Serial);
  const bool onlyMatched = options.isSet(12);
  for (int n = 0; n < serial->EntryCount(); ++n) {
    const DRIVE_ENTRY* entry = serial->EntryAt(n);
    if (!entry) continue;
    // With option 12, entries that are absent or unmatched are left out, so list positions and
    // table indices can differ.
    if (onlyMatched && !(entry->present && entry->matched)) continue;
    // itemDrive holds kMaxJobs entries, so the list stops there even if the table has more.
    if (static_cast<int>(cboDrives.items.size()) >= kMaxJobs) break;
    const auto text = listEntryText(*entry, ListFormat::SerialPort);
    driveListText += text + "\n";
    // The current size is the position the item is about to take, so itemDrive is written before
    // the push.
    itemDrive[cboDrives.items.size()] = n;
    cboDrives.items.push_back(text);
  }
  if (!cboDrives.items.empty()) cboDrives.itemIndex = 0;
  for (int i = 0; i < static_cast<int>(cboDrives.items.size()); ++i) {
    const DRIVE_ENTRY* entry = serial->EntryAt(itemDrive[static_cast<std::size_t>(i)]);
    if (entry && entry->present && entry->matched) cboDrives.itemIndex = i;
  }
}

void TZeffraMain::showSelectedSerialDrive() {
  const int drive = driveAt(cboDrives.itemIndex);
  // A failing Select is treated like an unmatched entry: the drive is shown as not updatable.
  const DRIVE_ENTRY* entry = drive >= 0 && serial->Select(drive) ? serial->EntryAt(drive) : nullptr;
  if (!entry || !entry->matched) {
    showNotUpdatable(notAllowedText(options.language()));
    return;
  }
  cmdUpdate.enabled = true;
  lblOldFW.visible = lblTo.visible = lblNewFW.visible = true;
  lblUpdateMsg.caption = updateFromText(options.language());
  lblUpdateMsg.font.color = ui::clBlack;
  lblTo.font.color = ui::clBlack;
  // Package slots are numbered from 1, hence slot + 1. Both revisions are cut to 4 characters;
  // strnlen stops at 4 because the field need not end in a terminator.
  lblNewFW.caption = std::string(package.newRevision(entry->slot + 1).substr(0, 4));
  lblOldFW.caption = std::string(entry->revision, strnlen(entry->revision, 4));
  layOutRevisionLabels();
}

// Starts the single serial job. With option 7 the first matched list entry is used instead of the
// selection. The worker reports progress through the callbacks and ends in onSerialWorkerDone.
void TZeffraMain::runSerialUpdate() {
  jobCount = 0;
  runningJobs = 0;
  int drive = driveAt(cboDrives.itemIndex);
  if (options.isSet(7)) {
    drive = -1;
    for (int i = 0; i < static_cast<int>(cboDrives.items.size()) && drive < 0; ++i) {
      const auto* entry = serial->EntryAt(driveAt(i));
      if (entry && entry->present && entry->matched) drive = driveAt(i);
    }
  }
  const DRIVE_ENTRY* entry = drive >= 0 && serial->Select(drive) ? serial->EntryAt(drive) : nullptr;
  if (!entry || !entry->matched) return;
  const int s = entry->slot + 1;
  const auto image = images.prepareJobImage(0, s);
  // jobCount and the failure code are set before the image check. A missing image therefore leaves
  // one job counted as failed, with no worker started and runningJobs still 0.
  jobCount = 1;
  serialJobCode = kFlashFailed;
  if (!image) {
    platform::trace::write({{"type", "update"}, {"event", "noImage"}, {"job", 0}, {"slot", s}});
    return;
  }
  STRUCT_THREAD_PARAMETER record{};
  // Set before the worker starts, so the sleep hold and the power-query denial cover the whole
  // flash.
  setUpdating(true);
  record.serialDriver = serial.get();
  record.useSerialDriver = true;
  record.image = image->image.data();
  record.scrambleTable = image->scrambleTable.data();
  record.scrambleKey = image->scrambleKey;
  record.option2Value = options.value(2);
  record.imageSize = static_cast<std::int32_t>(image->imageSize);
  record.tagFlag = package.tagFlag();
  record.imageFromFile = options.imageFromFile;
  record.owner = this;
  record.newRevision = image->newRevision;
  record.imageStoredPlain = slotImageStoredPlain(package, s);
  // The callbacks capture the window. reportProgress and reportStatus carry the work to the
  // user-interface thread, so the worker may call them directly.
  record.mtkParameter.progress = [this](int percent) { reportProgress(percent); };
  record.mtkParameter.status = [this](const std::string& text) { reportStatus(text); };
  lblOldFW.caption = std::string(entry->revision, strnlen(entry->revision, 4));
  platform::trace::write({{"type", "update"}, {"event", "jobStarted"}, {"job", 0}, {"drive", drive}, {"slot", s}, {"engine", "serial"}});
  jobWorker[0] = Parser::Start(record, ui::handler(this, &TZeffraMain::onSerialWorkerDone));
  ++runningJobs;
  pbar.min = 0;
  pbar.max = 100;
  cmdUpdate.enabled = false;
  cmdClose.enabled = false;
  lblMsg.font.color = ui::clMaroon;
  ui::application()->startProgress(pbar, lblMsg);
}

void TZeffraMain::onSerialWorkerDone(ui::Component* sender) {
  // Keeps the worker's return value for the common handler. A sender that is not a Parser leaves
  // the kFlashFailed set when the job started.
  if (auto* worker = dynamic_cast<Parser*>(sender)) serialJobCode = worker->returnValue;
  onWorkerDone(sender);
}

void TZeffraMain::reidentifySerialDrives() {
  // The drive restarts from its new firmware: 5 s, then a new scan.
  platform::clock().sleepFor(std::chrono::seconds(kSerialRescanSeconds));
  serial->Scan(false);
  fillDriveList();
}

}  // namespace zeffra
