/*
 * Turns each recorded drop into a reconnect wait: it counts drops in a sliding window and, once
 * enough pile up, grows the wait by fixed steps.
 */
#include "camera/reconnect_backoff.h"

#include <algorithm>

namespace kestrin::camera {

std::chrono::milliseconds ReconnectBackoff::Dropped(Clock::time_point now, Clock::duration played) {
  if (played >= kSteadyPlay) {
    recent_.clear();
    steps_ = 0;
  }
  while (!recent_.empty() && now - recent_.front() >= kWindow) recent_.pop_front();
  recent_.push_back(now);
  if (steps_ > 0 || recent_.size() >= static_cast<size_t>(kFreeDrops)) {
    // The cap is kMaxWait / kStep = 12 steps, so the wait stops at 60 s.
    steps_ = std::min<int>(steps_ + 1, static_cast<int>(kMaxWait / kStep));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(kStep * steps_);
}

}  // namespace kestrin::camera
