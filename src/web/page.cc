/*
 * Builds the HTML framing and the response constructors of the web pages. WrapPage puts a body
 * between a fixed head and the closing tags, and HtmlEscape replaces the five characters with
 * meaning in HTML text and quoted attributes. MillisSince1900 counts milliseconds from the start
 * of 1900 to the given local calendar fields. The WebResponse factories each set only the fields
 * their kind of reply needs.
 */
#include "web/page.h"

#include <chrono>

#include "web/response.h"

namespace kestrin::web {

// Every wrapped page starts with this head; it declares UTF-8, asks for no caching and loads its
// style from /main.css.
const std::string_view kPageHead =
    "<html lang=\"ru\"><head><meta charset=\"utf-8\"><meta http-equiv=\"Cache-Control\" "
    "content=\"no-cache\"/><title>Видеосервер</title><link rel=\"stylesheet\" type=\"text/css\" "
    "media=\"all\" href=\"/main.css\"></head><body>";

const std::string_view kPageTail = "</body></html>";

// WrapPage does not add this menu; a page that wants it puts it in its own body.
const std::string_view kMenuLine =
    "<p align=\"right\"><a href=\"/\">Главная</a>&nbsp;&nbsp;|&nbsp;&nbsp;<a "
    "href=\"/rules\">Правила</a>&nbsp;&nbsp;|&nbsp;&nbsp;<a href=\"/exit\">Выйти</a></p><hr>";

// One line; in "td" and ".warn" a tab stands before "padding".
const std::string_view kStylesheet =
    "body,td,input,textarea,select{font-family:arial,sans-serif;font-size:14px;}"
    "#menu {font-size: 16px;font-weight: bold;color: #D1D7DC;}"
    "a:link,a:visited {color:#3C6DF0;text-decoration:none;}"
    "a:hover {color:#4D6185;}"
    "h1 {font-size: 18px;}"
    "table {min-width:700px;background-color: #CDCDCD;border-spacing:1px;}"
    "th {font-size: 14px;background-color: #CFE4EF;border: 1px solid #FFFFFF;color: "
    "#585858;padding: 4px;}"
    "td {background: #FBFBFB;color: #0;\tpadding: 6px;}"
    ".warn {background: #f4d7d7;color: #0;\tpadding: 6px;}"
    "hr {border: none; color: #585858; background-color: #585858; height: 2px;}";

std::string WrapPage(std::string_view page_body) {
  std::string page;
  // Reserving the sum of the three lengths lets the three appends share one allocation.
  page.reserve(kPageHead.size() + page_body.size() + kPageTail.size());
  page.append(kPageHead).append(page_body).append(kPageTail);
  return page;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  // The input length is only a lower bound; each escaped character adds three to five bytes.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      // The single quote is escaped too, so the output also fits inside single-quoted attributes.
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

int64_t MillisSince1900(const platform::LocalFields& local) {
  using namespace std::chrono;
  // Days come from chrono calendar arithmetic, which counts leap years: the second day of 1900 at
  // 10:00 gives 1 day, so 86400000 + 36000000 = 122400000.
  const sys_days epoch = year{1900} / January / 1;
  const sys_days date = year{local.year} / month(static_cast<unsigned>(local.month)) /
                        day(static_cast<unsigned>(local.day));
  int64_t days = (date - epoch).count();
  // days is int64_t and the LL literals widen the other products, so the sum is done in 64 bits.
  return days * 86400000 + local.hour * 3600000LL + local.minute * 60000LL + local.second * 1000LL +
         local.millisecond;
}

int64_t MillisSince1900Now() {
  return MillisSince1900(platform::ToLocalFields(platform::Now()));
}

WebResponse WebResponse::Page(std::string_view page_body) {
  WebResponse response;
  response.content_type = kHtmlContentType;
  response.body = WrapPage(page_body);
  return response;
}

WebResponse WebResponse::PlainText(std::string_view text) {
  WebResponse response;
  // Sends the HTML content type but no WrapPage framing.
  response.content_type = kHtmlContentType;
  response.body = text;
  return response;
}

WebResponse WebResponse::Redirect(std::string path) {
  WebResponse response;
  // 302 with a location and no body, for redirects.
  response.status = 302;
  response.location = std::move(path);
  return response;
}

WebResponse WebResponse::Picture(std::string content_type, std::string bytes) {
  WebResponse response;
  response.content_type = std::move(content_type);
  response.body = std::move(bytes);
  return response;
}

WebResponse WebResponse::SharedPicture(std::string content_type,
                                       std::shared_ptr<const std::string> bytes) {
  WebResponse response;
  response.content_type = std::move(content_type);
  // The body is shared through the pointer, so several replies can send one JPEG; body stays
  // empty.
  response.shared_body = std::move(bytes);
  return response;
}

WebResponse WebResponse::Empty() {
  return WebResponse();
}

WebResponse WebResponse::Challenge() {
  WebResponse response;
  // 401 with kRealm set, asking the client to authenticate for that realm.
  response.status = 401;
  response.realm = kRealm;
  return response;
}

}  // namespace kestrin::web
