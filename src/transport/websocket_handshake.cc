/*
 * Builds the client side of the WebSocket opening handshake and judges the server's answer. The
 * caller makes a key with MakeHandshakeKey and sends BuildHandshakeRequest with it. It then feeds
 * the response lines to AddResponseLine, which keeps the head within kHandshakeHeadLimit bytes and
 * kHandshakeHeaderLines header lines through the counts in ResponseHead. Finally it passes that
 * head, with the same key, to CheckHandshakeResponse, because the verdict compares the server's
 * accept value with one derived from the key.
 */
#include "transport/websocket_handshake.h"

#include <fmt/format.h>

#include "transport/websocket_frame.h"
#include "util/base64.h"
#include "util/digests.h"
#include "util/text.h"

namespace kestrin::transport {
namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Names are looked up as stored, and AddResponseLine stores them lower-cased, so callers pass
// lower-case names.
const std::string* Find(const ResponseHead& head, const std::string& name) {
  auto it = head.headers.find(name);
  return it == head.headers.end() ? nullptr : &it->second;
}

}  // namespace

std::string MakeHandshakeKey() {
  std::string raw(16, '\0');
  // Sixteen bytes, each in 32..116; Base64 of 16 bytes is 24 characters ending in "==".
  for (char& c : raw) c = static_cast<char>(32 + RandomBelow(85));
  return util::Base64Encode(raw);
}

std::string BuildHandshakeRequest(const HandshakeRequest& r, std::string_view key) {
  std::string text = fmt::format(
      "GET {} HTTP/1.1\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Host: {}:{}\r\n"
      "Sec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: {}\r\n",
      r.resource_name, r.host, r.port, key, r.version);
  // A field equal to kAbsent is left out of the request.
  if (r.protocol != kAbsent) text += fmt::format("Sec-WebSocket-Protocol: {}\r\n", r.protocol);
  if (r.origin != kAbsent) {
    // Version 13 and above send Origin; older versions send Sec-WebSocket-Origin.
    text +=
        fmt::format("{}: {}\r\n", r.version >= 13 ? "Origin" : "Sec-WebSocket-Origin", r.origin);
  }
  if (r.cookie != kAbsent) text += fmt::format("Cookie: {}\r\n", r.cookie);
  if (r.extension != kAbsent) text += fmt::format("Sec-WebSocket-Extensions: {}\r\n", r.extension);
  // The empty line ends the request head.
  text += "\r\n";
  return text;
}

std::string AcceptFor(std::string_view key) {
  std::string text(key);
  text += kAcceptGuid;
  // The value the server has to echo: Base64 of the SHA-1 digest of the key followed by the
  // constant.
  return util::Base64Encode(util::Sha1Bytes(text));
}

size_t ResponseHeadRoom(const ResponseHead& head) {
  // Example: with 100 bytes already counted, the next line may be at most kHandshakeHeadLimit -
  // 102 bytes; room is 0 once the limit is reached.
  const size_t used = head.bytes + 2;  // the next line's CR LF
  return used < kHandshakeHeadLimit ? kHandshakeHeadLimit - used : 0;
}

bool AddResponseLine(ResponseHead& head, std::string_view line) {
  if (line.size() > ResponseHeadRoom(head)) return false;
  // The line cap applies only to header lines; the status line is not counted in header_lines.
  if (head.has_status && head.header_lines == kHandshakeHeaderLines) return false;
  // Each line counts two more bytes for its CR LF.
  head.bytes += line.size() + 2;
  if (!head.has_status) {
    head.has_status = true;
    head.status_line = std::string(line);
    return true;
  }
  ++head.header_lines;
  size_t colon = line.find(':');
  std::string name;
  std::string_view value;
  // A line without a colon is stored with its whole trimmed text as both name and value.
  if (colon == std::string_view::npos) {
    name = util::Lower(util::Trim(line, util::IsSpaceOrControl));
    value = util::Trim(line, util::IsSpaceOrControl);
  } else {
    name = util::Lower(util::Trim(line.substr(0, colon), util::IsSpaceOrControl));
    value = util::Trim(line.substr(colon + 1), util::IsSpaceOrControl);
  }
  // Counted against the limits but not stored, so Find treats a header with an empty value as
  // missing.
  if (value.empty()) return true;
  std::string& stored = head.headers[name];
  // Repeated headers are joined with a comma; "Upgrade: a" followed by "Upgrade: b" gives "a,b",
  // which then fails the "websocket" comparison.
  if (!stored.empty()) stored += ',';
  stored += value;
  return true;
}

HandshakeVerdict CheckHandshakeResponse(const ResponseHead& head, std::string_view key) {
  HandshakeVerdict verdict;
  // A case-insensitive prefix test: "HTTP/1.1 101 Switching Protocols" passes, and an HTTP/1.0
  // answer does not.
  bool ok = util::Lower(head.status_line).starts_with("http/1.1 101");
  if (ok) {
    const std::string* upgrade = Find(head, "upgrade");
    const std::string* connection = Find(head, "connection");
    ok = upgrade != nullptr && util::Lower(*upgrade) == "websocket" && connection != nullptr &&
         util::Lower(*connection) == "upgrade";
  }
  // Protocol and extension are filled in even when the answer is rejected.
  verdict.protocol = std::string(kAbsent);
  verdict.extension = std::string(kAbsent);
  if (const std::string* p = Find(head, "sec-websocket-protocol")) verdict.protocol = *p;
  if (const std::string* e = Find(head, "sec-websocket-extensions")) verdict.extension = *e;
  if (ok) {
    const std::string* accept = Find(head, "sec-websocket-accept");
    // Compared exactly, with case, unlike the upgrade and connection values.
    ok = accept != nullptr && *accept == AcceptFor(key);
  }
  verdict.accepted = ok;
  return verdict;
}

}  // namespace kestrin::transport
