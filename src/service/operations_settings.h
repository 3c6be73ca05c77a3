#pragma once

#include <cstdint>
#include <string>

#include "service/settings_file.h"

namespace kestrin::service {

// The settings an administrator adds for running the service under
// monitoring, all optional:
//   [metrics] port     port of the metrics endpoint; 0 or absent: no endpoint
//   [metrics] address  address it listens on; default 127.0.0.1
//   [web] certfile     PEM certificate (chain) of the web administration
//   [web] keyfile      PEM private key; with certfile the web
//                      administration is served over HTTPS only
//   [web] frames_need_login  1: the live frame ("img") needs the login of the
//                      pages; absent or 0: it needs none
//   [video] decoder    "libvlc": every camera address is opened through
//                      libVLC; absent, "ffmpeg" or any other value: network
//                      cameras (rtsp, rtsps, http, https, udp) through FFmpeg
//   [video] decoding   "continuous": FFmpeg cameras decode every picture;
//                      absent or any other value: "on-demand", only the
//                      pictures asked for
//   [video] prebuffer  ms of compressed stream an FFmpeg camera keeps, how far
//                      before an event a photo may reach: 0..10000, default
//                      3000 (out of range: the nearest bound)
//   [video] max_pixels pictures of more pixels are refused; default 33554432
struct VideoOptions {
  bool network_through_ffmpeg = true;
  bool continuous = false;
  int prebuffer_ms = 3000;
  int64_t max_pixels = 33554432;

  static constexpr int kMaxPrebufferMs = 10000;
};

struct OperationsSettings {
  int metrics_port = 0;
  std::string metrics_address = "127.0.0.1";
  std::string certificate_file;
  std::string key_file;
  bool frames_need_login = false;
  VideoOptions video;

  bool metrics_enabled() const { return metrics_port > 0 && metrics_port <= 65535; }
  // True when either file is named; both are then needed.
  bool https() const { return !certificate_file.empty() || !key_file.empty(); }
};

OperationsSettings ReadOperationsSettings(const SettingsFile& settings);

}  // namespace kestrin::service
