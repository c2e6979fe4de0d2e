// Parser: the worker thread of one flash job. It holds its own copy of the
// job record, runs the worker body (flash/worker.h) on its thread and ends;
// the result is in the job's AtapiDevice::resultCode (vendor-command engine)
// when the owner's termination handler runs on the user-interface thread.
//
//   Parser::Start(record, ui::handler(this, &TZeffraMain::onWorkerDone));
//
// Start attaches the handler before the thread runs, so it can never be
// missed, and the object frees itself after the handler has run.
#pragma once

#include "flash/job.h"
#include "package/descriptor.h"
#include "ui/thread.h"

namespace zeffra {

class Parser : public ui::Thread {
 public:
  // Copies the record and chooses the engine; the thread does not run yet.
  explicit Parser(const STRUCT_THREAD_PARAMETER& record);

  // Creates a Parser that frees itself on termination, attaches onDone, and
  // starts it. The returned object may be gone as soon as the handler ran.
  static Parser* Start(const STRUCT_THREAD_PARAMETER& record, ui::NotifyEvent onDone);

  STRUCT_THREAD_PARAMETER record;
  AtapiDevice* device = nullptr;           // neither port-level engine
  MtkDriver* mtkDriver = nullptr;          // useMtkDriver
  TSerialDriver* serialDriver = nullptr;   // useSerialDriver without useMtkDriver

 protected:
  void execute() override;
};

// Whether the packaging step stored slot s's image unscrambled: its rows
// (placeholders never do) name the tray-open model. The orchestration puts
// this into the job record's imageStoredPlain.
bool slotImageStoredPlain(const PackageDescriptor& package, int s);

}  // namespace zeffra
