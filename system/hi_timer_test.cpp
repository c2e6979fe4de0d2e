#include "system/hi_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/pump.h"
#include "sim/backend/sim_backend.h"

namespace zeffra {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<sim::Machine> machine(const char* json = "{}") {
  return sim::Machine::fromJson(nlohmann::json::parse(json));
}

double secondsOf(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// A timer on a machine with the virtual clock: time moves only when the test
// (or a wait) moves it.
class HiTimerTest : public ::testing::Test {
 protected:
  std::unique_ptr<sim::Machine> m = machine();
  sim::SimBackend backend{*m};
  platform::ScopedBackend installed{backend};
  sim::VirtualClock& clock = *m->virtualClock();
};

TEST_F(HiTimerTest, ElapsedCountsTheRunInProgressOnly) {
  HiTimer t;
  EXPECT_EQ(t.ElapsedSeconds(), 0.0);
  t.Start(true);
  clock.advance(2s);
  EXPECT_DOUBLE_EQ(t.ElapsedSeconds(), 2.0);
  clock.advance(500ms);
  EXPECT_DOUBLE_EQ(t.ElapsedSeconds(), 2.5);  // the run goes on
  t.Stop();
  EXPECT_EQ(t.ElapsedSeconds(), 0.0);
  EXPECT_DOUBLE_EQ(t.TotalSeconds(), 2.5);
}

TEST_F(HiTimerTest, RunsAccumulateUntilResetOrRestart) {
  HiTimer t;
  t.Start(true);
  clock.advance(1s);
  t.Stop();
  clock.advance(10s);  // between runs: not counted
  t.Start(false);
  clock.advance(2s);
  t.Stop();
  EXPECT_DOUBLE_EQ(t.TotalSeconds(), 3.0);

  t.Stop();  // not running: nothing changes
  EXPECT_DOUBLE_EQ(t.TotalSeconds(), 3.0);

  t.Start(true);
  clock.advance(4s);
  t.Stop();
  EXPECT_DOUBLE_EQ(t.TotalSeconds(), 4.0);

  t.Start(false);
  clock.advance(1s);
  t.Reset();  // stops the run and clears everything
  EXPECT_EQ(t.ElapsedSeconds(), 0.0);
  EXPECT_EQ(t.TotalSeconds(), 0.0);
}

// The waits sleep on the virtual clock, so long waits return at once and
// leave the clock just past the requested time.
TEST_F(HiTimerTest, WaitsEndOnceTheTimeHasPassed) {
  struct Case {
    const char* name;
    void (HiTimer::*wait)(double);
    double amount;
    std::chrono::nanoseconds expected;
  };
  const Case cases[] = {
      {"120 s", &HiTimer::WaitSeconds, 120.0, 120s},        {"1 s", &HiTimer::WaitSeconds, 1.0, 1s},
      {"100 ms", &HiTimer::WaitMilliseconds, 100.0, 100ms}, {"1 ms", &HiTimer::WaitMilliseconds, 1.0, 1ms},
      {"0 ms", &HiTimer::WaitMilliseconds, 0.0, 0ms},
  };
  for (const auto& c : cases) {
    HiTimer t;
    const auto before = clock.now();
    (t.*c.wait)(c.amount);
    const auto waited = clock.now() - before;
    EXPECT_GE(waited, c.expected) << c.name;
    EXPECT_LE(waited, c.expected + 1ms) << c.name;  // short slices: no large overshoot
    EXPECT_GE(t.TotalSeconds(), secondsOf(c.expected)) << c.name;
    EXPECT_EQ(t.ElapsedSeconds(), 0.0) << c.name;  // stopped afterwards
  }
}

TEST_F(HiTimerTest, WaitOnAWorkerThreadSleepsWithoutThePump) {
  int pumped = 0;
  platform::setMessagePump([&] { ++pumped; });
  std::chrono::nanoseconds waited{};
  std::thread worker([&] {
    HiTimer t;
    const auto before = clock.now();
    t.WaitSeconds(120.0);
    waited = clock.now() - before;
  });
  worker.join();
  platform::setMessagePump({});
  EXPECT_GE(waited, 120s);
  EXPECT_EQ(pumped, 0);  // the pump belongs to the user-interface thread
}

// A clock that counts the sleeps: a wait away from the user-interface
// thread must not wake up every millisecond.
class SleepCountingBackend : public sim::SimBackend {
 public:
  using sim::SimBackend::SimBackend;
  platform::Clock& clock() override { return counting; }

  struct CountingClock : platform::Clock {
    explicit CountingClock(platform::Clock& inner) : inner(inner) {}
    std::chrono::nanoseconds now() override { return inner.now(); }
    void sleepFor(std::chrono::nanoseconds d) override {
      ++sleeps;
      inner.sleepFor(d);
    }
    std::int64_t counterFrequency() override { return inner.counterFrequency(); }
    std::int64_t counterValue() override { return inner.counterValue(); }
    platform::Clock& inner;
    std::atomic<int> sleeps{0};
  } counting{sim::SimBackend::clock()};
};

TEST(HiTimerSleeps, AWorkerWaitsInOneSleepTheInterfaceThreadInSlices) {
  auto m = machine();
  SleepCountingBackend backend(*m);
  platform::ScopedBackend installed(backend);
  platform::setMessagePump([] {});
  std::thread worker([] { HiTimer().WaitSeconds(60.0); });
  worker.join();
  EXPECT_LE(backend.counting.sleeps.load(), 2);

  backend.counting.sleeps = 0;
  HiTimer().WaitMilliseconds(20.0);
  platform::setMessagePump({});
  EXPECT_GE(backend.counting.sleeps.load(), 20);  // the pump runs between slices
}

TEST_F(HiTimerTest, WaitOnTheUserInterfaceThreadLetsMessagesRun) {
  int pumped = 0;
  platform::setMessagePump([&] { ++pumped; });
  HiTimer t;
  t.WaitMilliseconds(100.0);
  platform::setMessagePump({});
  EXPECT_GE(pumped, 100);  // once per slice of at most 1 ms
}

// A machine without a high-resolution counter: the readings stay 0.0, and
// the waits measure the plain clock so they still end.
TEST(HiTimerWithoutCounter, ReadsZeroAndStillWaits) {
  auto m = machine(R"({"clock": {"highResolutionCounter": false}})");
  sim::SimBackend backend(*m);
  platform::ScopedBackend installed(backend);
  auto& clock = *m->virtualClock();

  HiTimer t;
  t.Start(true);
  clock.advance(5s);
  EXPECT_EQ(t.ElapsedSeconds(), 0.0);
  t.Stop();
  EXPECT_EQ(t.TotalSeconds(), 0.0);

  auto before = clock.now();
  t.WaitSeconds(120.0);
  EXPECT_GE(clock.now() - before, 120s);
  before = clock.now();
  t.WaitMilliseconds(100.0);
  EXPECT_GE(clock.now() - before, 100ms);
  EXPECT_EQ(t.TotalSeconds(), 0.0);
}

// A counter that moves by a fixed step at every reading, as a real one does
// between two back-to-back reads: calibration measures that step once and
// takes it off every run.
class SteppingClock final : public platform::Clock {
 public:
  std::chrono::nanoseconds now() override { return std::chrono::nanoseconds(count * 1'000'000); }
  void sleepFor(std::chrono::nanoseconds d) override { count += d.count() / 1'000'000; }
  std::int64_t counterFrequency() override { return 1000; }
  std::int64_t counterValue() override { return count += 5; }
  std::int64_t count = 1000;
};

class SteppingBackend final : public platform::Backend {
 public:
  explicit SteppingBackend(platform::Backend& inner) : inner_(inner) {}
  std::string name() const override { return "stepping"; }
  platform::Clock& clock() override { return clock_; }
  platform::SystemFacts& facts() override { return inner_.facts(); }
  platform::Registry& registry() override { return inner_.registry(); }
  platform::Files& files() override { return inner_.files(); }
  platform::Session& session() override { return inner_.session(); }
  SteppingClock clock_;

 private:
  platform::Backend& inner_;
};

TEST(HiTimerCalibration, BackToBackRunMeasuresZero) {
  auto m = machine();
  sim::SimBackend sim(*m);
  SteppingBackend backend(sim);
  platform::ScopedBackend installed(backend);

  HiTimer t;
  t.Start(true);
  t.Stop();
  EXPECT_EQ(t.TotalSeconds(), 0.0);

  t.Start(true);
  backend.clock_.count += 995;  // 1000 ticks between the two reads with the read's own 5
  t.Stop();
  EXPECT_DOUBLE_EQ(t.TotalSeconds(), 0.995);  // 1000 ticks less one start/stop pair

  t.Start(true);
  backend.clock_.count += 195;
  EXPECT_DOUBLE_EQ(t.ElapsedSeconds(), 0.195);
}

}  // namespace
}  // namespace zeffra
