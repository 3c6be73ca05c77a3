/*
 * Keeps the service's monitoring figures in one prometheus-cpp registry and serves them through a
 * Collectable that first runs the refresh function, when one is set. The constructor registers
 * every family and gives each single-series metric its one unlabelled series. It also adds
 * per-camera series for nine workers, which SetCameraRange later replaces. Worker reports of
 * running counts are turned into counter growth, and photo writes are counted per local day.
 * mutex_ guards the camera counts, the day count, the link flag, the range and the refresh
 * function.
 */
#include "service/metrics.h"

#include <ctime>

namespace kestrin::service {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// Seconds since the Unix epoch with a fraction, the unit of the last-picture gauge.
double UnixSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Days since 1970 of the local calendar date.
int64_t LocalDayNumber() {
  // Adding the UTC offset moves the day boundary to local midnight: at UTC+3, 22:00 UTC is already
  // 01:00 of the next local day and gets the next number.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return (static_cast<int64_t>(now) + local.tm_gmtoff) / 86400;
}

}  // namespace

// Wraps the registry so each collection runs the refresh first; it holds a reference to the
// Metrics that creates it.
class Metrics::Refreshing : public prometheus::Collectable {
 public:
  Refreshing(Metrics& metrics, std::shared_ptr<prometheus::Registry> registry)
      : metrics_(metrics), registry_(std::move(registry)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    std::function<void(Metrics&)> refresh;
    {
      std::lock_guard lock(metrics_.mutex_);
      // The refresh is copied under the lock and called after it. The refresh can then call
      // methods that take mutex_, such as PhotosToday, without locking it twice, and a SetRefresh
      // during a scrape does not change the running call.
      refresh = metrics_.refresh_;
    }
    if (refresh) refresh(metrics_);
    return registry_->Collect();
  }

 private:
  Metrics& metrics_;
  std::shared_ptr<prometheus::Registry> registry_;
};

// Members are built in declaration order: registry_ comes first because every family reference
// binds to a family it owns, and collectable_ comes last. Metrics without per-camera labels get
// their one series here, with empty labels.
Metrics::Metrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      camera_streaming_family_(BuildGauge()
                                   .Name("kestrin_camera_streaming")
                                   .Help("1 while the camera delivers pictures, else 0")
                                   .Register(*registry_)),
      camera_pictures_family_(BuildCounter()
                                  .Name("kestrin_camera_pictures_decoded_total")
                                  .Help("Pictures decoded from the camera's stream")
                                  .Register(*registry_)),
      camera_received_family_(BuildCounter()
                                  .Name("kestrin_camera_pictures_received_total")
                                  .Help("Pictures received in the camera's stream")
                                  .Register(*registry_)),
      camera_ring_family_(BuildGauge()
                              .Name("kestrin_camera_ring_bytes")
                              .Help("Compressed bytes of the camera's stream kept for photos")
                              .Register(*registry_)),
      camera_drops_family_(BuildCounter()
                               .Name("kestrin_camera_drops_total")
                               .Help("Stream restarts of the camera, by reason code")
                               .Register(*registry_)),
      camera_last_picture_family_(BuildGauge()
                                      .Name("kestrin_camera_last_picture_timestamp_seconds")
                                      .Help("Unix time the camera's picture count last grew")
                                      .Register(*registry_)),
      picture_requests_family_(BuildCounter()
                                   .Name("kestrin_picture_requests_total")
                                   .Help("Picture server requests, by kind")
                                   .Register(*registry_)),
      picture_replies_family_(BuildCounter()
                                  .Name("kestrin_picture_replies_total")
                                  .Help("Picture server replies, by kind")
                                  .Register(*registry_)),
      events_received_(BuildCounter()
                           .Name("kestrin_events_received_total")
                           .Help("Events received from the access-control server")
                           .Register(*registry_)
                           .Add({})),
      events_matched_(BuildCounter()
                          .Name("kestrin_events_matched_total")
                          .Help("Events that matched a photo rule")
                          .Register(*registry_)
                          .Add({})),
      photos_written_(BuildCounter()
                          .Name("kestrin_photos_written_total")
                          .Help("Photo files written to the archive")
                          .Register(*registry_)
                          .Add({})),
      photos_failed_(BuildCounter()
                         .Name("kestrin_photos_failed_total")
                         .Help("Photo saves that ended without a file")
                         .Register(*registry_)
                         .Add({})),
      savers_running_(BuildGauge()
                          .Name("kestrin_savers_running")
                          .Help("Photo savers waiting or writing")
                          .Register(*registry_)
                          .Add({})),
      photo_latency_(
          BuildHistogram()
              .Name("kestrin_event_photo_latency_seconds")
              .Help("Time from an event's match to its photo on disk, rule delay included")
              .Register(*registry_)
              .Add({},
                   prometheus::Histogram::BucketBoundaries{0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 30})),
      photo_decode_(BuildHistogram()
                        .Name("kestrin_photo_decode_seconds")
                        .Help("Time to decode and convert a photo's picture on demand")
                        .Register(*registry_)
                        .Add({}, prometheus::Histogram::BucketBoundaries{0.005, 0.01, 0.025, 0.05,
                                                                         0.1, 0.25, 0.5, 1})),
      web_logins_failed_(BuildCounter()
                             .Name("kestrin_web_logins_failed_total")
                             .Help("Refused logins to the web administration")
                             .Register(*registry_)
                             .Add({})),
      archive_free_bytes_(BuildGauge()
                              .Name("kestrin_archive_free_bytes")
                              .Help("Free bytes on the archive's file system")
                              .Register(*registry_)
                              .Add({})),
      archive_removed_bytes_(BuildCounter()
                                 .Name("kestrin_archive_removed_bytes_total")
                                 .Help("Bytes of photos removed by the archive cleanup")
                                 .Register(*registry_)
                                 .Add({})),
      link_logged_in_(BuildGauge()
                          .Name("kestrin_link_logged_in")
                          .Help("1 while logged in to the access-control server")
                          .Register(*registry_)
                          .Add({})),
      link_database_known_(BuildGauge()
                               .Name("kestrin_link_database_known")
                               .Help("1 while the server has named a usable database")
                               .Register(*registry_)
                               .Add({})),
      link_reconnects_(BuildCounter()
                           .Name("kestrin_link_reconnects_total")
                           .Help("Connections to the access-control server after the first")
                           .Register(*registry_)
                           .Add({})),
      link_messages_dropped_(
          BuildCounter()
              .Name("kestrin_link_messages_dropped_total")
              .Help("Messages from the access-control server above 64 KiB, dropped unread")
              .Register(*registry_)
              .Add({})),
      collectable_(std::make_shared<Refreshing>(*this, registry_)) {
  // These series match the default range 1-9 held in range_, so SetCameraRange with the default
  // changes nothing.
  for (int i = 0; i < kCameraCount; ++i) AddCamera(i, {{"camera", std::to_string(i)}});
}

