#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kestrin::util {

// Lets through one line per kind of message and camera per period, so that a
// camera whose stream keeps failing the same way does not fill the journal:
// the first line of a kind passes, the same kind again within the period is
// counted, and the next line that passes says how many were held back.
class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogLimiter(std::chrono::seconds period = std::chrono::seconds(60)) : period_(period) {}

  // Whether a line of `kind` from `camera` (-1: no camera) at `now` passes;
  // when it does, `held_back` gets the lines of the kind held back since the
  // last one that passed.
  bool Pass(int camera, const std::string& kind, Clock::time_point now, int64_t& held_back);

 private:
  struct Seen {
    Clock::time_point passed;
    int64_t held_back = 0;
  };
  static constexpr size_t kMaxKinds = 4096;

  const std::chrono::seconds period_;
  std::mutex mutex_;
  std::map<std::pair<int, std::string>, Seen> seen_;  // guarded by mutex_
};

}  // namespace kestrin::util
