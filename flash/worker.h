// The flash worker's body: everything one job does, as a plain function of
// its record, so it runs the same on a worker thread (app/parser.h) and in a
// test. In this order:
//
//   1. the tray-open model: the drive's vendor-and-product text names it
//   2. result reset (skipFlash: end at once, the owner's 42 stays)
//   3. de-scrambling of the job's image copy, unless the slot stored it plain,
//      the serial engine runs, the boot-time fallback is on, the image came
//      from a file, the slot takes the checksummed family, or the image is
//      exactly 2 031 624 bytes
//   4./5. the port-level engines
//   6. the vendor-command engine: 128 KiB images, the tray-open model, or the
//      general flash; a failure is 42; then the post-flash steps
#pragma once

#include "flash/job.h"

#include <cstdint>
#include <span>

namespace zeffra {

// Runs the job and returns its result code: for the vendor-command engine
// the one it left in job.device->resultCode (0, 42 or 208).
int runJob(const STRUCT_THREAD_PARAMETER& job);

// Undoes the package's scrambling of 1024 bytes of the job's image.
void Descramble(const STRUCT_THREAD_PARAMETER& job);

// Whether step 3 de-scrambles this job's image.
bool descramblesImage(const STRUCT_THREAD_PARAMETER& job);

// The vendor-command engine's entry points, on job.device.
bool Flash128k(const STRUCT_THREAD_PARAMETER& job);
bool FlashGeneral(const STRUCT_THREAD_PARAMETER& job);
// The tray-open family (flash/tray_open.cpp), run while the tray is open.
bool FlashSpecialDrive(const STRUCT_THREAD_PARAMETER& job);

// An image of exactly this size is never de-scrambled.
inline constexpr std::int32_t kUnscrambledImageSize = 2031624;  // 1F0008h
inline constexpr std::int32_t kImage128kSize = 131072;
// How long the tray-open model's tray may take to report open.
inline constexpr double kTrayOpenSeconds = 5;

}  // namespace zeffra