void Metrics::AddCamera(int index, prometheus::Labels labels) {
  Camera& camera = CameraAt(index);
  // Clears the counts so a fresh series starts from zero; the drops family gets its series per
  // code only in CameraDrop.
  camera = Camera{};
  camera.labels = std::move(labels);
  camera.streaming = &camera_streaming_family_.Add(camera.labels);
  camera.pictures = &camera_pictures_family_.Add(camera.labels);
  camera.received = &camera_received_family_.Add(camera.labels);
  camera.ring_bytes = &camera_ring_family_.Add(camera.labels);
  camera.last_picture = &camera_last_picture_family_.Add(camera.labels);
}

void Metrics::RemoveCamera(int index) {
  Camera& camera = CameraAt(index);
  // A null streaming pointer marks a worker without series, so a second call does nothing.
  if (!camera.streaming) return;
  camera_streaming_family_.Remove(camera.streaming);
  camera_pictures_family_.Remove(camera.pictures);
  camera_received_family_.Remove(camera.received);
  camera_ring_family_.Remove(camera.ring_bytes);
  camera_last_picture_family_.Remove(camera.last_picture);
  camera = Camera{};
}

void Metrics::SetCameraRange(const CameraRange& range) {
  // Runs while holding mutex_; AddCamera and RemoveCamera take no lock of their own.
  std::lock_guard lock(mutex_);
  if (range == range_) return;
  range_ = range;
  for (int i = 0; i < kCameraCount; ++i) {
    RemoveCamera(i);
    if (i >= range.count()) continue;
    prometheus::Labels labels{{"camera", std::to_string(i)}};
    // Example: range 10-13 gives workers 0 to 3 the labels camera="0" to "3" plus cameras="10-13",
    // and workers 4 to 8 get no series.
    if (!range.IsDefault()) labels.emplace("cameras", range.Text());
    AddCamera(i, std::move(labels));
  }
}

