#include "camera/tvlc_thread.h"

#include <algorithm>

#include <fmt/format.h>

#include "camera/camera_address.h"
#include "camera/ffmpeg_source.h"
#include "camera/vlc_source.h"
#include "platform/allocator.h"

namespace kestrin::camera {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollStep = std::chrono::milliseconds(100);
constexpr auto kConnectWait = std::chrono::milliseconds(10000);
constexpr int kRetryPauseMs = 5000;
constexpr auto kMonitorPeriod = std::chrono::milliseconds(500);
constexpr auto kIdlePeriod = std::chrono::milliseconds(1000);
constexpr auto kFrozenCheckPeriod = std::chrono::seconds(30);
// libVLC buffers UDP sources for 1000 ms (HTTP ones for 100 ms): after
// playback starts, a few pictures come at once and then none for up to about
// 1.6 s before the steady flow. The stalled-stream check waits this long after activation so that
// it does not drop healthy streams.
constexpr auto kStallCheckDelay = std::chrono::seconds(3);

// djb2 over `size` bytes, wrapping like a signed 32-bit number.
int32_t PictureHash(const uint8_t* bytes, size_t size) {
  uint32_t value = 5381;
  for (size_t i = 0; i < size; ++i) value = value * 33 + bytes[i];
  return static_cast<int32_t>(value);
}

// Polls `done` every 100 ms for up to 10 s; false when it never held or a
// stop was requested.
bool WaitUp(std::stop_token stop, const std::function<bool()>& done) {
  return util::SleepUntil(stop, kPollStep, done, kConnectWait);
}

// FFmpeg for network cameras (unless the administrator chose libVLC for
// every address), libVLC for the rest.
class CameraSources : public SourceMaker {
 public:
  CameraSources(const camera::VlcApi& vlc, int index, const VideoSettings& settings)
      : vlc_(vlc, index, settings.max_pixels),
        ffmpeg_(index, settings),
        network_through_ffmpeg_(settings.network_through_ffmpeg) {}
  std::unique_ptr<CameraSource> Make(const std::string& url, FrameStore& store) override {
    if (OpensThroughFfmpeg(url, network_through_ffmpeg_)) return ffmpeg_.Make(url, store);
    return vlc_.Make(url, store);
  }

 private:
  VlcSourceMaker vlc_;
  FfmpegSourceMaker ffmpeg_;
  const bool network_through_ffmpeg_;
};

VideoSettings SettingsOf(const TVLCThread::Services& services) {
  const service::VideoOptions& video = services.facts.video();
  VideoSettings settings;
  settings.network_through_ffmpeg = video.network_through_ffmpeg;
  settings.continuous = video.continuous;
  settings.prebuffer = std::chrono::milliseconds(video.prebuffer_ms);
  settings.max_pixels = video.max_pixels;
  settings.decode_timer = [metrics = services.metrics](std::chrono::duration<double> took) {
    metrics->PhotoDecoded(took);
  };
  return settings;
}

}  // namespace

TVLCThread::TVLCThread(int32_t index, const camera::VlcApi& vlc, Services services)
    : TVLCThread(index, services, [&vlc, services, index] {
        return std::make_unique<CameraSources>(vlc, index, SettingsOf(services));
      }) {}

TVLCThread::TVLCThread(int32_t index, Services services, SourceMakerFactory sources, SteadyNow now)
    : index_(index),
      services_(std::move(services)),
      make_sources_(std::move(sources)),
      now_(std::move(now)) {
  published_.frames = frames_;
}

void TVLCThread::Start() {
  thread_.Start([this](std::stop_token stop) { Run(stop); });
}

void TVLCThread::Stop() {
  thread_.Stop();
}

void TVLCThread::SetUrl(const std::string& url) {
  std::lock_guard lock(camera_lock_);
  if (url == published_.url) return;
  published_.active = false;
  published_.url = url;
}

bool TVLCThread::RequestRestart() {
  std::lock_guard lock(camera_lock_);
  if (!published_.active) return false;
  published_.forcerestart = true;
  return true;
}

void TVLCThread::RecordSave(const std::string& lastfilename) {
  std::lock_guard lock(camera_lock_);
  ++published_.saveframe;
  published_.lastfilename = lastfilename;
}

CameraStatus TVLCThread::Status() const {
  std::lock_guard lock(camera_lock_);
  return published_;
}

