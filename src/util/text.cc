/*
 * Folds and compares ASCII letter case byte by byte, counts UTF-8 characters, and parses 32-bit
 * decimals strictly through std::from_chars.
 */
#include "util/text.h"

#include <charconv>

namespace kestrin::util {
namespace {

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

size_t CharacterCount(std::string_view text) {
  size_t count = 0;
  for (char c : text) {
    // Counts the bytes whose top two bits are not 10: "éa" is C3 A9 61, and A9 is a continuation
    // byte, so the count is 2.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::optional<int32_t> ParseDecimal(std::string_view text, DecimalRules rules) {
  if (rules.blanks) text = Trim(text);
  // std::from_chars takes a leading '-' but never '+', so the plus is removed here; "+-5" would
  // then parse as -5, so it is refused.
  if (rules.plus && !text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // An out-of-range value gives an error code, and ptr short of end rejects trailing text such as
  // "12a"; with blanks set, " +42 " gives 42.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace kestrin::util
