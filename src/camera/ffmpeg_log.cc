#include "camera/ffmpeg_log.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "camera/camera_address.h"
#include "util/log_limiter.h"

namespace kestrin::camera {

namespace {

thread_local int log_camera = -1;

util::LogLimiter& Limiter() {
  static util::LogLimiter* limiter = new util::LogLimiter();
  return *limiter;
}

void LogLine(void* object, int level, const char* format, va_list arguments) {
  if (level > AV_LOG_ERROR || format == nullptr) return;
  int64_t held_back = 0;
  // The format string names the kind of message, whatever its values.
  if (!Limiter().Pass(log_camera, format, util::LogLimiter::Clock::now(), held_back)) return;
  char line[1024];
  int prefix = 1;
  av_log_format_line(object, level, format, arguments, line, sizeof line, &prefix);
  std::string text = "ffmpeg: ";
  if (log_camera >= 0) text += fmt::format("[{}] ", log_camera);
  text += MaskPasswords(line);
  if (held_back > 0) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    text += fmt::format(" ({} more like it held back)\n", held_back);
  }
  std::fputs(text.c_str(), stderr);
}

}  // namespace

void InstallFfmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(LogLine); });
}

FfmpegLogCamera::FfmpegLogCamera(int index) : previous_(log_camera) {
  log_camera = index;
}

FfmpegLogCamera::~FfmpegLogCamera() {
  log_camera = previous_;
}

}  // namespace kestrin::camera
