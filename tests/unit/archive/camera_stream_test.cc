// The camera worker and the frame saver against the real libVLC, with the
// camera simulator (MJPEG over HTTP) and ffmpeg (MPEG-TS over UDP) as cameras.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

#include "archive/multi_frame.h"
#include "archive/save_service.h"
#include "camera/tvlc_thread.h"
#include "service/service_state.h"
#include "support/lone_saver.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "support/test_jpeg.h"
#include "support/test_process.h"

namespace kestrin::archive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::DecodeJpeg;
using test_support::ReadFile;

// Polls `done` every 100 ms for at most `limit`.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  // The deadline is taken once on the steady clock, so wall-clock changes cannot stretch or
  // shorten the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last check after the deadline, so a condition that turns true during the final 100 ms
  // sleep still counts; with a zero limit this is the only check.
  return done();
}

// Starts the camera simulator on a free port with `options`; the URL of its
// stream, or empty when it did not start.
std::string StartCamsim(std::unique_ptr<ChildProcess>& process, std::vector<std::string> options) {
  // KESTRIN_CAMSIM in the environment names another build of the simulator
  // (a sanitizer build of these tests may run a plain one).
  const char* camsim = std::getenv("KESTRIN_CAMSIM");
  // The environment variable wins over the KESTRIN_CAMSIM path built into the tests.
  std::vector<std::string> argv = {camsim != nullptr ? camsim : KESTRIN_CAMSIM};
  // Port 0 lets the simulator pick a free port and report it on its first line; the fixed 320x240
  // size is what ExpectPatchColour and the dimension checks expect.
  argv.insert(argv.end(), {"--port", "0", "--size", "320x240", "--fps", "10"});
  argv.insert(argv.end(), options.begin(), options.end());
  process = std::make_unique<ChildProcess>(argv);
  const std::string line = process->FirstLine(5s);
  const auto colon = line.rfind(':');
  // rfind with position 0 is a starts-with test; a line without the prefix or without any colon,
  // including an empty line after a timeout, yields an empty URL, which every caller asserts
  // against.
  if (line.rfind("camsim listening on ", 0) != 0 || colon == std::string::npos) return {};
  return "http://127.0.0.1:" + line.substr(colon + 1) + "/";
}

// Only the home folder is set; every other setting keeps its default.
service::ServiceConfig ConfigAt(const fs::path& home) {
  service::ServiceConfig config;
  config.home = home;
  return config;
}

class CameraStreamTest : public ::testing::Test {
 protected:
  // libVLC is loaded once for the whole suite, under its own temporary home and state, so the
  // loader's log lines stay out of each test's log.
  static void SetUpTestSuite() {
    loader_home_ = new test_support::TempFolder("kestrin_vlc_");
    loader_state_ = new service::ServiceState(ConfigAt(loader_home_->path()));
    vlc_ = new camera::VlcLibrary();
    // The result is kept rather than asserted here, so SetUp can fail each test with a message
    // instead of the suite aborting.
    vlc_loaded_ = vlc_->LoadVlc("", loader_state_->log());
  }
  static void TearDownTestSuite() {
    // libVLC stays loaded until the process ends.
    delete loader_state_;
    delete loader_home_;
  }

  // Every test gets a fresh ServiceState rooted in its own temporary folder, so logs and saved
  // files never mix between tests.
  void SetUp() override {
    ASSERT_TRUE(vlc_loaded_) << "the system's libVLC did not load";
    state_ = std::make_unique<service::ServiceState>(ConfigAt(home_));
    service::VideoOptions video;
    // Called from SetUp rather than the constructor, so the virtual call reaches
    // FfmpegCameraStreamTest's override.
    video.network_through_ffmpeg = ThroughFfmpeg();
    // The video options are stored before the worker is created and started.
    state_->facts().set_video(video);
    // Camera index 0 is what the "[0]" prefix in the expected log lines refers to.
    worker_ = std::make_unique<camera::TVLCThread>(
        0, vlc_->api(),
        camera::TVLCThread::Services{state_->log(), state_->shared_metrics(), state_->facts()});
    worker_->Start();
  }
  // Whether http:// and udp:// addresses go to the FFmpeg source.
  virtual bool ThroughFfmpeg() const { return false; }
  // The worker is stopped and destroyed before the state, because it holds the state's log,
  // metrics and facts.
  void TearDown() override {
    if (worker_) worker_->Stop();
    worker_.reset();
    state_.reset();
  }

