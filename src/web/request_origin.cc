#include "web/request_origin.h"

#include <string>

#include "util/text.h"

namespace kestrin::web {
namespace {

// "scheme://host[:port]" of an absolute URL; empty when it is none.
std::string_view OriginOf(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  size_t end = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, end);
}

bool IsOwnOrigin(std::string_view origin, std::string_view host) {
  return !host.empty() && util::EqualsIgnoringCase(origin, "http://" + std::string(host));
}

}  // namespace

bool FromOwnOrigin(const RequestSource& source) {
  if (!source.fetch_site.empty()) {
    return util::EqualsIgnoringCase(source.fetch_site, "same-origin") ||
           util::EqualsIgnoringCase(source.fetch_site, "none");
  }
  if (!source.origin.empty()) return IsOwnOrigin(source.origin, source.host);
  if (!source.referer.empty()) return IsOwnOrigin(OriginOf(source.referer), source.host);
  // A request with none of the three values is accepted.
  return true;
}

}  // namespace kestrin::web
