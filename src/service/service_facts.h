#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "platform/local_time.h"
#include "service/camera_range.h"
#include "service/operations_settings.h"

namespace kestrin::service {

// What the service learns during start and its components read afterwards:
// versions, the key of the password cipher, the [video] settings, the start
// time and the camera range. The strings and the video settings are set
// before the threads that read them run and are read-only after that; the
// start time and the range may be read by any thread at any time.
class ServiceFacts {
 public:
  ServiceFacts() = default;
  ServiceFacts(const ServiceFacts&) = delete;
  ServiceFacts& operator=(const ServiceFacts&) = delete;

  // The key text of the password cipher.
  const std::string& sekey() const { return sekey_; }
  void set_sekey(std::string key) { sekey_ = std::move(key); }
  const std::string& program_version() const { return program_version_; }
  void set_program_version(std::string version) { program_version_ = std::move(version); }
  const std::string& vlc_version() const { return vlc_version_; }
  void set_vlc_version(std::string version) { vlc_version_ = std::move(version); }
  // How camera streams are opened and decoded ([video] settings).
  const VideoOptions& video() const { return video_; }
  void set_video(const VideoOptions& video) { video_ = video; }

  // When the service last started.
  platform::DateTime service_started() const { return service_started_.load(); }
  void set_service_started(platform::DateTime at) { service_started_.store(at); }
  // The cameras this service serves ([main] cameras). Set during start, while
  // the event thread already runs.
  CameraRange cameras() const { return cameras_.load(); }
  void set_cameras(CameraRange range) { cameras_.store(range); }

 private:
  std::string sekey_;
  std::string program_version_;
  std::string vlc_version_;
  VideoOptions video_;
  std::atomic<platform::DateTime> service_started_{};
  std::atomic<CameraRange> cameras_{CameraRange{}};
};

}  // namespace kestrin::service
