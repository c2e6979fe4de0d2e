#include "system/hi_timer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/platform.h"
#include "platform/pump.h"

namespace zeffra {
namespace {

// Longest sleep between two message-pump rounds of a wait.
constexpr std::chrono::nanoseconds kWaitSlice = std::chrono::milliseconds(1);
// Shortest sleep, so a wait close to its end still moves on.
constexpr std::chrono::nanoseconds kMinimumSlice = std::chrono::microseconds(1);

std::chrono::nanoseconds sliceFor(double remainingSeconds) {
  const double nanos = std::ceil(remainingSeconds * 1e9);
  if (!(nanos < static_cast<double>(kWaitSlice.count()))) return kWaitSlice;
  return std::max(kMinimumSlice, std::chrono::nanoseconds(static_cast<std::int64_t>(nanos)));
}

// One round of a wait. The user-interface thread lets the window messages
// run, then sleeps a short slice. Any other thread has no messages to run:
// it sleeps the rest of the wait in one go, so a long wait on a worker (a
// drive that stays busy for a minute) costs the processor nothing.
void pause(double remainingSeconds) {
  if (platform::onUserInterfaceThread()) {
    platform::processMessages();
    platform::clock().sleepFor(sliceFor(remainingSeconds));
    return;
  }
  const double nanos = std::ceil(remainingSeconds * 1e9);
  platform::clock().sleepFor(std::max(kMinimumSlice, std::chrono::nanoseconds(static_cast<std::int64_t>(nanos))));
}

}  // namespace

HiTimer::HiTimer() {
  frequency = platform::clock().counterFrequency();
  if (frequency <= 0) {
    frequency = 0;
    unavailable = true;
  } else {
    startCount = platform::clock().counterValue();
    Stop();
    overheadTicks = totalTicks;
  }
  startCount = 0;
  lastCount = 0;
  totalTicks = 0;
}

HiTimer::~HiTimer() {
  if (!unavailable && startCount != 0) Stop();
}

void HiTimer::Start(bool reset) {
  if (unavailable) return;
  if (reset) Reset();
  startCount = platform::clock().counterValue();
}

void HiTimer::Stop() {
  if (unavailable || startCount == 0) return;
  lastCount = platform::clock().counterValue();
  totalTicks += runTicks();
  startCount = 0;
}

void HiTimer::Reset() {
  if (startCount != 0) Stop();
  totalTicks = 0;
}

// The run up to lastCount without the calibration overhead; never negative,
// so a back-to-back start and stop cannot take time off the total.
std::int64_t HiTimer::runTicks() const { return std::max<std::int64_t>(0, lastCount - startCount - overheadTicks); }

double HiTimer::ElapsedSeconds() {
  if (unavailable || startCount == 0) return 0.0;
  lastCount = platform::clock().counterValue();
  return static_cast<double>(runTicks()) / static_cast<double>(frequency);
}

double HiTimer::TotalSeconds() {
  if (unavailable) return 0.0;
  std::int64_t ticks = totalTicks;
  if (startCount != 0) {
    lastCount = platform::clock().counterValue();
    ticks += runTicks();
  }
  return static_cast<double>(ticks) / static_cast<double>(frequency);
}

void HiTimer::WaitSeconds(double seconds) { wait(seconds, 1.0); }

// The elapsed seconds are multiplied by 1000 for the comparison; the request
// itself is used as given.
void HiTimer::WaitMilliseconds(double milliseconds) { wait(milliseconds, 1000.0); }

void HiTimer::wait(double amount, double unitsPerSecond) {
  if (unavailable) {
    waitOnPlainClock(amount, unitsPerSecond);
    return;
  }
  Start(true);
  for (double elapsed = ElapsedSeconds(); elapsed * unitsPerSecond < amount; elapsed = ElapsedSeconds()) {
    pause(amount / unitsPerSecond - elapsed);
  }
  Stop();
}

// Without a high-resolution counter the readings stay 0.0, so a wait on them
// would never end: it measures the plain monotonic clock instead.
void HiTimer::waitOnPlainClock(double amount, double unitsPerSecond) {
  auto& clock = platform::clock();
  const auto start = clock.now();
  const auto elapsedSeconds = [&] { return std::chrono::duration<double>(clock.now() - start).count(); };
  for (double elapsed = elapsedSeconds(); elapsed * unitsPerSecond < amount; elapsed = elapsedSeconds()) {
    pause(amount / unitsPerSecond - elapsed);
  }
}

}  // namespace zeffra
