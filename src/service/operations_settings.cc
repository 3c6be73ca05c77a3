#include "service/operations_settings.h"

#include <algorithm>
#include <cctype>

namespace kestrin::service {

OperationsSettings ReadOperationsSettings(const SettingsFile& settings) {
  OperationsSettings result;
  result.metrics_port = settings.ReadInt("metrics", "port", 0);
  std::string address = settings.Read("metrics", "address", "");
  if (!address.empty()) result.metrics_address = address;
  result.certificate_file = settings.Read("web", "certfile", "");
  result.key_file = settings.Read("web", "keyfile", "");
  result.frames_need_login = settings.ReadInt("web", "frames_need_login", 0) != 0;
  std::string decoder = settings.Read("video", "decoder", "");
  std::transform(decoder.begin(), decoder.end(), decoder.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  result.ffmpeg_decoder = decoder == "ffmpeg";
  return result;
}

}  // namespace kestrin::service
