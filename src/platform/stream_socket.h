#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrin::platform {

// What a call on a non-blocking stream socket came to.
enum class SocketResult {
  kDone,        // the call moved data (or accepted a connection)
  kWouldBlock,  // nothing to do now; wait for the socket
  kClosed,      // the peer has ended the stream (receive only)
  kFailed,      // an error; errno says which
};

// Accepts one connection from the listening socket `listen_fd`, non-blocking
// and closed on exec; on a blocking listener, waits for one. kDone with
// `*accepted` set; kWouldBlock when none is waiting on a non-blocking
// listener; kFailed otherwise (EMFILE and the like, or EINVAL once the
// listener is stopped; errno set).
SocketResult AcceptStream(int listen_fd, int* accepted);

// Makes every connection accepted from `listen_fd` from now on hold back a
// partial segment until it is full or the connection closes: a reply that is
// sent and then closed leaves with the close in its last segment, one packet
// and one wake-up of the client fewer. Only for connections that close as
// soon as their reply is written. False, with errno set, when the socket
// refuses.
bool HoldPartialSegments(int listen_fd);

// Stops the listening socket `listen_fd` from taking connections: those in
// its backlog are refused, and every thread waiting in AcceptStream on it
// returns kFailed. The descriptor stays open.
void StopListening(int listen_fd);

// Receives up to `capacity` bytes; `*received` is their number on kDone.
SocketResult ReceiveSome(int fd, char* buffer, size_t capacity, size_t* received);

// Sends up to `size` bytes without waiting, also on a blocking socket, and
// without raising SIGPIPE; `*sent` is their number on kDone. With `more`, the kernel may hold them
// back to join what follows.
SocketResult SendSome(int fd, const char* data, size_t size, bool more, size_t* sent);

// Closes the socket descriptor `fd`.
void CloseSocket(int fd);

}  // namespace kestrin::platform
