// The stopwatch behind every time-out and fixed delay of the drive transports
// and flash engines. It reads the machine's high-resolution counter through
// the clock seam and reports seconds as a floating value.
//
// Typical use for a time-out: Start(true), poll until ElapsedSeconds()
// reaches the limit, Stop(). For a measured duration: Start(true), the
// operation, Stop(), TotalSeconds().
//
// A HiTimer belongs to one thread; each thread uses its own instances.
#pragma once

#include <cstdint>

namespace zeffra {

class HiTimer {
 public:
  // Calibrates: measures the cost of one back-to-back start/stop pair, which
  // is then taken off every run.
  HiTimer();
  ~HiTimer();
  HiTimer(const HiTimer&) = default;
  HiTimer& operator=(const HiTimer&) = default;

  // Starts a run (restarting one in progress); with `reset` the accumulated
  // total is discarded first.
  void Start(bool reset);
  // Ends the run in progress and adds it to the total. Does nothing when no
  // run is in progress.
  void Stop();
  // Stops a run in progress and clears the total.
  void Reset();

  // Seconds since Start of the run in progress; 0.0 when none runs.
  // Completed runs are not included.
  double ElapsedSeconds();
  // Seconds of all completed runs since the last reset, plus the run in
  // progress when there is one.
  double TotalSeconds();

  // Block for the given time while the window messages of the calling thread
  // (the user-interface thread only) keep running. On that thread they
  // sleep in short slices between pump rounds; on any other thread they
  // sleep the whole time at once. They never spin. Both return once the
  // elapsed time is greater than or equal to the request.
  void WaitSeconds(double seconds);
  void WaitMilliseconds(double milliseconds);

 private:
  std::int64_t runTicks() const;
  // Waits until elapsed seconds x unitsPerSecond >= amount.
  void wait(double amount, double unitsPerSecond);
  void waitOnPlainClock(double amount, double unitsPerSecond);

  std::int64_t frequency = 0;      // counter ticks per second
  std::int64_t startCount = 0;     // counter at the start of the run; 0: no run
  std::int64_t lastCount = 0;      // the most recent counter reading
  std::int64_t totalTicks = 0;     // completed runs since the last reset
  std::int64_t overheadTicks = 0;  // one start/stop pair, measured at construction
  bool unavailable = false;        // no high-resolution counter: every operation is inert
};

}  // namespace zeffra
