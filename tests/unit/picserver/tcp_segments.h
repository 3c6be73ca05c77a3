#pragma once

namespace kestrin::picserver {

// Segments the TCP socket `fd` has received so far that carried no data: the
// handshake's, pure acknowledgements and a close sent on its own; -1 when the
// kernel does not say. Apart from the tests' other sources, because the
// kernel's header with these counters clashes with the C library's.
int SegmentsWithoutData(int fd);

}  // namespace kestrin::picserver
