/*
 * Keeps actions in a multimap keyed by due time, so equal times stay in the order added. Run
 * sleeps until the earliest action is due, runs its due without the lock, and loops. Add wakes Run
 * only for a new earliest time. Stop ends Run and passes every action still waiting to its drop.
 */
#include "web/deadline_queue.h"

#include <utility>
#include <vector>

namespace kestrin::web {

// thread_ is declared last, so Run starts only after the other members exist.
DeadlineQueue::DeadlineQueue(size_t capacity) : capacity_(capacity), thread_([this] { Run(); }) {}

DeadlineQueue::~DeadlineQueue() {
  Stop();
}

bool DeadlineQueue::Add(Clock::time_point when, std::function<void()> due,
                        std::function<void()> drop) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_ && waiting_.size() < capacity_) {
      // Only a new earliest entry moves the deadline Run waits for; a later entry leaves that wait
      // valid, so no wake is needed.
      const bool earliest = waiting_.empty() || when < waiting_.begin()->first;
      waiting_.emplace(when, Action{std::move(due), std::move(drop)});
      if (earliest) changed_.notify_one();
      return true;
    }
  }
  // This runs after the lock is released, so a drop may call back into this queue.
  if (drop) drop();
  return false;
}

void DeadlineQueue::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  changed_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::multimap<Clock::time_point, Action> left;
  {
    std::lock_guard lock(mutex_);
    // Add refuses once stopped_ is set, so nothing reaches waiting_ after this swap; the drops
    // below run outside the lock.
    left.swap(waiting_);
  }
  for (auto& [when, action] : left) {
    if (action.drop) action.drop();
  }
}

size_t DeadlineQueue::size() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void DeadlineQueue::Run() {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    if (waiting_.empty()) {
      // These waits have no predicate; after any wake, spurious or not, the loop checks stopped_
      // and the front again.
      changed_.wait(lock);
      continue;
    }
    const Clock::time_point when = waiting_.begin()->first;
    if (Clock::now() < when) {
      changed_.wait_until(lock, when);
      continue;
    }
    Action action = std::move(waiting_.begin()->second);
    waiting_.erase(waiting_.begin());
    lock.unlock();
    if (action.due) action.due();
    action = Action{};  // whatever it holds goes outside the lock
    lock.lock();
  }
}

}  // namespace kestrin::web
