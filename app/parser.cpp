/*
 * Runs one flash job on a thread of its own. The constructor keeps the one engine pointer the
 * copied record selects, with the MTK driver ahead of the serial driver. Start makes a thread that
 * frees itself. execute stores runJob's result and marks failure if anything is thrown.
 * slotImageStoredPlain decides per package slot from its match rows.
 */
#include "app/parser.h"

#include "drive/atapi_device.h"
#include "flash/worker.h"

#include <string>

namespace zeffra {

Parser::Parser(const STRUCT_THREAD_PARAMETER& job) : record(job) {
  if (record.useMtkDriver) {
    mtkDriver = record.mtkDriver;
  } else if (record.useSerialDriver) {
    serialDriver = record.serialDriver;
  } else {
    device = record.device;
  }
}

Parser* Parser::Start(const STRUCT_THREAD_PARAMETER& record, ui::NotifyEvent onDone) {
  auto* parser = new Parser(record);
  parser->freeOnTerminate = true;
  parser->onTerminate = std::move(onDone);
  parser->start();
  return parser;
}

void Parser::execute() {
  try {
    returnValue = runJob(record);
  } catch (...) {
    // Whatever went wrong, the job did not succeed; the owner finds the
    // exception in fatalException.
    returnValue = kFlashFailed;
    // device is null when a port-level engine was chosen, so only the vendor-command engine gets
    // the failure code here.
    if (device) device->resultCode = kFlashFailed;
    throw;
  }
}

bool slotImageStoredPlain(const PackageDescriptor& package, int s) {
  // Slot numbers outside 1..kSlotCount answer false rather than reaching past the package's rows.
  if (s < 1 || s > layout::kSlotCount) return false;
  for (int r = 1; r <= layout::kRowsPerSlot; ++r) {
    const MatchRow& row = package.row(s, r);
    if (row.isPlaceholder()) continue;
    // Vendor and product are joined, e.g. "VEXO    " + "DVD RW QX-K770B ", before the model check.
    std::string text(MatchRow::text(row.vendor));
    text += MatchRow::text(row.product);
    if (namesTrayOpenModel(text)) return true;
  }
  return false;
}

}  // namespace zeffra
