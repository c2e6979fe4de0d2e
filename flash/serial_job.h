// The worker's body for a job of the serial engine: the engine gets the
// job's progress and status callbacks and its image, and flashes the drive
// selected in it.
#pragma once

#include "flash/job.h"

namespace zeffra {

// kFlashSucceeded or kFlashFailed.
int runSerialJob(const STRUCT_THREAD_PARAMETER& job);

}  // namespace zeffra
