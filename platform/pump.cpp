/*
 * Keeps the pump and the thread that installed it under one mutex, so the two are always read and
 * changed together.
 */
#include "platform/pump.h"

#include <mutex>
#include <thread>

namespace zeffra::platform {
namespace {
std::mutex gMutex;
std::function<void()> gPump;
std::thread::id gUiThread;
}  // namespace

void setMessagePump(std::function<void()> pump) {
  std::lock_guard lock(gMutex);
  gPump = std::move(pump);
  gUiThread = gPump ? std::this_thread::get_id() : std::thread::id();
}

bool onUserInterfaceThread() {
  std::lock_guard lock(gMutex);
  return gPump && gUiThread == std::this_thread::get_id();
}

void processMessages() {
  std::function<void()> pump;
  {
    std::lock_guard lock(gMutex);
    if (!gPump || gUiThread != std::this_thread::get_id()) return;
    // The copy lets the pump run outside the lock, so it may call setMessagePump or
    // onUserInterfaceThread without deadlock.
    pump = gPump;
  }
  pump();
}

}  // namespace zeffra::platform
