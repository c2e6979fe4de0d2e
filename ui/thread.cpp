#include "ui/thread.h"

#include "ui/application.h"
#include "ui/internal.h"

namespace zeffra::ui {

// What outlives the thread object: the worker's end is delivered through it,
// and the object clears it when it goes first.
struct Thread::Link {
  Thread* object = nullptr;
};

// The end of a worker, handed to the user-interface thread. When it is
// dropped without running (no application any more), a thread that frees
// itself is freed here.
struct Thread::End {
  std::shared_ptr<Link> link;
  bool freeAtEnd = false;
  bool ran = false;
  ~End() {
    if (!ran && freeAtEnd && link->object) delete link->object;
  }
};

Thread::Thread() : link_(std::make_shared<Link>()) { link_->object = this; }

Thread::~Thread() {
  link_->object = nullptr;
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      terminated = true;
      thread_.join();
    }
  }
}

void Thread::start() {
  if (started_) return;
  started_ = true;
  ++internal::aliveThreads();
  thread_ = std::thread([this] { body(); });
}

int Thread::waitFor() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return returnValue;
}

void Thread::body() {
  try {
    execute();
  } catch (...) {
    fatalException = std::current_exception();
  }
  finished_ = true;
  // From here on the object may be freed at any moment by the user-interface
  // thread: only locals are used.
  const std::shared_ptr<Link> link = link_;
  auto end = std::make_shared<End>();
  end->link = link;
  end->freeAtEnd = freeOnTerminate;
  post([end, link] {
    end->ran = true;
    Thread* self = link->object;
    if (!self) return;
    if (self->onTerminate) {
      const NotifyEvent handlerCopy = self->onTerminate;
      handlerCopy(self);
    }
    // The handler may have destroyed the object itself.
    if (link->object == self && self->freeOnTerminate) delete self;
  });
  end.reset();
  --internal::aliveThreads();
  internal::wakeApplication();
}

}  // namespace zeffra::ui
