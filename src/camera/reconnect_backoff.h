#pragma once

#include <chrono>
#include <deque>

namespace kestrin::camera {

// How long a camera worker waits before it connects again after a drop, so
// that a camera that keeps failing the same way (changing its picture size
// with every picture, sending pictures too large to take) costs a reconnect
// and a log line now and then instead of every second.
//
// Up to the third drop within kWindow the worker connects again at once.
// From then on each drop adds kStep to the wait, up to kMaxWait, until a
// stream plays for kSteadyPlay: the drop that ends such a stream starts the
// count afresh.
class ReconnectBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds kWindow{30};
  static constexpr int kFreeDrops = 3;
  static constexpr std::chrono::seconds kStep{5};
  static constexpr std::chrono::seconds kMaxWait{60};
  static constexpr std::chrono::seconds kSteadyPlay{60};

  // Records a drop at `now` of a stream that had played for `played` (zero
  // for one refused before it played); returns the wait before the next
  // connection.
  std::chrono::milliseconds Dropped(Clock::time_point now, Clock::duration played);

 private:
  std::deque<Clock::time_point> recent_;  // drops within kWindow of the last one
  int steps_ = 0;                         // kStep-s of wait owed by each further connect
};

}  // namespace kestrin::camera
