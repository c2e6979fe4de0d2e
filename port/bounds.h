// Every retry and poll bound of the kernel-driver engine, each beside the
// rule it comes from, and the one helper that runs the host-side retries on
// the machine's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace zeffra {

// ---- The port driver's waits count reads; there is no time base. --------

// Wait-equal and wait-clear: select and read status, up to 2,000 further
// reads after the first.
inline constexpr int kStatusWaitReads = 2000;
// The toggle wait of byte programming and erase: ends as success after
// 8000000h repeats even when DQ6 still toggles.
inline constexpr std::uint32_t kToggleWaitRepeats = 0x8000000;
// The data polling of a page write: at most 2000h reads of the last byte.
inline constexpr int kPagePollReads = 0x2000;
// The DQ7 poll of the chip erase (our bound: the longest chip erase of the
// parts we know is about a minute; at some 6 us a read cycle 1000000h
// cycles are 100 s). Reaching it fails the erase request (status 0), which
// the flash procedure retries like any failed erase.
inline constexpr std::uint32_t kEraseDq7Reads = 0x1000000;
// Our bounds on the chip's own time, on the machine's clock, beside the read
// counts above: a part that has not finished a byte program within 10 ms
// (the parts we know take some 20 us) or a chip erase within 120 s (the
// slowest about a minute) never will; the wait then fails its request
// instead of reading for hours. Only the first reads of a wait follow each
// other at once; after them the wait sleeps a millisecond between reads.
inline constexpr std::chrono::milliseconds kProgramFinishLimit{10};
inline constexpr std::chrono::seconds kEraseFinishLimit{120};
inline constexpr int kPollReadsAtOnce = 64;
inline constexpr std::chrono::milliseconds kPollSlice{1};
// The soft reset's wait-clear(88h) is tried up to three times, IDENTIFY
// DEVICE's wait-clear(80h) of the probe up to four times.
inline constexpr int kSoftResetWaits = 3;
inline constexpr int kProbeIdentifyWaits = 4;

// ---- Host side: "retry up to N times, P ms apart" means one send, then ---
// ---- while it fails and fewer than N retries were made, wait and send. ---

struct RetryBound {
  std::string_view what;  // the step, for the trace
  int retries;
  int pauseMs;
};

// The probe of a position: 101 tries with 3 ms pauses.
inline constexpr RetryBound kProbeRetry{"probe", 100, 3};
// Opening the driver: five attempts, a second apart.
inline constexpr RetryBound kOpenRetry{"open", 4, 1000};
// The procedure's steps (RunFlash).
inline constexpr RetryBound kSelectRetry{"select", 1000, 50};
inline constexpr RetryBound kDmaIdentifyRetry{"identify", 128, 50};
inline constexpr RetryBound kSoftResetRetry{"reset", 16, 50};
inline constexpr RetryBound kSetFeaturesRetry{"set features", 10000, 500};
inline constexpr RetryBound kStartUnitRetry{"start unit", 16, 50};
inline constexpr RetryBound kFlashIdentifyRetry{"identify flash", 1000, 50};
inline constexpr RetryBound kSectorReadRetry{"sector read", 1000, 500};
inline constexpr RetryBound kEraseRetry{"erase", 1000, 100};
inline constexpr RetryBound kBlockWriteRetry{"block write", 1000, 500};
inline constexpr RetryBound kByteReadRetry{"byte read", 1000, 50};
// A 128-byte block is written and verified in up to six attempts.
inline constexpr int kBlockAttempts = 6;

// Sends, then retries within the bound, pausing with `pause` (milliseconds)
// between tries; true at the first send that succeeds.
bool retryWithin(const RetryBound& bound, const std::function<bool()>& send, const std::function<void(int)>& pause);

}  // namespace zeffra
