// The camera worker's bookkeeping against a stand-in libVLC: which addresses
// it opens and that every connection's objects are released.

#include "camera/tvlc_thread.h"
#include "service/service_state.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrin::camera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- A stand-in libVLC: 64x48 pictures, playing as soon as it is told to,
// and a decoder thread that writes a frame every 20 ms through the callbacks.

struct FakePlayer {
  std::string location;
  // Atomic because FakeIsPlaying reads it and FakePlay and FakeStop write it without taking
  // fake->mutex.
  std::atomic<bool> playing{false};
  // Set by FakeSetCallbacks; FakePlay starts the decoder only once this is non-null.
  libvlc_video_lock_cb lock = nullptr;
  libvlc_video_unlock_cb unlock = nullptr;
  void* opaque = nullptr;
  // FakeStop requests a stop and joins this thread before the player is deleted, so no callback
  // runs on a freed player.
  std::jthread decoder;
};
struct FakeMedia {
  std::string location;
};

// Counters and addresses shared by every fake call, guarded by mutex; the tests compare made
// against released counts.
struct FakeVlc {
  std::mutex mutex;
  int instances_made = 0;
  int instances_released = 0;
  int players_made = 0;
  int players_released = 0;
  // Each address passed to media_new_location, in call order.
  std::vector<std::string> locations;
  // While set, the size probe waits for `probe_release`.
  bool hold_probe = false;
  // Notified both when the probe starts waiting and when the test clears hold_probe.
  std::condition_variable probe_changed;
  // True while FakeGetSize is blocked, so a test can tell the worker is inside the size probe.
  bool probe_waiting = false;
};
// VlcApi holds plain function pointers with no context, so the fakes reach their state through
// this global. SetUp sets it and TearDown clears it.
FakeVlc* fake = nullptr;

