/*
 * Sends once, then up to bound.retries more times with a pause of bound.pauseMs before each,
 * returning true at the first success.
 */
#include "port/bounds.h"

namespace zeffra {

bool retryWithin(const RetryBound& bound, const std::function<bool()>& send, const std::function<void(int)>& pause) {
  if (send()) return true;
  for (int retries = 0; retries < bound.retries; ++retries) {
    pause(bound.pauseMs);
    if (send()) return true;
  }
  return false;
}

}  // namespace zeffra
