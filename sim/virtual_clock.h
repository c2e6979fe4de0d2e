// The simulated machine's clocks. The virtual clock jumps: a sleep of 120 s
// advances it by 120 s and returns at once, on any thread. The real clock
// follows the host's steady clock, optionally scaled, for a person watching.
#pragma once

#include "platform/clock.h"

#include <atomic>
#include <chrono>

namespace zeffra::sim {

class VirtualClock final : public platform::Clock {
 public:
  explicit VirtualClock(bool highResolutionCounter = true) : counter_(highResolutionCounter) {}

  std::chrono::nanoseconds now() override { return std::chrono::nanoseconds(nanos_.load()); }
  void sleepFor(std::chrono::nanoseconds duration) override;
  std::int64_t counterFrequency() override { return counter_ ? kCounterFrequency : 0; }
  std::int64_t counterValue() override;

  // Moves the clock forward without sleeping (devices that take time).
  void advance(std::chrono::nanoseconds duration);

  // Calls `passed` (once, on the thread that moved the clock) when the clock
  // moves past `at`: a run that would go on for ever on the virtual clock
  // is stopped by its caller instead of spinning. `passed` may not return
  // to a program that is still running, so it ends the process.
  void setDeadline(std::chrono::nanoseconds at, void (*passed)());

  static constexpr std::int64_t kCounterFrequency = 10'000'000;  // 100 ns ticks

 private:
  // Starts at one second so the counter never reads 0.
  std::atomic<std::int64_t> nanos_{1'000'000'000};
  std::atomic<std::int64_t> deadline_{0};  // 0: none
  std::atomic<void (*)()> passed_{nullptr};
  bool counter_;
};

class RealClock final : public platform::Clock {
 public:
  // scale > 1 runs the machine faster than the host (a 10 s wait lasts
  // 10/scale s); scale 1 is real time.
  explicit RealClock(double scale = 1.0, bool highResolutionCounter = true);

  std::chrono::nanoseconds now() override;
  void sleepFor(std::chrono::nanoseconds duration) override;
  std::int64_t counterFrequency() override { return counter_ ? kCounterFrequency : 0; }
  std::int64_t counterValue() override;

  static constexpr std::int64_t kCounterFrequency = 1'000'000'000;

 private:
  std::chrono::steady_clock::time_point origin_;
  double scale_;
  bool counter_;
};

}  // namespace zeffra::sim
