#include "service/metrics.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <map>
#include <sstream>

namespace kestrin::service {
namespace {

std::string Scrape(const Metrics& metrics) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, metrics.collectable()->Collect());
  return out.str();
}

bool Has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsTest, DecodedPicturesAddUpAcrossStreamRestarts) {
  Metrics metrics;
  // What the worker publishes: counts since activation, restarting after a
  // drop or when a new stream starts lower than the last count.
  for (int64_t count : {5, 12, 12, 20}) metrics.CameraPictures(2, count);
  metrics.CameraDrop(2, 4);
  for (int64_t count : {3, 7}) metrics.CameraPictures(2, count);
  metrics.CameraPictures(2, 2);               // a new stream, no drop seen: 2 more
  metrics.CameraPictures(kCameraCount, 100);  // no such camera
  metrics.CameraPictures(-1, 100);
  const std::string text = Scrape(metrics);
  EXPECT_TRUE(Has(text, "kestrin_camera_pictures_decoded_total{camera=\"2\"} 29")) << text;
  EXPECT_TRUE(Has(text, "kestrin_camera_pictures_decoded_total{camera=\"0\"} 0")) << text;
  EXPECT_TRUE(Has(text, "kestrin_camera_drops_total{camera=\"2\",code=\"4\"} 1")) << text;
  EXPECT_EQ(text.find("camera=\"9\""), std::string::npos);
}

TEST(MetricsTest, CameraSeriesNameARangeOtherThanTheDefault) {
  Metrics metrics;
  const std::string fresh = Scrape(metrics);
  metrics.SetCameraRange(CameraRange{});
  EXPECT_EQ(Scrape(metrics), fresh);

  // Cameras 10 to 14: workers 0..4, each series labelled with the range;
  // workers 5..8 serve no camera and have none.
  metrics.SetCameraRange(CameraRange{10, 14});
  metrics.CameraPictures(4, 7);
  metrics.CameraDrop(1, 3);
  metrics.SetCameraStreaming(0, true);
  metrics.CameraPictures(5, 100);
  metrics.CameraDrop(8, 1);
  metrics.SetCameraStreaming(6, true);
  metrics.SetCameraRingBytes(7, 10);
  const std::string text = Scrape(metrics);
  EXPECT_TRUE(Has(text, "kestrin_camera_streaming{camera=\"0\",cameras=\"10-14\"} 1")) << text;
  EXPECT_TRUE(Has(text, "kestrin_camera_pictures_decoded_total{camera=\"4\",cameras=\"10-14\"} 7"))
      << text;
  EXPECT_TRUE(Has(text, "kestrin_camera_drops_total{camera=\"1\",cameras=\"10-14\",code=\"3\"} 1"))
      << text;
  EXPECT_EQ(text.find("camera=\"5\""), std::string::npos) << text;
  EXPECT_EQ(text.find("camera=\"8\""), std::string::npos) << text;
  // Every series of every camera family carries the range.
  std::istringstream lines(text);
  std::map<std::string, int> series;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("kestrin_camera_")) continue;
    EXPECT_NE(line.find("cameras=\"10-14\""), std::string::npos) << line;
    ++series[line.substr(0, line.find('{'))];
  }
  for (const char* family : {"kestrin_camera_streaming", "kestrin_camera_pictures_decoded_total",
                             "kestrin_camera_pictures_received_total", "kestrin_camera_ring_bytes",
                             "kestrin_camera_last_picture_timestamp_seconds"}) {
    EXPECT_EQ(series[family], 5) << family;
  }
}

TEST(MetricsTest, SaversCountWrittenAndFailedPhotos) {
  Metrics metrics;
  for (int i = 0; i < 3; ++i) metrics.SaverStarted();
  metrics.SaverEnded(true, std::chrono::milliseconds(300));
  metrics.SaverEnded(false, std::chrono::milliseconds(0));
  const std::string text = Scrape(metrics);
  EXPECT_TRUE(Has(text, "kestrin_photos_written_total 1")) << text;
  EXPECT_TRUE(Has(text, "kestrin_photos_failed_total 1")) << text;
  EXPECT_TRUE(Has(text, "kestrin_savers_running 1")) << text;
  // Only written photos have a latency.
  EXPECT_TRUE(Has(text, "kestrin_event_photo_latency_seconds_count 1")) << text;
  EXPECT_TRUE(Has(text, "kestrin_event_photo_latency_seconds_bucket{le=\"0.25\"} 0")) << text;
  EXPECT_TRUE(Has(text, "kestrin_event_photo_latency_seconds_bucket{le=\"0.5\"} 1")) << text;
  EXPECT_EQ(metrics.PhotosToday(), 1);
}

TEST(MetricsTest, RefreshRunsBeforeEveryScrapeAndReconnectsSkipTheFirstConnection) {
  Metrics metrics;
  int refreshes = 0;
  metrics.SetRefresh([&](Metrics& m) {
    ++refreshes;
    m.SetLinkState(true, refreshes > 1);
  });
  for (int i = 0; i < 3; ++i) metrics.LinkConnecting();
  EXPECT_TRUE(Has(Scrape(metrics), "kestrin_link_database_known 0"));
  const std::string text = Scrape(metrics);
  EXPECT_TRUE(Has(text, "kestrin_link_database_known 1")) << text;
  EXPECT_TRUE(Has(text, "kestrin_link_logged_in 1")) << text;
  EXPECT_TRUE(Has(text, "kestrin_link_reconnects_total 2")) << text;
}

}  // namespace
}  // namespace kestrin::service
