// Which addresses go to the FFmpeg source, and passwords kept out of log lines.

#include "camera/camera_address.h"

#include <tuple>

#include <gtest/gtest.h>

namespace kestrin::camera {
namespace {

TEST(CameraAddressTest, RtspSchemeInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"rtsp://10.0.0.5:554/stream1", true},
      {"RTSP://user:pass@cam/h264", true},
      {"RtSpS://cam/secure", true},
      {"http://cam/rtsp://x", false},
      {"rtsp:/cam", false},
      {"rtspx://cam", false},
      {"rtmp://cam/live", false},
      {"file:///tmp/camera.ts", false},
      {"", false},
  };
  for (const auto& [url, rtsp] : cases) EXPECT_EQ(IsRtspAddress(url), rtsp) << url;
  EXPECT_EQ(WithLowerCaseScheme("RTSP://User:PaSs@Cam/Path"), "rtsp://User:PaSs@Cam/Path");
  EXPECT_EQ(WithLowerCaseScheme("no scheme"), "no scheme");
}

TEST(CameraAddressTest, NetworkAddressesGoToFfmpegUnlessLibvlcIsChosen) {
  const std::tuple<const char*, bool, bool> cases[] = {
      // address, FFmpeg for network cameras, opened through FFmpeg
      {"rtsp://cam/h264", true, true},
      {"RTSPS://cam/h265", true, true},
      {"rtsp://cam/h264", false, false},
      {"http://cam/mjpeg", false, false},
      {"http://cam/mjpeg", true, true},
      {"HTTPS://cam/mjpeg", true, true},
      {"udp://@127.0.0.1:1234", true, true},
      {"udp://@127.0.0.1:1234", false, false},
      {"file:///tmp/camera.ts", true, false},
      {"httpx://cam", true, false},
      {"", true, false},
  };
  for (const auto& [url, chosen, ffmpeg] : cases) {
    EXPECT_EQ(OpensThroughFfmpeg(url, chosen), ffmpeg) << url << " " << chosen;
  }
}

TEST(CameraAddressTest, PasswordsMasked) {
  const std::pair<const char*, const char*> cases[] = {
      {"rtsp://admin:s3cret@10.0.0.5:554/live", "rtsp://admin:***@10.0.0.5:554/live"},
      // Percent-encoded characters and an '@' left unencoded in the password.
      {"rtsp://admin:p%40ss%3Aw%2Frd@cam/x", "rtsp://admin:***@cam/x"},
      {"rtsp://admin:p@ss@cam/x", "rtsp://admin:***@cam/x"},
      {"opening rtsp://u:a@h:1/p and http://v:b@i/q failed",
       "opening rtsp://u:***@h:1/p and http://v:***@i/q failed"},
      {"rtsp://admin@cam/x", "rtsp://admin@cam/x"},
      {"rtsp://cam:554/x", "rtsp://cam:554/x"},
      {"rtsp://cam:554/path?user=a:b@c", "rtsp://cam:554/path?user=a:b@c"},
      {"rtsp://u:pw@cam", "rtsp://u:***@cam"},
      {"no address: here", "no address: here"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(MaskPasswords(text), masked) << text;
}

}  // namespace
}  // namespace kestrin::camera
