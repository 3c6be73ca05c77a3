/*
 * Process and thread settings through POSIX and Linux calls: the descriptor limit, SIGPIPE for the
 * process or one thread, and the batch scheduling class.
 */
#include "platform/resource_limits.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <limits>

namespace kestrin::platform {

uint64_t OpenFileLimit() {
  rlimit limit{};
  // A failed getrlimit counts as no limit, like RLIM_INFINITY.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

void IgnoreBrokenPipeSignal() {
  ::signal(SIGPIPE, SIG_IGN);
}

void BlockBrokenPipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool WaitForTurnOnWake() {
  const sched_param param{};  // the batch class has no priorities
  return ::sched_setscheduler(0, SCHED_BATCH, &param) == 0;
}

}  // namespace kestrin::platform
