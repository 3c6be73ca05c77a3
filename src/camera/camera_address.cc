/*
 * Classifies camera addresses by scheme, ignoring letter case, and rewrites them by lowering the
 * scheme or masking passwords before text is logged.
 */
#include "camera/camera_address.h"

#include <cctype>

#include "util/text.h"

namespace kestrin::camera {

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a text shorter than the prefix compares unequal.
  return util::EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool EndsAuthority(char c) {
  // Quotes and whitespace also end the authority, so an address quoted inside a log line is cut at
  // the quote.
  return c == '/' || c == '?' || c == '#' || std::isspace(static_cast<unsigned char>(c)) ||
         c == '"' || c == '\'';
}

}  // namespace

bool IsRtspAddress(std::string_view url) {
  return StartsWithNoCase(url, "rtsp://") || StartsWithNoCase(url, "rtsps://");
}

bool OpensThroughFfmpeg(std::string_view url, bool network_through_ffmpeg) {
  return network_through_ffmpeg &&
         (IsRtspAddress(url) || StartsWithNoCase(url, "http://") ||
          StartsWithNoCase(url, "https://") || StartsWithNoCase(url, "udp://"));
}

std::string WithLowerCaseScheme(std::string_view url) {
  std::string result(url);
  const size_t end = result.find("://");
  if (end == std::string::npos) return result;
  for (size_t i = 0; i < end; ++i) {
    result[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(result[i])));
  }
  return result;
}

std::string MaskPasswords(std::string_view text) {
  std::string result;
  size_t at = 0;
  for (size_t scheme; (scheme = text.find("://", at)) != std::string_view::npos;) {
    const size_t start = scheme + 3;
    size_t end = start;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    const std::string_view authority = text.substr(start, end - start);
    // The last '@' splits user info from the host, so an '@' inside the password stays masked.
    const size_t user_end = authority.rfind('@');
    // With no '@' the searched part is empty, so "host:554" keeps its port.
    const size_t colon =
        authority.substr(0, user_end == std::string_view::npos ? 0 : user_end).find(':');
    result.append(text.substr(at, start - at));
    if (colon != std::string_view::npos) {
      result.append(authority.substr(0, colon + 1)).append("***");
      result.append(authority.substr(user_end));
    } else {
      result.append(authority);
    }
    // Each later "://" is handled from here on.
    at = end;
  }
  result.append(text.substr(at));
  return result;
}

}  // namespace kestrin::camera
