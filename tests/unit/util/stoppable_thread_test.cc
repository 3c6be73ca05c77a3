#include "util/stoppable_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace kestrin::util {
namespace {

using namespace std::chrono_literals;

// Sleeps far longer than any test runs: only a stop can end them.
constexpr auto kForever = std::chrono::duration_cast<std::chrono::milliseconds>(24h);

TEST(StoppableThreadTest, StopEndsEverySleepAtOnce) {
  std::promise<void> sleeping;
  std::atomic<int> woken = 0;
  bool slept_in_full = true;
  bool done_held = true;
  StoppableThread thread;
  thread.Start([&](std::stop_token stop) {
    sleeping.set_value();
    slept_in_full = SleepFor(stop, kForever);
    ++woken;
    // A stop requested before the sleep begins ends it as well.
    done_held = SleepUntil(stop, kForever, [] { return false; });
    ++woken;
  });
  sleeping.get_future().wait();
  thread.Stop();
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(slept_in_full);
  EXPECT_FALSE(done_held);
  EXPECT_FALSE(thread.started());
}

TEST(StoppableThreadTest, StopAndJoinWithoutThreadDoNothing) {
  StoppableThread thread;
  thread.Stop();
  thread.Join();
  EXPECT_FALSE(thread.started());

  bool ran = false;
  thread.Start([&](std::stop_token) { ran = true; });
  EXPECT_TRUE(thread.started());
  thread.Join();  // the body ends by itself
  EXPECT_TRUE(ran);
  EXPECT_FALSE(thread.started());
  thread.Stop();
}

TEST(StoppableThreadTest, DestructorStopsTheThread) {
  std::atomic<bool> ended = false;
  {
    StoppableThread thread;
    thread.Start([&](std::stop_token stop) {
      while (SleepFor(stop, kForever)) {
      }
      ended = true;
    });
  }
  EXPECT_TRUE(ended);
}

TEST(StoppableThreadTest, SleepUntilAsksInStepsUntilDoneOrTheLimit) {
  // Asked at once: a step of a day is never slept.
  int asked = 0;
  EXPECT_TRUE(SleepUntil({}, kForever, [&] { return ++asked == 1; }));
  EXPECT_EQ(asked, 1);

  asked = 0;
  EXPECT_TRUE(SleepUntil(
      {}, 1ms, [&] { return ++asked == 3; }, kForever));
  EXPECT_EQ(asked, 3);

  asked = 0;
  EXPECT_FALSE(SleepUntil(
      {}, 1ms, [&] { return ++asked < 0; }, 5ms));
  EXPECT_GE(asked, 2);  // at once and after at least one step
}

}  // namespace
}  // namespace kestrin::util
