#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

namespace kestrin::util {

// A thread that runs one body until it returns or is asked to stop, and is
// stopped and joined at the latest when the object goes.
//
// Thread contract: Start, Stop and Join are called by the owner, one thread
// at a time, never by the body itself. The body gets the stop token that Stop
// sets and is expected to return soon after; the sleeps below end at once
// when it is set. An owner whose body uses its own fields declares the
// StoppableThread after them, so that the thread has ended before they go.
class StoppableThread {
 public:
  using Body = std::function<void(std::stop_token stop)>;

  StoppableThread() = default;
  StoppableThread(const StoppableThread&) = delete;
  StoppableThread& operator=(const StoppableThread&) = delete;
  // Stop.
  ~StoppableThread();

  // Runs `body` on a new thread. A thread still running from an earlier Start
  // is stopped first.
  void Start(Body body);
  // Asks the body to end and waits until it has. Does nothing when no thread
  // runs (never started, or already stopped or joined).
  void Stop();
  // Waits until the body has returned by itself, without asking it to end.
  // Does nothing when no thread runs.
  void Join();
  // Whether a thread has been started and not yet stopped or joined.
  bool started() const { return thread_.joinable(); }

 private:
  std::jthread thread_;
};

// Sleeps for `duration`, or less when a stop is requested through `stop`
// (at once, also when it already was). False when a stop was requested.
bool SleepFor(std::stop_token stop, std::chrono::milliseconds duration);

// Waits in fixed steps until `done` holds: asks it at once and then after
// every `step`, for at most `limit` (counted from the call; the step that
// crosses it is still slept in full). True when `done` held; false after the
// limit or once a stop is requested, which ends a step at once.
bool SleepUntil(std::stop_token stop, std::chrono::milliseconds step,
                const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds::max());

}  // namespace kestrin::util
