/*
 * Tests DeadlineQueue, which holds up to a given number of actions, each with a time and a drop
 * callback, and runs each action on the queue's thread once its time comes. An action the queue
 * cannot take, or one still waiting at Stop, gets its drop callback called instead. Record
 * collects what the actions and drops did under a mutex, because they run on the queue's thread
 * while the test reads.
 */
#include "web/deadline_queue.h"

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrin::web {
namespace {

using std::chrono::milliseconds;

// What the actions of a test did, in order.
struct Record {
  std::mutex mutex;
  std::vector<std::string> events;
  void Add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex);
    return events;
  }
};

TEST(DeadlineQueueTest, RunsActionsInTheOrderOfTheirTimes) {
  DeadlineQueue queue(10);
  Record record;
  std::promise<void> last;
  const auto now = DeadlineQueue::Clock::now();
  auto add = [&](int ms, std::string name, bool is_last = false) {
    return queue.Add(
        now + milliseconds(ms),
        [&, name, is_last] {
          record.Add(name);
          if (is_last) last.set_value();
        },
        [&, name] { record.Add("dropped " + name); });
  };
  // The actions are added out of time order. "past" has a time already gone and runs first, and b1
  // and b2 share 100 ms and run in the order they were added.
  EXPECT_TRUE(add(150, "c", true));
  EXPECT_TRUE(add(50, "a"));
  EXPECT_TRUE(add(100, "b1"));
  EXPECT_TRUE(add(100, "b2"));
  EXPECT_TRUE(add(-10, "past"));
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(record.Events(), (std::vector<std::string>{"past", "a", "b1", "b2", "c"}));
  // At least 150 ms have passed, so c did not run before its time.
  EXPECT_GE(DeadlineQueue::Clock::now() - now, milliseconds(150));
  EXPECT_EQ(queue.size(), 0u);
}

TEST(DeadlineQueueTest, FullOrStoppedDropsAndStopDropsWhatWaits) {
  DeadlineQueue queue(2);
  Record record;
  const auto later = DeadlineQueue::Clock::now() + std::chrono::hours(1);
  auto add = [&](std::string name) {
    return queue.Add(
        later, [&, name] { record.Add("ran " + name); },
        [&, name] { record.Add("dropped " + name); });
  };
  EXPECT_TRUE(add("a"));
  EXPECT_TRUE(add("b"));
  // The drop callback runs inside Add, before Add returns false.
  EXPECT_FALSE(add("c"));  // full: dropped at once
  EXPECT_EQ(record.Events(), std::vector<std::string>{"dropped c"});
  queue.Stop();
  EXPECT_FALSE(add("d"));
  // Stop drops a and b, which share a time, in the order they were added, and d, added after Stop,
  // is dropped at once.
  EXPECT_EQ(record.Events(),
            (std::vector<std::string>{"dropped c", "dropped a", "dropped b", "dropped d"}));
  queue.Stop();  // again: nothing more
  EXPECT_EQ(record.Events().size(), 4u);
}

TEST(DeadlineQueueTest, AnEarlierActionAddedWhileWaitingRunsFirst) {
  DeadlineQueue queue(10);
  std::promise<void> early;
  std::atomic<bool> late_ran = false;
  const auto now = DeadlineQueue::Clock::now();
  queue.Add(
      now + std::chrono::hours(1), [&] { late_ran = true; }, nullptr);
  // Gives the queue's thread time to start waiting for the hour-long deadline, so the second Add
  // has to wake it to run the earlier action.
  std::this_thread::sleep_for(milliseconds(20));  // the thread waits for the hour
  queue.Add(
      now, [&] { early.set_value(); }, nullptr);
  EXPECT_EQ(early.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(late_ran.load());
}

}  // namespace
}  // namespace kestrin::web
