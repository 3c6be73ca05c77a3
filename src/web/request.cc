/*
 * Turns the raw parts of an HTTP request into WebRequest values: parameter lines from a form body
 * and the query, cookies, Basic credentials and the local-client test. Every text that comes out
 * of percent or Base64 decoding passes through SanitizeUtf8 or util::Cp1251ToUtf8 before it is
 * stored. SanitizeUtf8 walks its input with Utf8SequenceLength, copies each valid sequence and
 * replaces each bad byte.
 */
#include "web/request.h"

#include "platform/socket.h"
#include "util/base64.h"
#include "util/codepage.h"
#include "util/text.h"

namespace kestrin::web {
namespace {

// -1 marks a character that is no hexadecimal digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the bytes
// there are no valid sequence (overlong forms and surrogates included).
size_t Utf8SequenceLength(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = byte(0);
  // Continuation bytes 0x80-0xBF and the bytes 0xF8-0xFF as a lead fall to the last branch and
  // give 0.
  if (c < 0x80) return 1;
  size_t length;
  uint32_t min;
  uint32_t code;
  if ((c & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (s.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, below 0x80; ED A0 80 gives 0xD800, a
  // surrogate; F4 90 80 80 gives 0x110000, past the Unicode range.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string WebRequest::ParamText() const {
  std::string text;
  for (size_t i = 0; i < params.size(); ++i) {
    // A CRLF stands between lines, so a key without a line break cannot match across two
    // parameters.
    if (i > 0) text += "\r\n";
    text += params[i];
  }
  return text;
}

std::string PercentDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

FormCharset CharsetOf(std::string_view content_type) {
  std::string lower = util::Lower(content_type);
  size_t at = lower.find("charset=");
  if (at == std::string::npos) return FormCharset::kUtf8;
  // Takes the text after "charset=" up to ";" and strips spaces and quotes; the header was
  // lowercased, so "charset=\"CP1251\"" is recognised.
  std::string_view name = util::Trim(std::string_view(lower).substr(at + 8));
  name = name.substr(0, name.find(';'));
  if (!name.empty() && name.front() == '"') name.remove_prefix(1);
  if (!name.empty() && name.back() == '"') name.remove_suffix(1);
  name = util::Trim(name);
  // Only these two names give CP1251; any other declared charset is read as UTF-8.
  if (name == "windows-1251" || name == "cp1251") return FormCharset::kCp1251;
  return FormCharset::kUtf8;
}

bool IsFormContentType(std::string_view content_type) {
  // Cuts off "; charset=..." and other parameters and ignores case before comparing.
  std::string lower = util::Lower(util::Trim(content_type.substr(0, content_type.find(';'))));
  return lower == "application/x-www-form-urlencoded";
}

std::vector<std::string> ParsePairs(std::string_view text, FormCharset charset) {
  std::vector<std::string> lines;
  size_t begin = 0;
  // The <= bound makes the text after the last "&" a pair too; begin then passes the end. Empty
  // text yields no lines.
  while (begin <= text.size()) {
    size_t end = text.find('&', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(begin, end - begin);
    if (!pair.empty()) {
      // Decoding each pair after the split keeps an encoded "%26" inside its value.
      std::string bytes = PercentDecode(pair, true);
      lines.push_back(charset == FormCharset::kCp1251 ? util::Cp1251ToUtf8(bytes)
                                                      : SanitizeUtf8(bytes));
    }
    begin = end + 1;
  }
  return lines;
}

std::vector<std::string> BuildParameterList(std::string_view body, std::string_view content_type,
                                            std::string_view query) {
  std::vector<std::string> params;
  // A body that is not a form adds nothing. Body lines come first, so ParamByName prefers a body
  // value over a query value of the same name.
  if (IsFormContentType(content_type)) params = ParsePairs(body, CharsetOf(content_type));
  for (std::string& line : ParsePairs(query, FormCharset::kUtf8)) params.push_back(std::move(line));
  return params;
}

void AppendCookies(std::string_view header,
                   std::vector<std::pair<std::string, std::string>>& cookies) {
  size_t begin = 0;
  while (begin <= header.size()) {
    size_t end = header.find(';', begin);
    if (end == std::string_view::npos) end = header.size();
    // Each piece, name and value is trimmed of spaces; empty pieces, such as the gap in
    // "a=1;;b=2", are skipped.
    std::string_view piece = util::Trim(header.substr(begin, end - begin));
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        cookies.emplace_back(std::string(piece), "");
      } else {
        cookies.emplace_back(std::string(util::Trim(piece.substr(0, eq))),
                             std::string(util::Trim(piece.substr(eq + 1))));
      }
    }
    begin = end + 1;
  }
}

std::pair<std::string, std::string> DecodeBasicCredentials(std::string_view header) {
  header = util::Trim(header);
  size_t space = header.find(' ');
  // Any other scheme, or a header without a space, gives two empty texts.
  if (space == std::string_view::npos || util::Lower(header.substr(0, space)) != "basic") return {};
  std::string decoded = util::Base64DecodeGroups(util::Trim(header.substr(space + 1)));
  size_t colon = decoded.find(':');
  // Without a colon, the whole decoded text is the user name and the password is empty.
  if (colon == std::string::npos) return {SanitizeUtf8(decoded), ""};
  return {SanitizeUtf8(decoded.substr(0, colon)), SanitizeUtf8(decoded.substr(colon + 1))};
}

bool IsLocalClient(std::string_view peer_address, std::string_view local_address) {
  auto peer = platform::AddressBytes(peer_address);
  auto local = platform::AddressBytes(local_address);
  // Both addresses must parse; text that is no address is never local.
  return peer && local && *peer == *local;
}

std::string SanitizeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    size_t length = Utf8SequenceLength(bytes);
    if (length == 0) {
      // Each invalid byte becomes one U+FFFD (EF BF BD), and checking resumes at the next byte:
      // "a\xFFb" gives "a", U+FFFD, "b".
      out += "\xEF\xBF\xBD";
      length = 1;
    } else {
      out.append(bytes.substr(0, length));
    }
    bytes.remove_prefix(length);
  }
  return out;
}

}  // namespace kestrin::web
