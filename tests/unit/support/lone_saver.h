#pragma once

// One frame saver run to its end through the saving side, for the tests of
// what a saver writes.

#include <future>

#include "archive/save_service.h"
#include "archive/save_thread.h"

namespace kestrin::test_support {

// Runs `job` on a saving side of its own, sharing pictures with no other
// saver, and waits for its end. Returns what SaveService::Done is given: the
// number of pictures written; -1 when the file could not be created or
// written whole (and so is not there); 0 when no picture could be taken (no
// file either).
inline int SaveAlone(const archive::SaveJob& job) {
  std::promise<int> ended;
  archive::SaveService service(1);
  service.Submit(job, [&ended](int pictures) { ended.set_value(pictures); });
  return ended.get_future().get();
}

}  // namespace kestrin::test_support
