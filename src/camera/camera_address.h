#pragma once

#include <string>
#include <string_view>

namespace kestrin::camera {

// Whether `url` is an RTSP address ("rtsp://" or "rtsps://", any letter case),
// which the FFmpeg source opens instead of libVLC.
bool IsRtspAddress(std::string_view url);

// Whether the FFmpeg source opens `url`: network camera addresses
// ("rtsp://", "rtsps://", "http://", "https://", "udp://", any letter case)
// unless `network_through_ffmpeg` is false. Everything else goes to libVLC.
bool OpensThroughFfmpeg(std::string_view url, bool network_through_ffmpeg);

// `url` with its scheme in lower case (FFmpeg matches schemes exactly).
std::string WithLowerCaseScheme(std::string_view url);

// `text` with the password of every address in it ("scheme://user:password@")
// replaced by "***", for log and error lines. Everything else is unchanged.
std::string MaskPasswords(std::string_view text);

}  // namespace kestrin::camera
