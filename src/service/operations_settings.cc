/*
 * Builds OperationsSettings from the settings file, keeping each struct default where a key is
 * absent and applying the value rules the header documents.
 */
#include "service/operations_settings.h"

#include <algorithm>

#include "util/text.h"

namespace kestrin::service {

OperationsSettings ReadOperationsSettings(const SettingsFile& settings) {
  OperationsSettings result;
  result.metrics_port = settings.ReadInt("metrics", "port", 0);
  std::string address = settings.Read("metrics", "address", "");
  if (!address.empty()) result.metrics_address = address;
  result.certificate_file = settings.Read("web", "certfile", "");
  result.key_file = settings.Read("web", "keyfile", "");
  result.frames_need_login = settings.ReadInt("web", "frames_need_login", 0) != 0;
  // Any decoder value other than libvlc, compared without regard to case, sends network cameras
  // through FFmpeg; an absent key reads as empty and so also picks FFmpeg.
  result.video.network_through_ffmpeg =
      !util::EqualsIgnoringCase(settings.Read("video", "decoder", ""), "libvlc");
  result.video.continuous =
      util::EqualsIgnoringCase(settings.Read("video", "decoding", ""), "continuous");
  result.video.prebuffer_ms =
      std::clamp(settings.ReadInt("video", "prebuffer", 3000), 0, VideoOptions::kMaxPrebufferMs);
  const int64_t max_pixels = settings.ReadInt("video", "max_pixels", 0);
  if (max_pixels > 0) result.video.max_pixels = max_pixels;
  return result;
}

}  // namespace kestrin::service
