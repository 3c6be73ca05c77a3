#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace kestrin::web {

// Runs actions at their due times, one after another on a single thread of
// its own: a connection that has to wait is kept here as a socket and an
// action, not as a sleeping thread. Actions should be short.
class DeadlineQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `capacity` actions wait at once.
  explicit DeadlineQueue(size_t capacity);
  DeadlineQueue(const DeadlineQueue&) = delete;
  DeadlineQueue& operator=(const DeadlineQueue&) = delete;
  ~DeadlineQueue();  // Stop()

  // Runs `due` at `when` (actions due at the same time in the order added).
  // When the queue is full or stopped, `drop` runs at once on the caller's
  // thread instead and the result is false; when the queue stops before
  // `when`, `drop` runs then.
  bool Add(Clock::time_point when, std::function<void()> due, std::function<void()> drop);

  // Ends the thread after the action it runs, then runs the drop of every
  // waiting action. Later calls of Add drop at once. Idempotent.
  void Stop();

  // Actions waiting now.
  size_t size() const;

 private:
  struct Action {
    std::function<void()> due;
    std::function<void()> drop;
  };

  void Run();

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<Clock::time_point, Action> waiting_;  // guarded by mutex_
  bool stopped_ = false;                              // guarded by mutex_
  std::thread thread_;
};

}  // namespace kestrin::web
