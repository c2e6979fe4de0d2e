// The machine's clock: monotonic time, sleeping, and the high-resolution
// counter that HiTimer reads. The simulated machine's clock is virtual: a
// sleep advances it and returns at once.
#pragma once

#include <chrono>
#include <cstdint>

namespace zeffra::platform {

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time since an arbitrary origin.
  virtual std::chrono::nanoseconds now() = 0;

  // Blocks the calling thread for the given time (virtual clocks advance).
  virtual void sleepFor(std::chrono::nanoseconds duration) = 0;

  // Ticks per second of the high-resolution counter; 0 when the machine has
  // none (the performance-frequency query fails).
  virtual std::int64_t counterFrequency() = 0;

  // Current value of the high-resolution counter (never 0 while the counter
  // exists: callers use 0 to mean "not running").
  virtual std::int64_t counterValue() = 0;
};

}  // namespace zeffra::platform
