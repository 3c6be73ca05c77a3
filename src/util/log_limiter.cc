#include "util/log_limiter.h"

namespace kestrin::util {

bool LogLimiter::Pass(int camera, const std::string& kind, Clock::time_point now,
                      int64_t& held_back) {
  std::lock_guard lock(mutex_);
  auto key = std::make_pair(camera, kind);
  auto it = seen_.find(key);
  if (it == seen_.end()) {
    // Kinds are format strings, few in number; a flood of distinct ones
    // starts the count afresh rather than growing without end.
    if (seen_.size() >= kMaxKinds) seen_.clear();
    seen_.emplace(std::move(key), Seen{now, 0});
    held_back = 0;
    return true;
  }
  Seen& seen = it->second;
  if (now - seen.passed < period_) {
    ++seen.held_back;
    return false;
  }
  held_back = seen.held_back;
  seen = Seen{now, 0};
  return true;
}

}  // namespace kestrin::util
