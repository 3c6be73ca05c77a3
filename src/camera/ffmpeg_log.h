#pragma once

namespace kestrin::camera {

// Routes FFmpeg's error lines to standard error (the journal), passwords
// masked, at most one line per message kind and camera a minute
// (LogLimiter). Once per process; any thread.
void InstallFfmpegLog();

// While one lives, FFmpeg lines written on the constructing thread are the
// camera `index`'s (0..8). Scopes nest.
class FfmpegLogCamera {
 public:
  explicit FfmpegLogCamera(int index);
  ~FfmpegLogCamera();
  FfmpegLogCamera(const FfmpegLogCamera&) = delete;
  FfmpegLogCamera& operator=(const FfmpegLogCamera&) = delete;

 private:
  int previous_;
};

}  // namespace kestrin::camera
