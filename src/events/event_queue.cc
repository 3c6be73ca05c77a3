/*
 * Holds event items with their arrival times in a deque guarded by a mutex. Producers call Put,
 * and the consumer calls Take and, when Take finds nothing, WaitFor on the condition variable.
 */
#include "events/event_queue.h"

namespace kestrin::events {

void EventQueue::Put(std::string item) {
  {
    std::lock_guard lock(lock_);
    items_.push_back(Item{std::move(item), std::chrono::steady_clock::now()});
  }
  queued_.notify_one();
}

std::optional<std::string> EventQueue::Take(size_t* count,
                                            std::chrono::steady_clock::time_point* arrived) {
  std::lock_guard lock(lock_);
  // The count is written before the empty check. So the caller sees 0 on an empty queue and 1 when
  // it has just taken the last item.
  if (count) *count = items_.size();
  if (items_.empty()) return std::nullopt;
  std::string item = std::move(items_.front().text);
  if (arrived) *arrived = items_.front().arrived;
  items_.pop_front();
  return item;
}

void EventQueue::WaitFor(std::stop_token stop, std::chrono::milliseconds timeout) {
  std::unique_lock lock(lock_);
  queued_.wait_for(lock, stop, timeout, [this] { return !items_.empty(); });
}

size_t EventQueue::size() const {
  std::lock_guard lock(lock_);
  return items_.size();
}

}  // namespace kestrin::events
