/*
 * `VirtualClock` keeps time as an atomic nanosecond count that moves only by `advance`, and can
 * have a one-shot callback fire when the count passes a deadline. `RealClock` reports the host's
 * steady clock, scaled, measured from its construction, and sleeps for real.
 */
#include "sim/virtual_clock.h"

#include <algorithm>
#include <thread>

namespace zeffra::sim {

void VirtualClock::sleepFor(std::chrono::nanoseconds duration) {
  advance(duration);
  // Give the other threads a turn, as a sleeping thread would.
  std::this_thread::yield();
}

void VirtualClock::advance(std::chrono::nanoseconds duration) {
  // Zero or negative durations are ignored, so the clock never runs backwards.
  if (duration.count() <= 0) return;
  // `fetch_add` returns the old count, so adding the duration gives the time this call reached,
  // even when several threads advance the clock at once.
  const auto t = nanos_.fetch_add(duration.count()) + duration.count();
  const auto deadline = deadline_.load();
  // A clock that only reaches the deadline does not fire. `exchange` clears the callback, so only
  // one caller runs it.
  if (deadline != 0 && t > deadline) {
    if (auto* passed = passed_.exchange(nullptr)) passed();
  }
}

void VirtualClock::setDeadline(std::chrono::nanoseconds at, void (*passed)()) {
  passed_ = passed;
  deadline_ = at.count();
}

std::int64_t VirtualClock::counterValue() {
  if (!counter_) return 0;
  // 1e9 / 1e7 gives 100 ns per tick. The count starts at 1 s, so the counter starts at 10,000,000
  // and never reads 0.
  return nanos_.load() / (1'000'000'000 / kCounterFrequency);
}

RealClock::RealClock(double scale, bool highResolutionCounter)
    : origin_(std::chrono::steady_clock::now()),
      scale_(std::clamp(scale, 0.001, 1000.0)),
      counter_(highResolutionCounter) {}

std::chrono::nanoseconds RealClock::now() {
  const auto elapsed = std::chrono::steady_clock::now() - origin_;
  const auto scaled = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() * scale_;
  // Offset by one second, as the virtual clock is, so the counter is never 0.
  return std::chrono::nanoseconds(1'000'000'000 + static_cast<std::int64_t>(scaled));
}

void RealClock::sleepFor(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) {
    std::this_thread::yield();
    return;
  }
  // Host sleep is the duration divided by the scale: at scale 10, a 10 s sleep lasts 1 s.
  std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<std::int64_t>(duration.count() / scale_)));
}

std::int64_t RealClock::counterValue() { return counter_ ? now().count() : 0; }

}  // namespace zeffra::sim
