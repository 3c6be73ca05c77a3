#pragma once

#include <cstdint>

namespace kestrin::platform {

// The process's current (soft) limit on open file descriptors; a very large
// number when there is none.
uint64_t OpenFileLimit();

// Ignores SIGPIPE in the whole process, so that writing to a socket whose
// peer has gone fails with EPIPE instead of ending the process, in every
// thread and for the sockets of every library the service uses.
void IgnoreBrokenPipeSignal();

// Blocks SIGPIPE for the calling thread, with the same effect for that thread
// alone. For threads that send with calls that take no MSG_NOSIGNAL, such as
// sendfile, in a process that may not ignore the signal.
void BlockBrokenPipeSignal();

// Puts the calling thread in Linux's batch scheduling class: woken on a busy
// core, it waits for the running thread's turn to end instead of taking the
// core from it at once. Its share of the processor is unchanged. For threads
// woken very often for short work, which would otherwise cut into the work
// of every other thread each time. False, with errno set, when refused.
bool WaitForTurnOnWake();

}  // namespace kestrin::platform