  // Rereads the whole log file on every call, so polling through Logged or CountLogged sees lines
  // written since the last poll.
  std::string Log() const { return ReadFile(home_ / "videoserver.log"); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
  size_t CountLogged(const std::string& text) const {
    const std::string log = Log();
    size_t count = 0;
    // Searching again from one past each match counts overlapping matches: "aa" in "aaa" counts 2.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  bool WaitActive(std::chrono::seconds limit = 30s) {
    return WaitFor([&] { return worker_->Status().active; }, limit);
  }

  // A camera that stops sending after 5 s is dropped with code 4 and opened
  // again.
  void ExpectStallDropsAndReconnects() {
    std::unique_ptr<ChildProcess> camsim;
    const std::string url = StartCamsim(camsim, {"--stall-after", "5"});
    ASSERT_FALSE(url.empty());
    worker_->SetUrl(url);
    ASSERT_TRUE(WaitActive());
    ASSERT_TRUE(WaitFor([&] { return Logged("[0] переподключение [Код: 4]"); }, 30s)) << Log();
    // Dropped: the published picture is gone until the next activation.
    ASSERT_TRUE(WaitFor([&] { return CountLogged("видеопоток доступен") >= 2; }, 30s)) << Log();
    EXPECT_GE(worker_->Status().restartcnt, 1);
  }

  // A save job for the worker's current stream.
  SaveJob JobFor(const std::string& name, uint8_t framecnt) const {
    // The status is read once, so width, height and frames in the job all come from the same
    // moment.
    const camera::CameraStatus status = worker_->Status();
    SaveJob job;
    job.quality = 90;
    job.framecnt = framecnt;
    job.filename = (home_ / name).string();
    job.width = static_cast<int32_t>(status.v_width);
    job.height = static_cast<int32_t>(status.v_height);
    job.frames = status.frames;
    // The job carries the worker's index, tying it to this worker's buffers.
    job.buff_idx = worker_->index();
    return job;
  }

  static inline test_support::TempFolder* loader_home_ = nullptr;
  static inline service::ServiceState* loader_state_ = nullptr;
  static inline camera::VlcLibrary* vlc_ = nullptr;
  static inline bool vlc_loaded_ = false;

  test_support::TempFolder temp_{"kestrin_camera_"};
  const fs::path home_ = temp_.path();
  std::unique_ptr<service::ServiceState> state_;
  std::unique_ptr<camera::TVLCThread> worker_;
};

// The simulator's fixed patch (red 0x20, green 0x60, blue 0xC0) in the middle.
void ExpectPatchColour(std::string_view jpeg) {
  const auto decoded = DecodeJpeg(jpeg);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.width, 320u);
  EXPECT_EQ(decoded.height, 240u);
  // The centre pixel of the 320x240 picture; each channel may differ by up to 12 to allow for JPEG
  // loss.
  const uint8_t* rgb = decoded.At(160, 120);
  EXPECT_NEAR(rgb[0], 0x20, 12);
  EXPECT_NEAR(rgb[1], 0x60, 12);
  EXPECT_NEAR(rgb[2], 0xC0, 12);
}

