/*
 * Runs a job on the serial engine. The job's progress and status callbacks are forwarded into the
 * engine while it flashes the job's image; afterwards they are unhooked and the engine's result is
 * traced.
 */
#include "flash/serial_job.h"

#include "platform/trace.h"
#include "port/serial_driver.h"

namespace zeffra {

int runSerialJob(const STRUCT_THREAD_PARAMETER& job) {
  TSerialDriver* engine = job.serialDriver;
  if (!engine || !job.image || job.imageSize <= 0) return kFlashFailed;
  // Both lambdas capture job by reference, which is why they are cleared once Flash returns.
  engine->progress = [&job](int percent, int) {
    if (job.mtkParameter.progress) job.mtkParameter.progress(percent);
  };
  engine->status = [&job](const char* text) {
    if (job.mtkParameter.status) job.mtkParameter.status(text);
  };
  engine->SetImage(job.image, static_cast<std::uint32_t>(job.imageSize));
  const bool ok = engine->Flash(true);
  engine->progress = nullptr;
  engine->status = nullptr;
  platform::trace::write({{"type", "flash"}, {"step", "serial"}, {"result", static_cast<int>(engine->Result())}});
  return ok ? kFlashSucceeded : kFlashFailed;
}

}  // namespace zeffra
