/*
 * Tests LiveFrameGate, which turns a camera's current picture into a JPEG while capping how many
 * encodes run at once and how long a request waits for a turn. Get takes a camera number and a
 * Take callback, which copies the picture or reports it unchanged when the kept id matches; the
 * gate then hands the copied picture to its Encode. Requests for one camera share a single encode
 * and receive the same JPEG pointer, and the gate reuses that JPEG only while some result still
 * holds it. HeldEncoder blocks each encode until Open, so a test can keep encodes running and
 * count them.
 */
#include "web/live_frame_gate.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrin::web {
namespace {

using std::chrono::milliseconds;
using Outcome = LiveFrameGate::Outcome;

// Encodes that wait until the test opens them, counting how many run at once.
class HeldEncoder {
 public:
  LiveFrameGate::Encode Encode() {
    // Counts the encode and raises most_ before waiting, then notifies so WaitRunning sees the new
    // count. The wait releases the mutex, so several encodes can be held at once.
    return [this](const LiveFrameGate::Picture& picture, std::string& jpeg) {
      std::unique_lock lock(mutex_);
      ++encodes_;
      ++running_;
      most_ = std::max(most_, running_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --running_;
      // The JPEG text names the picture number, so a test can tell which picture was encoded.
      jpeg = "jpeg of " + std::to_string(picture.id.number);
      return ok_;
    };
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `n` encodes run at once.
  bool WaitRunning(int n) {
    std::unique_lock lock(mutex_);
    // Gives up after 10 seconds and returns false, so a stuck test fails instead of hanging.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return running_ >= n; });
  }
  int encodes() {
    std::lock_guard lock(mutex_);
    return encodes_;
  }
  int most() {
    std::lock_guard lock(mutex_);
    return most_;
  }
  bool ok_ = true;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int running_ = 0;
  int most_ = 0;
  int encodes_ = 0;
};

// A camera whose current picture is `number`: copies unless the caller keeps it.
LiveFrameGate::Take Camera(std::atomic<int>& number, std::atomic<int>* copies = nullptr) {
  // number is captured by reference, so changing the atomic gives the camera a new picture between
  // calls.
  return [&number, copies](const std::optional<camera::PictureId>& kept,
                           LiveFrameGate::Picture& picture) {
    picture.id = {1, number.load()};
    picture.width = 4;
    picture.height = 2;
    // The picture id is {1, number}. When the gate passes that same id as kept, nothing is copied.
    if (kept && *kept == picture.id) return camera::FrameTake::kUnchanged;
    // 4 x 2 pixels at four bytes each give 32 bytes.
    picture.pixels.assign(32, 0);
    // copies counts only real copies, never unchanged takes.
    if (copies) ++*copies;
    return camera::FrameTake::kCopied;
  };
}

TEST(LiveFrameGateTest, AtMostTwoEncodesRunAtOnce) {
  HeldEncoder encoder;
  // The limit is two encodes, and the 10-second wait is long enough that no request gives up here.
  LiveFrameGate gate(2, milliseconds(10000), encoder.Encode());
  std::atomic<int> picture = 1;
  std::vector<std::future<LiveFrameGate::Result>> results;
  for (int camera = 0; camera < 6; ++camera) {
    results.push_back(
        std::async(std::launch::async, [&, camera] { return gate.Get(camera, Camera(picture)); }));
  }
  ASSERT_TRUE(encoder.WaitRunning(2));
  // Had the gate let more encodes start, they would have begun within this pause and raised most.
  std::this_thread::sleep_for(milliseconds(100));  // the others would start now
  EXPECT_EQ(encoder.most(), 2);
  encoder.Open();
  for (auto& result : results) {
    LiveFrameGate::Result r = result.get();
    EXPECT_EQ(r.outcome, Outcome::kJpeg);
    ASSERT_TRUE(r.jpeg);
    EXPECT_EQ(*r.jpeg, "jpeg of 1");
  }
  // Requests for six different cameras share nothing, so there is one encode each.
  EXPECT_EQ(encoder.encodes(), 6);
  EXPECT_EQ(encoder.most(), 2);
}

TEST(LiveFrameGateTest, RequestsForOneCameraShareOneEncode) {
  HeldEncoder encoder;
  LiveFrameGate gate(2, milliseconds(10000), encoder.Encode());
  std::atomic<int> picture = 7;
  std::atomic<int> copies = 0;
  auto first =
      std::async(std::launch::async, [&] { return gate.Get(0, Camera(picture, &copies)); });
  // The first request holds the encode for camera 0 before the other 20 arrive, so they wait on it
  // instead of starting their own.
  ASSERT_TRUE(encoder.WaitRunning(1));
  std::vector<std::future<LiveFrameGate::Result>> others;
  for (int i = 0; i < 20; ++i) {
    others.push_back(
        std::async(std::launch::async, [&] { return gate.Get(0, Camera(picture, &copies)); }));
  }
  std::this_thread::sleep_for(milliseconds(50));
  encoder.Open();
  LiveFrameGate::Result shared = first.get();
  ASSERT_EQ(shared.outcome, Outcome::kJpeg);
  for (auto& other : others) {
    LiveFrameGate::Result r = other.get();
    EXPECT_EQ(r.outcome, Outcome::kJpeg);
    // The shared pointers are compared, so equality means one JPEG object.
    EXPECT_EQ(r.jpeg, shared.jpeg);  // the same bytes, not a copy
  }
  EXPECT_EQ(encoder.encodes(), 1);
  EXPECT_EQ(copies.load(), 1);

  // While a reply holds the JPEG, an unchanged picture is neither copied nor
  // encoded again; a new picture is.
  EXPECT_EQ(gate.Get(0, Camera(picture, &copies)).jpeg, shared.jpeg);
  EXPECT_EQ(copies.load(), 1);
  picture = 8;
  LiveFrameGate::Result next = gate.Get(0, Camera(picture, &copies));
  EXPECT_EQ(*next.jpeg, "jpeg of 8");
  EXPECT_EQ(encoder.encodes(), 2);

  // Once no reply holds it, nothing is kept: the same picture is encoded anew.
  shared = {};
  next = {};
  others.clear();
  EXPECT_EQ(*gate.Get(0, Camera(picture, &copies)).jpeg, "jpeg of 8");
  EXPECT_EQ(encoder.encodes(), 3);
}

TEST(LiveFrameGateTest, NoTurnWithinTheWaitIsBusy) {
  HeldEncoder encoder;
  LiveFrameGate gate(1, milliseconds(100), encoder.Encode());
  std::atomic<int> picture = 1;
  auto first = std::async(std::launch::async, [&] { return gate.Get(0, Camera(picture)); });
  ASSERT_TRUE(encoder.WaitRunning(1));
  // Another camera finds no free turn; the same camera waits for an encode
  // that outlasts the wait.
  EXPECT_EQ(gate.Get(1, Camera(picture)).outcome, Outcome::kBusy);
  EXPECT_EQ(gate.Get(0, Camera(picture)).outcome, Outcome::kBusy);
  encoder.Open();
  EXPECT_EQ(first.get().outcome, Outcome::kJpeg);
  EXPECT_EQ(gate.Get(1, Camera(picture)).outcome, Outcome::kJpeg);
}

TEST(LiveFrameGateTest, PicturesThatAreNotThereOrDoNotEncode) {
  HeldEncoder encoder;
  encoder.Open();
  LiveFrameGate gate(2, milliseconds(1000), encoder.Encode());
  auto taking = [](camera::FrameTake take) {
    return [take](const std::optional<camera::PictureId>&, LiveFrameGate::Picture& picture) {
      picture.width = 4;
      picture.height = 2;
      picture.pixels.assign(32, 0);
      return take;
    };
  };
  // kNotYet becomes kNoPicture and kMissing becomes kFailed, and neither reaches the encoder.
  EXPECT_EQ(gate.Get(0, taking(camera::FrameTake::kNotYet)).outcome, Outcome::kNoPicture);
  EXPECT_EQ(gate.Get(0, taking(camera::FrameTake::kMissing)).outcome, Outcome::kFailed);
  EXPECT_EQ(encoder.encodes(), 0);
  encoder.ok_ = false;
  LiveFrameGate::Result failed = gate.Get(0, taking(camera::FrameTake::kCopied));
  EXPECT_EQ(failed.outcome, Outcome::kFailed);
  // A failed encode leaves no JPEG in the result.
  EXPECT_FALSE(failed.jpeg);
}

}  // namespace
}  // namespace kestrin::web
