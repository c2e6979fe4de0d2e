// A worker thread. A class derives from Thread and overrides execute();
// start() runs it. When execute() has returned, onTerminate runs on the
// user-interface thread (posted to the application's loop) and then, with
// freeOnTerminate, the object deletes itself there. The handler cannot be
// missed: nothing runs before start(), so set it first.
//
//   auto* worker = new Parser(record);
//   worker->freeOnTerminate = true;
//   worker->onTerminate = ui::handler(this, &TZeffraMain::onWorkerDone);
//   worker->start();
//
// A thread object that is not freed on termination is destroyed by its
// owner on the user-interface thread after waitFor() (the destructor waits as
// a last resort, but by then the derived part is gone).
#pragma once

#include "ui/controls.h"

#include <atomic>
#include <exception>
#include <memory>
#include <thread>

namespace zeffra::ui {

class Thread : public Component {
 public:
  Thread();
  ~Thread() override;

  // Starts execute() in a new thread (once).
  void start();
  // Asks execute() to stop: sets `terminated`, which execute() polls.
  void terminate() { terminated = true; }
  // Blocks until execute() has returned; returns returnValue.
  int waitFor();
  bool started() const { return started_; }
  bool finished() const { return finished_; }

  bool freeOnTerminate = false;
  NotifyEvent onTerminate;
  std::atomic<bool> terminated{false};
  int returnValue = 0;
  // An exception that escaped execute(), kept for the owner.
  std::exception_ptr fatalException;

 protected:
  virtual void execute() = 0;

 private:
  struct Link;
  struct End;
  void body();

  std::shared_ptr<Link> link_;
  std::thread thread_;
  bool started_ = false;
  std::atomic<bool> finished_{false};
};

}  // namespace zeffra::ui