const char* FakeVersion() {
  return "fake";
}
libvlc_instance_t* FakeNew(int, const char* const*) {
  std::lock_guard lock(fake->mutex);
  ++fake->instances_made;
  // A heap int gives each instance a distinct non-null handle that FakeRelease can delete.
  return reinterpret_cast<libvlc_instance_t*>(new int(0));
}
void FakeRelease(libvlc_instance_t* instance) {
  delete reinterpret_cast<int*>(instance);
  std::lock_guard lock(fake->mutex);
  ++fake->instances_released;
}
libvlc_media_t* FakeMediaNew(libvlc_instance_t*, const char* location) {
  std::lock_guard lock(fake->mutex);
  fake->locations.push_back(location);
  return reinterpret_cast<libvlc_media_t*>(new FakeMedia{location});
}
void FakeMediaRelease(libvlc_media_t* media) {
  delete reinterpret_cast<FakeMedia*>(media);
}
// The location is copied, so the media can be released before the player.
libvlc_media_player_t* FakePlayerNew(libvlc_media_t* media) {
  auto* player = new FakePlayer;
  player->location = reinterpret_cast<FakeMedia*>(media)->location;
  std::lock_guard lock(fake->mutex);
  ++fake->players_made;
  return reinterpret_cast<libvlc_media_player_t*>(player);
}
FakePlayer* Player(libvlc_media_player_t* player) {
  return reinterpret_cast<FakePlayer*>(player);
}
void FakeSetHwnd(libvlc_media_player_t*, void*) {}
int FakePlay(libvlc_media_player_t* p) {
  FakePlayer* player = Player(p);
  player->playing = true;
  // Callbacks must be set first, and an existing decoder is kept, so repeated plays run one
  // decoder.
  if (player->lock != nullptr && !player->decoder.joinable()) {
    player->decoder = std::jthread([player](std::stop_token stop) {
      // n is uint8_t and wraps from 255 to 0; every byte of a frame is n, so consecutive frames
      // differ.
      for (uint8_t n = 1; !stop.stop_requested(); ++n) {
        void* planes[1] = {nullptr};
        player->lock(player->opaque, planes);
        // 64*48*4 = 12288 bytes, four bytes per pixel at the probed size; the plane the worker's
        // lock callback hands back must hold that many.
        std::fill_n(static_cast<uint8_t*>(planes[0]), 64 * 48 * 4, n);
        player->unlock(player->opaque, nullptr, planes);
        // About 50 frames a second.
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  return 0;
}
void FakeStop(libvlc_media_player_t* p) {
  FakePlayer* player = Player(p);
  if (player->decoder.joinable()) {
    player->decoder.request_stop();
    // Joining before clearing playing means no callback runs after FakeStop returns.
    player->decoder.join();
  }
  player->playing = false;
}
void FakePlayerRelease(libvlc_media_player_t* p) {
  // Stops first, so the decoder never touches the deleted player.
  FakeStop(p);
  delete Player(p);
  std::lock_guard lock(fake->mutex);
  ++fake->players_released;
}
int FakeIsPlaying(libvlc_media_player_t* p) {
  return Player(p)->playing ? 1 : 0;
}
int FakeGetSize(libvlc_media_player_t*, unsigned, unsigned* width, unsigned* height) {
  // Always reports 64x48, but first blocks for as long as hold_probe is set.
  std::unique_lock lock(fake->mutex);
  fake->probe_waiting = true;
  // Wakes a test waiting for probe_waiting.
  fake->probe_changed.notify_all();
  // The wait releases the mutex, so the test can take it and clear hold_probe.
  fake->probe_changed.wait(lock, [] { return !fake->hold_probe; });
  fake->probe_waiting = false;
  *width = 64;
  *height = 48;
  return 0;
}
void FakeSetCallbacks(libvlc_media_player_t* p, libvlc_video_lock_cb lock,
                      libvlc_video_unlock_cb unlock, libvlc_video_display_cb, void* opaque) {
  Player(p)->lock = lock;
  Player(p)->unlock = unlock;
  Player(p)->opaque = opaque;
}
void FakeSetFormat(libvlc_media_player_t*, const char*, unsigned, unsigned, unsigned) {}

// The table the worker is given; every entry points at one of the fakes above.
camera::VlcApi FakeApi() {
  camera::VlcApi api;
  api.get_version = FakeVersion;
  api.new_instance = FakeNew;
  api.media_new_location = FakeMediaNew;
  api.media_player_new_from_media = FakePlayerNew;
  api.media_release = FakeMediaRelease;
  api.media_player_set_hwnd = FakeSetHwnd;
  api.media_player_play = FakePlay;
  api.media_player_stop = FakeStop;
  api.media_player_release = FakePlayerRelease;
  api.release = FakeRelease;
  api.media_player_is_playing = FakeIsPlaying;
  api.video_get_size = FakeGetSize;
  api.video_set_callbacks = FakeSetCallbacks;
  api.video_set_format = FakeSetFormat;
  return api;
}

// Polls every 10 ms until done or limit (10 s by default); false on timeout lets ASSERT_TRUE fail
// instead of hanging.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class TVLCThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the worker is built, since the worker may call the fakes as soon as it
    // starts.
    fake = &vlc_;
    service::ServiceConfig config;
    config.home = home_;
    state_ = std::make_unique<service::ServiceState>(config);
    service::VideoOptions video;
    video.network_through_ffmpeg = false;  // the stand-in libVLC opens every address
    state_->facts().set_video(video);
    // Camera number 3 is the "[3]" prefix the tests search for in the log.
    worker_ = std::make_unique<TVLCThread>(
        3, api_,
        camera::TVLCThread::Services{state_->log(), state_->shared_metrics(), state_->facts()});
    worker_->Start();
  }
  void TearDown() override {
    // The worker goes first: it uses the state's log, metrics and facts, and may still call the
    // fakes, so fake is cleared last.
    worker_.reset();
    state_.reset();
    fake = nullptr;
  }
  std::string Log() const {
    std::ifstream in(home_ / "videoserver.log", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  FakeVlc vlc_;
  camera::VlcApi api_ = FakeApi();
  test_support::TempFolder temp_{"kestrin_worker_"};
  // Initialised from temp_, which is declared, and so constructed, before it.
  const fs::path home_ = temp_.path();
  std::unique_ptr<service::ServiceState> state_;
  std::unique_ptr<TVLCThread> worker_;
};

TEST_F(TVLCThreadTest, AddressChangedWhileConnectingOpensTheNewAddress) {
  {
    std::lock_guard lock(vlc_.mutex);
    // Set before SetUrl, so the first probe blocks.
    vlc_.hold_probe = true;
  }
  worker_->SetUrl("http://old/");
  {
    // The worker is probing the old camera when the address changes.
    std::unique_lock lock(vlc_.mutex);
    // The worker is now inside the probe for the old address.
    ASSERT_TRUE(vlc_.probe_changed.wait_for(lock, 10s, [&] { return vlc_.probe_waiting; }));
  }
  worker_->SetUrl("http://new/");
  {
    std::lock_guard lock(vlc_.mutex);
    vlc_.hold_probe = false;
  }
  // Notified after the lock is released, so the probe can take the mutex at once.
  vlc_.probe_changed.notify_all();

  ASSERT_TRUE(WaitFor([&] { return worker_->Status().active; }));
  const CameraStatus status = worker_->Status();
  EXPECT_EQ(status.url, "http://new/");
  {
    std::lock_guard lock(vlc_.mutex);
    // Exactly two media: the old address and then the new one.
    ASSERT_EQ(vlc_.locations.size(), 2u);
    EXPECT_EQ(vlc_.locations[1], "http://new/");
  }
  // Only the new stream became the camera's.
  const std::string log = Log();
  ASSERT_NE(log.find("[3] видеопоток доступен 64x48"), std::string::npos);
  // find equal to rfind means the line appears only once, for the new stream.
  EXPECT_EQ(log.find("[3] видеопоток доступен"), log.rfind("[3] видеопоток доступен"));
  // Changing the address does not count as a restart.
  EXPECT_EQ(status.restartcnt, 0);
}

TEST_F(TVLCThreadTest, EveryConnectionReleasesItsPlayerAndInstance) {
  worker_->SetUrl("http://camera/");
  ASSERT_TRUE(WaitFor([&] { return worker_->Status().active; }));
  // Pictures flow into the frame store through the callbacks.
  ASSERT_TRUE(WaitFor([&] { return worker_->Status().framecnt > 0; }));
  // Each round waits for the counter to reach 1, 2, then 3 before the next request.
  for (int restart = 1; restart <= 3; ++restart) {
    ASSERT_TRUE(worker_->RequestRestart());
    ASSERT_TRUE(WaitFor([&] { return worker_->Status().restartcnt == restart; }));
    ASSERT_TRUE(WaitFor([&] { return worker_->Status().active; }));
  }
  EXPECT_NE(Log().find("[3] переподключение [Код: 2]"), std::string::npos);
  {
    std::lock_guard lock(vlc_.mutex);
    // One player for the first connection and one per restart (1 + 3); the live one is not yet
    // released.
    EXPECT_EQ(vlc_.players_made, 4);
    EXPECT_EQ(vlc_.players_released, 3);
    // Four connections and the instance that keeps the plug-ins loaded.
    EXPECT_EQ(vlc_.instances_made, 5);
    // The live connection's instance and the plug-in instance are still held (5 - 2).
    EXPECT_EQ(vlc_.instances_released, 3);
  }

  // An empty address: idle, the player stopped and released, the picture kept.
  worker_->SetUrl("");
  // Waits on the release count, because the player is released on the worker's thread.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(vlc_.mutex);
    return vlc_.players_released == 4;
  }));
  const CameraStatus idle = worker_->Status();
  EXPECT_FALSE(idle.active);
  // The width from the last probe stays after going idle.
  EXPECT_EQ(idle.v_width, 64u);
  EXPECT_EQ(idle.restartcnt, 3);

  worker_->Stop();
  std::lock_guard lock(vlc_.mutex);
  // After Stop every instance made, the plug-in one included, has been released.
  EXPECT_EQ(vlc_.instances_released, vlc_.instances_made);
  EXPECT_EQ(vlc_.players_released, vlc_.players_made);
}

TEST_F(TVLCThreadTest, StopReleasesTheStreamingPlayer) {
  worker_->SetUrl("http://camera/");
  ASSERT_TRUE(WaitFor([&] { return worker_->Status().active; }));
  // Stop comes while the decoder thread is still writing frames.
  worker_->Stop();
  std::lock_guard lock(vlc_.mutex);
  EXPECT_EQ(vlc_.players_released, vlc_.players_made);
  EXPECT_EQ(vlc_.instances_released, vlc_.instances_made);
}

}  // namespace
}  // namespace kestrin::camera
