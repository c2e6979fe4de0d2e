// Power events: the machine's question before it suspends, and holding off
// sleep and shutdown while an update runs, so a drive is never left with
// half its flash written.
#pragma once

#include <functional>

namespace zeffra::platform {

class PowerEvents {
 public:
  virtual ~PowerEvents() = default;

  // The program's answer to a suspend query: true denies the suspend. The
  // handler runs on the thread that delivers the query (the user-interface
  // thread on the simulated machine). An empty function removes it.
  using SuspendQuery = std::function<bool()>;
  virtual void setSuspendQueryHandler(SuspendQuery handler) = 0;

  // While held, the machine neither sleeps nor shuts down.
  virtual void holdSleep(bool hold) = 0;
};

}  // namespace zeffra::platform