TEST_F(CameraStreamTest, StreamsAndSavesSingleAndMultiFrameFiles) {
  std::unique_ptr<ChildProcess> camsim;
  const std::string url = StartCamsim(camsim, {});
  ASSERT_FALSE(url.empty());
  EXPECT_FALSE(worker_->Status().active);
  // A restart request is refused while no stream is active.
  EXPECT_FALSE(worker_->RequestRestart());  // not active: ignored

  worker_->SetUrl(url);
  ASSERT_TRUE(WaitActive());
  EXPECT_TRUE(Logged("[0] видеопоток доступен 320x240"));
  camera::CameraStatus status = worker_->Status();
  EXPECT_EQ(status.v_width, 320u);
  EXPECT_EQ(status.v_height, 240u);
  EXPECT_EQ(status.url, url);
  EXPECT_EQ(status.saveframe, 0);
  EXPECT_TRUE(status.lastfilename.empty());
  // More than 10 frames must have arrived before the saver is given a job.
  ASSERT_TRUE(WaitFor([&] { return worker_->Status().framecnt > 10; }, 10s));

  const SaveJob single = JobFor("0012A3B4C5D6_0C08150E05091.jpg", 1);
  // SaveAlone returns the number of pictures written: 1 here, 25 for the multi-frame job.
  EXPECT_EQ(test_support::SaveAlone(single), 1);
  ExpectPatchColour(ReadFile(single.filename));

  const SaveJob multi = JobFor("0012A3B4C5D6_0C08150E05092.jpg", 25);
  EXPECT_EQ(test_support::SaveAlone(multi), 25);
  const std::string file = ReadFile(multi.filename);
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(file[0] == 0x03 || file[0] == 0x04);
  const auto pictures = ParseMultiFrame(file);
  ASSERT_TRUE(pictures);
  ASSERT_EQ(pictures->size(), 25u);
  for (std::string_view picture : *pictures) ExpectPatchColour(picture);
  // The moving bar: pictures 200 ms apart differ.
  EXPECT_NE((*pictures)[0], (*pictures)[24]);

  // RecordSave sets the save counter and the last file name, which the restart test then expects
  // to be cleared.
  worker_->RecordSave("0012A3B4C5D620210812140509");
  status = worker_->Status();
  EXPECT_EQ(status.saveframe, 1);
  EXPECT_EQ(status.lastfilename, "0012A3B4C5D620210812140509");
  // The whole test must pass without a single reconnection line.
  EXPECT_EQ(CountLogged("переподключение"), 0u);
}

TEST_F(CameraStreamTest, RestartRequestDropsWithCode2AndReconnects) {
  std::unique_ptr<ChildProcess> camsim;
  const std::string url = StartCamsim(camsim, {});
  ASSERT_FALSE(url.empty());
  worker_->SetUrl(url);
  ASSERT_TRUE(WaitActive());
  worker_->RecordSave("0012A3B4C5D620210812140509");

  ASSERT_TRUE(worker_->RequestRestart());
  // The restart is asynchronous, so the count is polled rather than read at once.
  ASSERT_TRUE(WaitFor([&] { return worker_->Status().restartcnt == 1; }, 5s));
  EXPECT_TRUE(Logged("[0] переподключение [Код: 2]"));
  ASSERT_TRUE(WaitActive());
  const camera::CameraStatus status = worker_->Status();
  // A reconnection resets the save counter, the last file name and the restart flag.
  EXPECT_EQ(status.saveframe, 0);
  EXPECT_TRUE(status.lastfilename.empty());
  EXPECT_FALSE(status.forcerestart);
  // Exactly two activation lines: the first connection and the one after the restart.
  EXPECT_EQ(CountLogged("видеопоток доступен"), 2u);
}

TEST_F(CameraStreamTest, StalledStreamDropsWithCode4AndReconnects) {
  ExpectStallDropsAndReconnects();
}

TEST_F(CameraStreamTest, ClosedStreamDropsWithCode1Or4) {
  std::unique_ptr<ChildProcess> camsim;
  const std::string url = StartCamsim(camsim, {"--close-after", "4"});
  ASSERT_FALSE(url.empty());
  worker_->SetUrl(url);
  ASSERT_TRUE(WaitActive());
  ASSERT_TRUE(WaitFor([&] { return worker_->Status().restartcnt >= 1; }, 30s)) << Log();
  // A closed connection may be seen either as code 1 or as a stall (code 4); both are accepted.
  EXPECT_TRUE(Logged("[0] переподключение [Код: 1]") || Logged("[0] переподключение [Код: 4]"))
      << Log();
  const camera::CameraStatus status = worker_->Status();
  // The worker may already be active again, with the size restored, so the zero size is checked
  // only while it is still inactive.
  if (!status.active) {
    EXPECT_EQ(status.v_width, 0u);
    EXPECT_EQ(status.v_height, 0u);
  }
}

TEST_F(CameraStreamTest, FrozenPictureDropsWithCode3) {
  std::unique_ptr<ChildProcess> camsim;
  const std::string url = StartCamsim(camsim, {"--freeze-after", "2"});
  ASSERT_FALSE(url.empty());
  worker_->SetUrl(url);
  ASSERT_TRUE(WaitActive());
  // Two picture checks 30 s apart see the same picture.
  ASSERT_TRUE(WaitFor([&] { return worker_->Status().restartcnt >= 1; }, 100s)) << Log();
  EXPECT_TRUE(Logged("[0] переподключение [Код: 3]")) << Log();
  // Pictures keep arriving while frozen, so no stall drop may appear.
  EXPECT_FALSE(Logged("[Код: 4]")) << Log();
}