void TVLCThread::Run(std::stop_token stop) {
  // The sources are made once libVLC has been loaded, before Start.
  sources_ = make_sources_();
  {
    std::lock_guard lock(camera_lock_);
    published_.forcerestart = false;
    published_.restartcnt = 0;
  }
  previous_count_ = 0;
  last_hash_ = 1;
  last_hash_time_ = now_();

  while (!stop.stop_requested()) {
    std::string url;
    bool active;
    {
      std::lock_guard lock(camera_lock_);
      url = published_.url;
      active = published_.active;
    }
    if (active) {
      Monitor(stop);
    } else if (!url.empty()) {
      Connect(stop, url);
    } else {
      Idle(stop);
    }
  }
  // No decoder may write into the buffer once the worker is gone.
  source_.reset();
  sources_.reset();
}

void TVLCThread::Idle(std::stop_token stop) {
  source_.reset();
  util::SleepFor(stop, kIdlePeriod);
}

bool TVLCThread::StartStream(std::stop_token stop, const std::string& url, uint32_t& width,
                             uint32_t& height) {
  source_ = sources_->Make(url, *frames_);
  if (!source_ || !source_->Open(url)) return false;
  // A source that refuses the stream says why before any size.
  bool sized = false;
  WaitUp(stop, [&] {
    sized = source_->PictureSize(width, height);
    return sized || !source_->EndReason().empty();
  });
  if (!sized) return false;

  // No source of this worker writes while the buffer is resized.
  source_->Pause();
  {
    std::lock_guard lock(frames_->mutex());
    frames_->decoded_frames() = 0;
    frames_->delivery().Reset();
    ++frames_->streams();
    if (source_->WritesFrameBuffer()) {
      frames_->buffer().resize(static_cast<size_t>(width) * height * kFrameBytesPerPixel);
    } else {
      std::vector<uint8_t>().swap(frames_->buffer());
    }
  }
  previous_count_ = 0;
  source_->Deliver(width, height);
  bool playing = false;
  WaitUp(stop, [&] {
    playing = source_->IsPlaying();
    return playing || !source_->EndReason().empty();
  });
  if (playing) return true;
  source_->Stop();
  return false;
}

void TVLCThread::Connect(std::stop_token stop, const std::string& url) {
  // The stream of a previous address is stopped and released first.
  source_.reset();
  if (url != backoff_url_) {
    // Another camera: the drops of the previous address do not count.
    backoff_ = ReconnectBackoff();
    backoff_url_ = url;
    reconnect_wait_ = std::chrono::milliseconds(0);
  }
  if (!WaitToReconnect(stop, url)) return;
  uint32_t width = 0;
  uint32_t height = 0;
  if (!StartStream(stop, url, width, height)) {
    // A refused stream counts as a drop; other failures are silent.
    if (source_ && !source_->EndReason().empty()) Drop(DropReason::kEnded);
    source_.reset();
    reconnect_wait_ = std::max(reconnect_wait_, std::chrono::milliseconds(kRetryPauseMs));
    return;
  }
  // The address may have changed while connecting: then this stream is not
  // the camera's any more, and the next step opens the new address.
  {
    std::lock_guard lock(camera_lock_);
    if (published_.url != url) return;
  }
  services_.log.TryLog(fmt::format("[{}] видеопоток доступен {}x{}", index_, width, height));
  Activate(width, height);
}

bool TVLCThread::WaitToReconnect(std::stop_token stop, const std::string& url) {
  const auto until = Clock::now() + reconnect_wait_;
  reconnect_wait_ = std::chrono::milliseconds(0);
  for (auto left = until - Clock::now(); left > Clock::duration::zero();
       left = until - Clock::now()) {
    const auto step = std::min<Clock::duration>(left, kMonitorPeriod);
    if (!util::SleepFor(stop, std::chrono::ceil<std::chrono::milliseconds>(step))) return false;
    std::lock_guard lock(camera_lock_);
    if (published_.url != url) return false;  // a new address is opened without waiting
  }
  return true;
}

void TVLCThread::Activate(uint32_t width, uint32_t height) {
  std::lock_guard lock(camera_lock_);
  published_.active = true;
  published_.v_width = width;
  published_.v_height = height;
  published_.v_starttime = platform::Now();
  published_.saveframe = 0;
  published_.lastfilename.clear();
  connected_width_ = width;
  connected_height_ = height;
  activated_at_ = now_();
}

