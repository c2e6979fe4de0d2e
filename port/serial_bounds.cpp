#include "port/serial_bounds.h"

#include "platform/platform.h"
#include "platform/pump.h"
#include "system/hi_timer.h"

#include <chrono>

namespace zeffra {

void pollPause() {
  platform::processMessages();
  platform::clock().sleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::micro>(kPollSliceMicroseconds)));
}

bool pollWithin(const PollBound& bound, const std::function<bool()>& done) {
  if (done()) return true;  // most polls end at the first look
  HiTimer timer;
  timer.Start(true);
  for (;;) {
    if (done()) return true;
    if (timer.ElapsedSeconds() > bound.seconds) return false;
    pollPause();
  }
}

}  // namespace zeffra