TEST_F(CameraStreamTest, HealthyUdpStreamIsNotDroppedDuringStartUpBuffering) {
  // ffmpeg sends MPEG-TS over UDP; libVLC buffers network sources, so pictures
  // arrive in a burst, pause, and then flow steadily.
  const int port = 20000 + ::getpid() % 20000;
  ChildProcess ffmpeg({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                       "testsrc=size=352x288:rate=25", "-c:v", "mpeg2video", "-q:v", "5", "-f",
                       "mpegts", "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"});
  ASSERT_TRUE(ffmpeg.started());
  worker_->SetUrl("udp://@127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(WaitActive());
  EXPECT_TRUE(Logged("[0] видеопоток доступен 352x288"));
  // Counting starts after activation, so the start-up burst is not included.
  const int64_t early = worker_->Status().framecnt;
  std::this_thread::sleep_for(8s);
  const camera::CameraStatus status = worker_->Status();
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.restartcnt, 0) << Log();
  // Eight seconds at 25 fps is about 200 frames; more than 100 with no restart shows the pause
  // after the burst was not taken for a stall.
  EXPECT_GT(status.framecnt, early + 100);
}

// The same worker with the administrator's choice of FFmpeg for HTTP and UDP.
class FfmpegCameraStreamTest : public CameraStreamTest {
 protected:
  bool ThroughFfmpeg() const override { return true; }
};

TEST_F(FfmpegCameraStreamTest, MjpegOverHttpAndMpegTsOverUdpGiveWholePhotos) {
  std::unique_ptr<ChildProcess> camsim;
  const std::string url = StartCamsim(camsim, {});
  ASSERT_FALSE(url.empty());
  worker_->SetUrl(url);
  ASSERT_TRUE(WaitActive());
  EXPECT_TRUE(Logged("[0] видеопоток доступен 320x240"));
  ASSERT_TRUE(WaitFor([&] { return worker_->Status().framecnt > 10; }, 10s));
  const SaveJob single = JobFor("0012A3B4C5D6_0C08150E05091.jpg", 1);
  EXPECT_EQ(test_support::SaveAlone(single), 1);
  ExpectPatchColour(ReadFile(single.filename));

  // The same port scheme as the UDP test above; the two tests never run at once in one process.
  const int port = 20000 + ::getpid() % 20000;
  // libx264 with a keyframe every 25 frames (one a second at 25 fps) and zerolatency, so decodable
  // pictures come soon after the switch.
  ChildProcess ffmpeg({"ffmpeg",
                       "-hide_banner",
                       "-loglevel",
                       "error",
                       "-re",
                       "-f",
                       "lavfi",
                       "-i",
                       "testsrc=size=352x288:rate=25",
                       "-c:v",
                       "libx264",
                       "-preset",
                       "ultrafast",
                       "-tune",
                       "zerolatency",
                       "-g",
                       "25",
                       "-pix_fmt",
                       "yuv420p",
                       "-f",
                       "mpegts",
                       "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"});
  ASSERT_TRUE(ffmpeg.started());
  // The same worker is switched from the HTTP camera to the UDP stream without being restarted.
  worker_->SetUrl("udp://@127.0.0.1:" + std::to_string(port));
  // Waiting for the line naming 352x288 ties the check to the UDP stream rather than the earlier
  // HTTP one.
  ASSERT_TRUE(WaitFor([&] { return Logged("[0] видеопоток доступен 352x288"); }, 30s)) << Log();
  ASSERT_TRUE(WaitActive());
  const int64_t early = worker_->Status().framecnt;
  std::this_thread::sleep_for(5s);
  const camera::CameraStatus status = worker_->Status();
  EXPECT_TRUE(status.active);
  // Five seconds at 25 fps is about 125 frames; more than 50 are required.
  EXPECT_GT(status.framecnt, early + 50);
  const SaveJob udp = JobFor("0012A3B4C5D6_0C08150E05092.jpg", 1);
  EXPECT_EQ(test_support::SaveAlone(udp), 1);
  const auto decoded = DecodeJpeg(ReadFile(udp.filename));
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.width, 352u);
  EXPECT_EQ(decoded.height, 288u);
  // Changing the address on a running worker must not be logged as a drop.
  EXPECT_EQ(CountLogged("переподключение"), 0u) << Log();
}

