/*
 * Screens peer JSON by size and by nesting depth in one linear pass, then hands it to
 * nlohmann::json's non-throwing parser.
 */
#include "util/bounded_json.h"

namespace kestrin::util {

bool JsonDepthWithin(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // A backslash as the last character only moves i past the end, which ends the loop.
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        // Unmatched closers do not drive the depth below zero, so "]][[" reaches depth 2.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

nlohmann::json ParseBoundedJson(std::string_view text) {
  if (text.size() > kMaxJsonBytes || !JsonDepthWithin(text, kMaxJsonDepth)) {
    // This is the same discarded value a failed parse returns, so callers make a single check.
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace kestrin::util
