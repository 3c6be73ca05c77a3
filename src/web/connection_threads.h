#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace kestrin::web {

// Runs the connections of a server each on a thread of its own, at most a
// fixed number at once; the last few of them can be kept for connections
// that may use them (those from the machine itself).
class ConnectionThreads {
 public:
  // Starts `body` on a new detached thread; throws std::system_error when the
  // system has no thread to give.
  using StartThread = std::function<void(std::function<void()> body)>;

  // `reserved` of the `limit` threads are only for tasks run with
  // `may_use_reserved`. `start` is replaceable for tests.
  explicit ConnectionThreads(size_t limit, StartThread start = StartDetachedThread,
                             size_t reserved = 0);
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Runs `task` on a thread of its own. False, with `task` neither run nor
  // kept, when `limit` tasks are running already (`limit` - `reserved` for a
  // task without `may_use_reserved`) or no thread could be started.
  bool TryRun(const std::function<void()>& task, bool may_use_reserved = true);

  // Waits until every task started by TryRun has ended.
  void WaitIdle();

  // Tasks started and not yet ended.
  size_t running() const;

  static void StartDetachedThread(std::function<void()> body);

 private:
  void Done();

  const size_t limit_;
  const size_t reserved_;
  const StartThread start_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  size_t running_ = 0;
};

}  // namespace kestrin::web