TEST_F(FfmpegCameraStreamTest, StalledHttpStreamDropsWithCode4AndReconnects) {
  ExpectStallDropsAndReconnects();
}

TEST_F(CameraStreamTest, AddressChangesAreNotDropsAndBadAddressesStaySilent) {
  std::unique_ptr<ChildProcess> camsim;
  const std::string url = StartCamsim(camsim, {});
  ASSERT_FALSE(url.empty());
  worker_->SetUrl(url);
  ASSERT_TRUE(WaitActive());

  // Removing the address: idle, no drop.
  worker_->SetUrl("");
  EXPECT_FALSE(worker_->Status().active);
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(worker_->Status().active);

  // Nothing listens there: the attempts fail silently and never activate.
  worker_->SetUrl("http://127.0.0.1:9/");
  std::this_thread::sleep_for(12s);
  EXPECT_FALSE(worker_->Status().active);

  // A good address again: the worker gets to it after its retry pause.
  worker_->SetUrl(url);
  ASSERT_TRUE(WaitActive());
  const camera::CameraStatus status = worker_->Status();
  // Address changes and failed attempts leave the restart count at 0.
  EXPECT_EQ(status.restartcnt, 0);
  EXPECT_EQ(CountLogged("переподключение"), 0u) << Log();
  EXPECT_EQ(CountLogged("видеопоток доступен"), 2u) << Log();
}

TEST_F(CameraStreamTest, SaversReadSafelyWhileTheWorkerReconnects) {
  std::unique_ptr<ChildProcess> camsim;
  const std::string url = StartCamsim(camsim, {"--stall-after", "4"});
  ASSERT_FALSE(url.empty());
  worker_->SetUrl(url);
  ASSERT_TRUE(WaitActive());

  std::atomic<int> written{0};
  std::atomic<int> ended{0};
  // A plain int is enough: only this thread touches it, while the callbacks on the saver's threads
  // use the atomics.
  int submitted = 0;
  SaveService saving(2);
  // At least 8 s and three reconnections (bounded: slow under sanitizers).
  const auto start = std::chrono::steady_clock::now();
  auto busy = [&] {
    const auto now = std::chrono::steady_clock::now();
    // The loop runs for at least 8 s and until three restarts, but never past 90 s.
    return now < start + 90s && (now < start + 8s || worker_->Status().restartcnt < 3);
  };
  for (int i = 0; busy(); ++i) {
    const camera::CameraStatus status = worker_->Status();
    // Jobs are submitted only while the worker is active, so each job carries the size of a live
    // stream.
    if (status.active) {
      saving.Submit(JobFor("save" + std::to_string(i) + "2.jpg", 3),
                    [&written, &ended](int pictures) {
                      if (pictures > 0) ++written;
                      ++ended;
                    });
      ++submitted;
    }
    // Every eighth pass, about every 1.2 s, a restart is requested on top of the stalls; a refused
    // request while inactive is ignored.
    if (i % 8 == 0) worker_->RequestRestart();
    std::this_thread::sleep_for(150ms);
  }
  // Every callback must have run before the files are read and before `written` and `ended`, which
  // the callbacks capture by reference, go out of scope.
  ASSERT_TRUE(WaitFor([&] { return ended.load() == submitted; }, 60s));
  EXPECT_GE(worker_->Status().restartcnt, 3);
  EXPECT_GT(written.load(), 0);
  // Every file holds whole pictures of the size the saver was given.
  for (const auto& entry : fs::directory_iterator(home_)) {
    if (entry.path().extension() != ".jpg") continue;
    const std::string file = ReadFile(entry.path());
    const auto pictures = ParseMultiFrame(file);
    ASSERT_TRUE(pictures) << entry.path();
    for (std::string_view picture : *pictures) EXPECT_TRUE(DecodeJpeg(picture).ok);
  }
}

}  // namespace
}  // namespace kestrin::archive
