#include "platform/stream_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kestrin::platform {
namespace {

bool WouldBlock() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

}  // namespace

SocketResult AcceptStream(int listen_fd, int* accepted) {
  while (true) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      *accepted = fd;
      return SocketResult::kDone;
    }
    // A connection that ended in the backlog, or a signal: take the next.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return WouldBlock() ? SocketResult::kWouldBlock : SocketResult::kFailed;
  }
}

SocketResult ReceiveSome(int fd, char* buffer, size_t capacity, size_t* received) {
  while (true) {
    const ssize_t n = ::recv(fd, buffer, capacity, 0);
    if (n > 0) {
      *received = static_cast<size_t>(n);
      return SocketResult::kDone;
    }
    if (n == 0) return SocketResult::kClosed;
    if (errno == EINTR) continue;
    return WouldBlock() ? SocketResult::kWouldBlock : SocketResult::kFailed;
  }
}

SocketResult SendSome(int fd, const char* data, size_t size, bool more, size_t* sent) {
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
  while (true) {
    const ssize_t n = ::send(fd, data, size, flags);
    if (n >= 0) {
      *sent = static_cast<size_t>(n);
      return SocketResult::kDone;
    }
    if (errno == EINTR) continue;
    return WouldBlock() ? SocketResult::kWouldBlock : SocketResult::kFailed;
  }
}

bool HoldPartialSegments(int listen_fd) {
  // Linux copies TCP_CORK from the listener to the connections it accepts.
  const int on = 1;
  return ::setsockopt(listen_fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
}

void StopListening(int listen_fd) {
  // On Linux this wakes the threads blocked in accept on the socket.
  ::shutdown(listen_fd, SHUT_RDWR);
}

void CloseSocket(int fd) {
  ::close(fd);
}

}  // namespace kestrin::platform