namespace {

// What a count published by a worker adds to its counter: a count below the
// previous one belongs to a new stream.
int64_t Growth(int64_t count, int64_t& last) {
  // Example: last 100 and count 120 add 20; a later count of 30 is below 120, so it is a new
  // stream and adds all 30.
  const int64_t added = count >= last ? count - last : count;
  last = count;
  return added;
}

}  // namespace

void Metrics::CameraPictures(int index, int64_t received, int64_t decoded) {
  if (index < 0 || index >= kCameraCount || received < 0) return;
  // -1, or any negative decoded count, means every received picture was decoded.
  if (decoded < 0) decoded = received;
  std::lock_guard lock(mutex_);
  Camera& camera = CameraAt(index);
  // Workers beyond the range have no series and are skipped.
  if (!camera.streaming) return;
  if (const int64_t added = Growth(decoded, camera.last_decoded); added > 0) {
    // Decoded and received counts keep separate last values, so each grows its own counter.
    camera.pictures->Increment(static_cast<double>(added));
  }
  const int64_t added = Growth(received, camera.last_count);
  // The last-picture time moves only when the received count grew.
  if (added <= 0) return;
  camera.received->Increment(static_cast<double>(added));
  camera.last_picture->Set(UnixSeconds());
}

void Metrics::SetCameraRingBytes(int index, int64_t bytes) {
  if (index < 0 || index >= kCameraCount || !CameraAt(index).ring_bytes) return;
  CameraAt(index).ring_bytes->Set(static_cast<double>(bytes));
}

void Metrics::CameraDrop(int index, int code) {
  if (index < 0 || index >= kCameraCount || !CameraAt(index).streaming) return;
  // There is one series per worker and code, created on the first drop; Add with the same labels
  // returns the existing series.
  prometheus::Labels labels = CameraAt(index).labels;
  labels.emplace("code", std::to_string(code));
  camera_drops_family_.Add(labels).Increment();
  std::lock_guard lock(mutex_);
  // Resetting the last count makes the next stream's first report count in full: after a drop at
  // 50, a new count of 80 adds 80, not 30.
  CameraAt(index).last_count = 0;
  CameraAt(index).streaming->Set(0);
}

void Metrics::SetCameraStreaming(int index, bool streaming) {
  if (index < 0 || index >= kCameraCount || !CameraAt(index).streaming) return;
  // Ignored for workers without series; a drop also sets this gauge to 0.
  CameraAt(index).streaming->Set(streaming ? 1 : 0);
}

void Metrics::SaverEnded(bool written, std::chrono::duration<double> latency) {
  // Pairs with SaverStarted, which raised the gauge when the saver began.
  savers_running_.Decrement();
  if (!written) {
    // Failed saves are not in the latency histogram or the day count.
    photos_failed_.Increment();
    return;
  }
  photos_written_.Increment();
  // Latency is in seconds, the unit of the histogram's bucket bounds from 0.05 to 30.
  photo_latency_.Observe(latency.count());
  const int64_t day = LocalDayNumber();
  std::lock_guard lock(mutex_);
  // The first photo of a new local day restarts the count.
  if (day != today_) {
    today_ = day;
    photos_today_ = 0;
  }
  ++photos_today_;
}

int64_t Metrics::PhotosToday() const {
  const int64_t day = LocalDayNumber();
  std::lock_guard lock(mutex_);
  // A stored count from an earlier day means no photo yet today.
  return day == today_ ? photos_today_ : 0;
}

void Metrics::PictureRequest(std::string_view request_kind, std::string_view reply_kind) {
  // Each distinct kind gets its own series on first use.
  picture_requests_family_.Add({{"kind", std::string(request_kind)}}).Increment();
  picture_replies_family_.Add({{"kind", std::string(reply_kind)}}).Increment();
}

void Metrics::LinkConnecting() {
  std::lock_guard lock(mutex_);
  // The first call only sets the flag; each later call counts one reconnect.
  if (link_opened_) link_reconnects_.Increment();
  link_opened_ = true;
}

void Metrics::SetLinkState(bool logged_in, bool database_known) {
  link_logged_in_.Set(logged_in ? 1 : 0);
  link_database_known_.Set(database_known ? 1 : 0);
}

void Metrics::SetRefresh(std::function<void(Metrics&)> refresh) {
  std::lock_guard lock(mutex_);
  // Refreshing::Collect reads this under the same lock.
  refresh_ = std::move(refresh);
}

}  // namespace kestrin::service