void TVLCThread::Monitor(std::stop_token stop) {
  int64_t count = 0;
  if (const std::optional<DropReason> reason = Check(count)) {
    Drop(*reason);
    return;
  }
  {
    std::lock_guard lock(camera_lock_);
    published_.framecnt = count;
  }
  const SourceStats stats = source_->Stats();
  services_.metrics->CameraPictures(index_, count,
                                    source_->WritesFrameBuffer() ? -1 : stats.decoded);
  services_.metrics->SetCameraRingBytes(index_, static_cast<int64_t>(stats.ring_bytes));
  LogDeliveryPattern();
  util::SleepFor(stop, kMonitorPeriod);
}

std::optional<DropReason> TVLCThread::Check(int64_t& count) {
  {
    std::lock_guard lock(camera_lock_);
    if (published_.forcerestart) {
      published_.forcerestart = false;
      return DropReason::kRestartRequest;
    }
  }
  if (!source_ || !source_->IsPlaying()) return DropReason::kEnded;
  if (PictureFrozen()) return DropReason::kFrozenPicture;
  {
    std::lock_guard lock(frames_->mutex());
    count = frames_->decoded_frames();
  }
  if (const int64_t decoded = source_->DecodedCount(); decoded >= 0) count = decoded;
  const bool stalled =
      previous_count_ > 0 && previous_count_ == count && now_() - activated_at_ >= kStallCheckDelay;
  previous_count_ = count;
  if (stalled) return DropReason::kStalled;
  return std::nullopt;
}

bool TVLCThread::PictureFrozen() {
  if (const std::shared_ptr<PictureSupplier> supplier = frames_->supplier()) {
    return SuppliedPictureFrozen(*supplier);
  }
  std::lock_guard lock(frames_->mutex());
  const auto now = now_();
  const auto whole_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now - last_hash_time_);
  if (frames_->decoded_frames() <= 0 || whole_seconds <= kFrozenCheckPeriod) return false;
  // The hash covers the first three quarters of the buffer.
  const size_t bytes = static_cast<size_t>(connected_width_) * connected_height_ * 3;
  return Rehash(PictureHash(frames_->buffer().data(), std::min(bytes, frames_->buffer().size())),
                now);
}

bool TVLCThread::SuppliedPictureFrozen(PictureSupplier& supplier) {
  const auto now = now_();
  const auto whole_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now - last_hash_time_);
  if (whole_seconds <= kFrozenCheckPeriod) return false;
  std::vector<uint8_t> frame;
  if (supplier.TakeForCheck(connected_width_, connected_height_, frame) != FrameTake::kCopied) {
    last_hash_time_ = now;  // tried: the next check in a period
    return false;
  }
  // The hash covers the first three quarters of the frame, as in the buffer.
  const size_t bytes = static_cast<size_t>(connected_width_) * connected_height_ * 3;
  return Rehash(PictureHash(frame.data(), std::min(bytes, frame.size())), now);
}

bool TVLCThread::Rehash(int32_t hash, std::chrono::steady_clock::time_point now) {
  last_hash_time_ = now;
  if (hash == last_hash_) {
    last_hash_ = 1;
    return true;
  }
  last_hash_ = hash;
  return false;
}

void TVLCThread::LogDeliveryPattern() {
  std::optional<std::string> verdict;
  {
    std::lock_guard lock(frames_->mutex());
    verdict = frames_->delivery().TakeVerdict();
  }
  if (verdict) services_.log.TryLog(fmt::format("[{}] {}", index_, *verdict));
}

void TVLCThread::Drop(DropReason reason) {
  if (source_ && reason == DropReason::kEnded) {
    if (const std::string why = source_->EndReason(); !why.empty()) {
      services_.log.TryLog(fmt::format("[{}] {}", index_, why));
    }
  }
  source_.reset();
  {
    std::lock_guard lock(frames_->mutex());
    std::vector<uint8_t>().swap(frames_->buffer());
  }
  frames_->DropCopyBuffers();
  // The stream kept by the source came in many small blocks.
  platform::ReturnFreeMemoryToSystem();
  {
    std::lock_guard lock(camera_lock_);
    const auto now = now_();
    reconnect_wait_ =
        backoff_.Dropped(now, published_.active ? now - activated_at_ : Clock::duration::zero());
    ++published_.restartcnt;
    published_.active = false;
    published_.v_width = 0;
    published_.v_height = 0;
    published_.v_starttime = platform::DateTime{};
    published_.saveframe = 0;
    published_.lastfilename.clear();
  }
  services_.metrics->CameraDrop(index_, static_cast<int>(reason));
  services_.log.TryLog(
      fmt::format("[{}] переподключение [Код: {}]", index_, static_cast<int>(reason)));
}

}  // namespace kestrin::camera
