/*
 * Tests that a Thread runs execute() on a thread of its own, delivers onTerminate on the thread
 * running the application's loop, and frees itself or stays with its owner as asked. Worker
 * records thread ids and its own destruction in a Report the test owns, so results stay readable
 * after the worker has deleted itself. Poster checks the order of posted work, and the last case
 * ends the Application while a worker still blocks, so that worker's end can never be delivered.
 */
#include "ui/thread.h"

#include "ui/test_support.h"

#include <future>
#include <thread>

namespace zeffra::ui::testing {
namespace {

// A worker that spends machine time, as a flash job does, and reports what
// happened to it.
class Worker : public Thread {
 public:
  // The report outlives the worker; `gone` is fulfilled by the destructor so another thread can
  // wait until the worker is really freed.
  struct Report {
    std::thread::id executedOn;
    std::thread::id terminatedOn;
    bool finishedWhenTerminated = false;
    bool destroyed = false;
    std::promise<void> gone;
  };
  Worker(Report& report, std::chrono::seconds work) : report_(report), work_(work) {}
  ~Worker() override {
    report_.destroyed = true;
    report_.gone.set_value();
  }

 protected:
  void execute() override {
    report_.executedOn = std::this_thread::get_id();
    // Sleeps in one-second steps and checks `terminated` between them: 30s makes up to thirty
    // sleeps, 0s makes none.
    for (auto left = work_; left > 0s && !terminated; left -= 1s) platform::clock().sleepFor(1s);
  }

 private:
  Report& report_;
  std::chrono::seconds work_;
};

TEST_F(UiTest, TerminationEventRunsOnTheInterfaceThreadThenTheThreadFreesItself) {
  Worker::Report report;
  auto* worker = new Worker(report, 30s);
  worker->freeOnTerminate = true;
  // The posted end calls the handler before its freeOnTerminate delete, so the worker is still
  // alive here.
  worker->onTerminate = [&](Component* sender) {
    report.terminatedOn = std::this_thread::get_id();
    report.finishedWhenTerminated = static_cast<Worker*>(sender)->finished();
    EXPECT_FALSE(report.destroyed);
  };
  // Progress by machine time while the worker runs, as the main window does.
  Timer tmr;
  tmr.interval = 100;
  int ticks = 0;
  tmr.onTimer = [&](Component*) { ++ticks; };
  worker->start();

  app.run();  // ends by itself: nothing shown, the worker gone

  EXPECT_EQ(report.terminatedOn, std::this_thread::get_id());
  EXPECT_NE(report.executedOn, std::this_thread::get_id());
  EXPECT_TRUE(report.finishedWhenTerminated);
  EXPECT_TRUE(report.destroyed);
  EXPECT_EQ(threadsAlive(), 0);
  EXPECT_GE(elapsed(), 30s);
  EXPECT_GT(ticks, 0);
}

class Poster : public Thread {
 protected:
  void execute() override {
    for (int i = 0; i < 200; ++i) {
      // The thread's end is posted after these 200 items, so with in-order delivery the handler
      // that stops the loop runs only after all of them.
      post([this, i] {
        order.push_back(i);
        if (std::this_thread::get_id() != uiThread) wrongThread = true;
      });
    }
  }

 public:
  // Set while the constructor runs on the test's thread, the one that later runs app.run().
  std::thread::id uiThread = std::this_thread::get_id();
  std::vector<int> order;
  bool wrongThread = false;
};

TEST_F(UiTest, WorkPostedFromAWorkerRunsInOrderOnTheInterfaceThread) {
  Poster poster;
  bool ended = false;
  poster.onTerminate = [&](Component*) {
    ended = true;
    app.terminate();
  };
  poster.start();
  app.run();
  poster.waitFor();
  EXPECT_TRUE(ended);
  ASSERT_EQ(poster.order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(poster.order[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(poster.wrongThread);
}

TEST_F(UiTest, AThreadDestroyedByItsOwnerGetsNoTerminationEvent) {
  Worker::Report report;
  auto* worker = new Worker(report, 1s);
  bool called = false;
  worker->onTerminate = [&](Component*) { called = true; };
  worker->start();
  worker->waitFor();
  // The destructor clears the link, so the posted end finds no object and neither calls the
  // handler nor deletes again.
  delete worker;  // before the loop delivered the end
  app.processMessages();
  EXPECT_FALSE(called);
  EXPECT_TRUE(report.destroyed);
}

TEST(ThreadWithoutApplication, FreesItselfWhenNobodyCanDeliverItsEnd) {
  auto machine = sim::Machine::fromJson(nlohmann::json::object());
  sim::SimBackend backend(*machine);
  platform::ScopedBackend scoped(backend);
  Worker::Report report;
  auto gone = report.gone.get_future();
  std::promise<void> release;
  class Waiting : public Worker {
   public:
    Waiting(Report& r, std::shared_future<void> go) : Worker(r, 0s), go_(std::move(go)) {}

   protected:
    void execute() override { go_.wait(); }

   private:
    std::shared_future<void> go_;
  };
  {
    Application app(std::make_unique<HeadlessRenderer>(HeadlessOptions{}));
    auto* worker = new Waiting(report, release.get_future().share());
    worker->freeOnTerminate = true;
    worker->start();
  }  // the application ends while the worker still runs
  // With the application gone, post reports failure; once released, the worker's body drops its
  // End, whose destructor, finding it never ran, deletes the worker on the worker's own thread.
  EXPECT_FALSE(post([] {}));
  release.set_value();
  // Returns only after the Worker destructor has fulfilled `gone`.
  gone.wait();
  EXPECT_TRUE(report.destroyed);
}

}  // namespace
}  // namespace zeffra::ui::testing
