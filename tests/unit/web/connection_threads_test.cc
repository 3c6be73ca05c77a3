/*
 * Tests ConnectionThreads, which starts a task on a new thread only while fewer tasks than its
 * limit are running, and can keep some of those places for callers allowed to use them.
 * HeldThreads stands in for thread creation: it stores each body instead of starting it, so a test
 * decides when a connection ends by calling Finish, and it can make creation fail. The last test
 * uses the default starter with real threads and WaitIdle.
 */
#include "web/connection_threads.h"

#include <gtest/gtest.h>

#include <future>
#include <system_error>
#include <vector>

namespace kestrin::web {
namespace {

// Threads started by hand: the bodies wait until the test runs them.
struct HeldThreads {
  std::vector<std::function<void()>> bodies;
  bool fail = false;

  // When fail is set, the starter throws the error a failed thread creation gives, before it
  // stores anything.
  ConnectionThreads::StartThread Starter() {
    return [this](std::function<void()> body) {
      if (fail)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      bodies.push_back(std::move(body));
    };
  }
  void Finish(size_t i) {
    // Moves the body out before running it, which empties its slot; at throws if no body i was
    // started.
    std::function<void()> body = std::move(bodies.at(i));
    body();
  }
};

TEST(ConnectionThreadsTest, RefusesBeyondTheLimitUntilAConnectionEnds) {
  HeldThreads held;
  ConnectionThreads threads(2, held.Starter());
  int ran = 0;
  auto task = [&] { ++ran; };
  EXPECT_TRUE(threads.TryRun(task));
  EXPECT_TRUE(threads.TryRun(task));
  EXPECT_FALSE(threads.TryRun(task));
  EXPECT_EQ(held.bodies.size(), 2u);
  EXPECT_EQ(threads.running(), 2u);

  // Running the stored body runs the task and then lowers the running count, which frees a place
  // for the next TryRun.
  held.Finish(0);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(threads.running(), 1u);
  EXPECT_TRUE(threads.TryRun(task));
  EXPECT_FALSE(threads.TryRun(task));
  held.Finish(1);
  held.Finish(2);
  EXPECT_EQ(ran, 3);
  threads.WaitIdle();
}

TEST(ConnectionThreadsTest, ReservedThreadsOnlyForThoseThatMayUseThem) {
  HeldThreads held;
  // The limit is 3 with 1 reserved: callers passing false get at most 3 - 1 = 2 threads, and
  // callers passing true may take the third.
  ConnectionThreads threads(3, held.Starter(), 1);
  auto task = [] {};
  EXPECT_TRUE(threads.TryRun(task, false));
  EXPECT_TRUE(threads.TryRun(task, false));
  EXPECT_FALSE(threads.TryRun(task, false));  // the last one is kept
  EXPECT_TRUE(threads.TryRun(task, true));
  EXPECT_FALSE(threads.TryRun(task, true));
  held.Finish(0);
  EXPECT_FALSE(threads.TryRun(task, false));  // three minus the kept one still run
  held.Finish(1);
  // The running count has fallen from 2 to 1, below the two places that non-reserved callers may
  // fill.
  EXPECT_TRUE(threads.TryRun(task, false));
  for (size_t i = 2; i < held.bodies.size(); ++i) held.Finish(i);
  EXPECT_EQ(threads.running(), 0u);
}

TEST(ConnectionThreadsTest, NoThreadToBeHadRefusesAndLeavesNoCount) {
  HeldThreads held;
  held.fail = true;
  ConnectionThreads threads(1, held.Starter());
  bool ran = false;
  // The starter's throw becomes a refusal: the task does not run, and the count taken for it is
  // given back.
  EXPECT_FALSE(threads.TryRun([&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(threads.running(), 0u);
  threads.WaitIdle();  // returns: nothing counts as running

  held.fail = false;
  EXPECT_TRUE(threads.TryRun([&] { ran = true; }));
  held.Finish(0);
  EXPECT_TRUE(ran);
}

TEST(ConnectionThreadsTest, RealThreadsAreAwaited) {
  ConnectionThreads threads(4);
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::atomic<int> done = 0;
  for (int i = 0; i < 4; ++i) {
    // Each body blocks on the shared future until go is set, so all four stay running and the
    // fifth TryRun is refused for certain.
    ASSERT_TRUE(threads.TryRun([&, started] {
      started.wait();
      ++done;
    }));
  }
  EXPECT_FALSE(threads.TryRun([] {}));
  go.set_value();
  // WaitIdle returns only after the four bodies have finished, so done is read after every
  // increment.
  threads.WaitIdle();
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(threads.running(), 0u);
}

}  // namespace
}  // namespace kestrin::web
