#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::web {

// What the request handler sets on a reply; the HTTP server turns it into the
// wire form.
struct WebResponse {
  int status = 200;
  std::string content_type;  // empty: no Content-Type, no body
  std::string body;          // text or bytes
  // Non-null: the bytes sent instead of `body`, shared with other replies.
  std::shared_ptr<const std::string> shared_body;
  std::string location;                                      // with status 302
  std::vector<std::pair<std::string, std::string>> cookies;  // name and value only
  std::string realm;  // non-empty: a 401 Basic challenge for this realm
  // Above zero: the server sends the reply only after this pause, without
  // keeping a thread for it, and then closes the connection.
  std::chrono::milliseconds delay{0};

  // A page: `page_body` inside the page frame, as UTF-8 HTML.
  static WebResponse Page(std::string_view page_body);
  // A text sent as HTML without the page frame ("restart", "ошибка").
  static WebResponse PlainText(std::string_view text);
  // Status 302 to `path`, no body.
  static WebResponse Redirect(std::string path);
  // Bytes of a picture with their content type.
  static WebResponse Picture(std::string content_type, std::string bytes);
  // Bytes of a picture that other replies send too, not copied.
  static WebResponse SharedPicture(std::string content_type,
                                   std::shared_ptr<const std::string> bytes);
  // Status 200 with nothing else.
  static WebResponse Empty();
  // The Basic challenge of realm "Access control".
  static WebResponse Challenge();

  // What goes out as the body.
  std::string_view bytes() const { return shared_body ? *shared_body : body; }
};

inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";
inline constexpr std::string_view kRealm = "Access control";

}  // namespace kestrin::web
