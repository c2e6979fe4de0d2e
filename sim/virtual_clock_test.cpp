/*
 * Checks that virtual sleeps jump the clock at once from any thread, that the counter moves by
 * `kCounterFrequency` per second, and that a deadline fires exactly once, only after being passed.
 */
#include "sim/virtual_clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace zeffra::sim {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClock, LongSleepReturnsAtOnceAndAdvancesTheClockOnAnyThread) {
  VirtualClock clock;
  const auto start = clock.now();
  clock.sleepFor(120s);
  EXPECT_EQ(clock.now() - start, std::chrono::nanoseconds(120s));

  // The worker advances the same atomic count, so the main thread sees 240 s in all.
  std::thread worker([&] { clock.sleepFor(120s); });
  worker.join();
  EXPECT_EQ(clock.now() - start, std::chrono::nanoseconds(240s));
}

TEST(VirtualClock, CounterFollowsTheClockAndIsNeverZero) {
  VirtualClock clock;
  EXPECT_NE(clock.counterValue(), 0);
  const auto before = clock.counterValue();
  clock.sleepFor(1s);
  // 1 s is 10,000,000 ticks of 100 ns.
  EXPECT_EQ(clock.counterValue() - before, VirtualClock::kCounterFrequency);

  VirtualClock without(false);
  EXPECT_EQ(without.counterFrequency(), 0);
}

// The deadline is called once, by the sleep that moves the clock past it.
int deadlineCalls = 0;
TEST(VirtualClock, DeadlineIsCalledOnceWhenTheClockPassesIt) {
  VirtualClock clock;
  deadlineCalls = 0;
  // Only a captureless lambda converts to the plain function pointer `setDeadline` takes, so the
  // call count lives in a global.
  clock.setDeadline(clock.now() + 10s, [] { ++deadlineCalls; });
  clock.sleepFor(10s);
  EXPECT_EQ(deadlineCalls, 0) << "reaching it is not passing it";
  clock.sleepFor(1ns);
  // The first step past the deadline fired and cleared the callback, so this hour-long jump calls
  // nothing.
  clock.sleepFor(1h);
  EXPECT_EQ(deadlineCalls, 1);
}

}  // namespace
}  // namespace zeffra::sim
