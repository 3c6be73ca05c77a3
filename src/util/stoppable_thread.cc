/*
 * Wraps a std::jthread so that a body taking a stop token can be started, stopped by a request and
 * a join, or simply waited for. SleepFor and SleepUntil let such a body pause and still end as
 * soon as Stop asks.
 */
#include "util/stoppable_thread.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace kestrin::util {

StoppableThread::~StoppableThread() {
  Stop();
}

void StoppableThread::Start(Body body) {
  Stop();
  thread_ = std::jthread(std::move(body));
}

void StoppableThread::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void StoppableThread::Join() {
  if (thread_.joinable()) thread_.join();
}

bool SleepFor(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate never holds, so the wait ends only by timeout or by the stop request, which this
  // overload of wait_for watches.
  wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

bool SleepUntil(std::stop_token stop, std::chrono::milliseconds step,
                const std::function<bool()>& done, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const bool limited = limit != std::chrono::milliseconds::max();
  // Example: with step 100 ms and limit 250 ms, done is asked at 0, 100, 200 and 300 ms, and only
  // after that last ask does the limit return false.
  for (const auto start = Clock::now();;) {
    if (done()) return true;
    if (limited && Clock::now() - start >= limit) return false;
    if (!SleepFor(stop, step)) return false;
  }
}

}  // namespace kestrin::util
