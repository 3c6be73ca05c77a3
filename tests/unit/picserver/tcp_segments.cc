/*
 * Reads the kernel's TCP_INFO counters for a socket and returns received segments minus received
 * segments that carried data.
 */
#include "tcp_segments.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kestrin::picserver {

int SegmentsWithoutData(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
  return static_cast<int>(info.tcpi_segs_in - info.tcpi_data_segs_in);
}

}  // namespace kestrin::picserver
