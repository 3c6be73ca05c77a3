/*
 * Runs a real WebServer on a port the system chooses, over a ServiceState in a temporary home
 * folder, and talks to it through raw sockets, one request per connection. Request builds the text
 * of a request. Exchange sends it, reads until the server closes, and splits the reply into
 * status, head and body, with status 0 when nothing usable came back. The tests cover IPv4 and
 * IPv6 listening, HEAD, the login challenge and its cookie, request body limits, ignored Range
 * headers, and 500 pages with escaped text. They also check that pauses after slow requests or
 * failed logins hold only their own connection or address, and that Stop ends them.
 */
#include "web/web_server.h"
#include "service/service_state.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <thread>

#include "support/temp_folder.h"
#include "util/base64.h"
#include "util/digests.h"

namespace kestrin::web {
namespace {

// Status 0 means no parsable reply, including a connection closed without one.
struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;
};

// Sends one request with "Connection: close" and reads the reply to the end.
HttpReply Exchange(const char* host, uint16_t port, const std::string& request) {
  HttpReply reply;
  // A colon in the host means an IPv6 literal address.
  bool v6 = std::string(host).find(':') != std::string::npos;
  int sock = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  sockaddr_storage address{};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host, &a->sin6_addr);
    length = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host, &a->sin_addr);
    length = sizeof(*a);
  }
  // A failed connect gives the empty reply with status 0.
  if (::connect(sock, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(sock);
    return reply;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL stops a peer that closes early from raising SIGPIPE in the test process. A
    // short send just loops for the rest.
    ssize_t n = ::send(sock, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += n;
  }
  std::string data;
  char buffer[65536];
  // Reads until the server closes the connection, which the request's Connection: close asks for.
  for (ssize_t n; (n = ::recv(sock, buffer, sizeof(buffer), 0)) > 0;) data.append(buffer, n);
  ::close(sock);
  size_t end = data.find("\r\n\r\n");
  // Fewer than 12 bytes cannot hold a full status line, so no parse is tried.
  if (data.size() < 12 || end == std::string::npos) return reply;
  // In "HTTP/1.1 200 OK", characters 9 to 11 are the status code.
  reply.status = std::stoi(data.substr(9, 3));
  // The head keeps the CRLF of its last header, so every header, even the last one, can be
  // searched for with its trailing CRLF.
  reply.head = data.substr(0, end + 2);
  reply.body = data.substr(end + 4);
  return reply;
}

std::string Request(const std::string& method, const std::string& target,
                    const std::string& body = "", const std::string& extra = "") {
  std::string r =
      method + " " + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n" + extra;
  // A POST always sends Content-Type and Content-Length, even when its body is empty.
  if (!body.empty() || method == "POST") {
    r += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service::ServiceConfig config;
    config.home = home_;
    state_ = std::make_unique<service::ServiceState>(config);
    // An archive folder: a limit above 0 is taken only for a disk of known size.
    state_->archive().SetPath(home_.string());
    WebContext context;
    // The server reaches the service only through these shared objects, so tests can read the same
    // session and archive it changes.
    context.services.emplace(WebServices{state_->session(), state_->archive(), state_->settings(),
                                         state_->log(), state_->metrics(), state_->facts()});
    server_ = std::make_unique<WebServer>(context);
    // Port 0 lets the system pick a free port, which is read back below.
    ASSERT_TRUE(server_->Start(0));
    // The port the server is listening on: a TCP port, within 16 bits.
    port_ = static_cast<uint16_t>(server_->port());
  }
  void TearDown() override { server_->Stop(); }

  // Stores the user and digest and marks the session welcomed. Before this, a request for /rules
  // is redirected home. After it, requests get the login challenge, as
  // ChallengeAndRedirectOnTheWire shows.
  void LogIn() {
    state_->session().SetCredentials("", "admin", util::PasswordDigest("secret"));
    state_->session().MarkWelcomed(platform::Now(), platform::Now());
  }
  // The long cookie plus Basic credentials that match what LogIn stored.
  static std::string Credentials() {
    return "Cookie: authfd=3883740000000\r\nAuthorization: Basic " +
           util::Base64Encode("admin:secret") + "\r\n";
  }

  test_support::TempFolder temp_{"kestrin-webserver-"};
  // Declared after temp_, so it is initialized from a folder that already exists.
  const std::filesystem::path home_ = temp_.path();
  std::unique_ptr<service::ServiceState> state_;
  std::unique_ptr<WebServer> server_;
  uint16_t port_ = 0;
};

TEST_F(WebServerTest, ServesIpv4AndIpv6AndHeadHasNoBody) {
  HttpReply get = Exchange("127.0.0.1", port_, Request("GET", "/main.css?v=2"));
  EXPECT_EQ(get.status, 200);
  // The stylesheet body is 576 bytes, and the query string does not change it.
  EXPECT_EQ(get.body.size(), 576u);
  EXPECT_NE(get.head.find("Content-Type: text/css\r\n"), std::string::npos);

  HttpReply head = Exchange("127.0.0.1", port_, Request("HEAD", "/main.css"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // The IPv6 check runs only where an IPv6 socket can be created.
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe >= 0) {
    ::close(probe);
    HttpReply v6 = Exchange("::1", port_, Request("GET", "/favicon.ico"));
    EXPECT_EQ(v6.status, 200);
    EXPECT_NE(v6.head.find("Content-Type: image/png\r\n"), std::string::npos);
  }
}

TEST_F(WebServerTest, ChallengeAndRedirectOnTheWire) {
  HttpReply r = Exchange("127.0.0.1", port_, Request("GET", "/rules"));
  EXPECT_EQ(r.status, 302);
  EXPECT_NE(r.head.find("Location: /\r\n"), std::string::npos);

  LogIn();
  r = Exchange("127.0.0.1", port_, Request("GET", "/"));
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.head.find("WWW-Authenticate: Basic realm=\"Access control\"\r\n"), std::string::npos);
  // The cookie carries its name, its value and SameSite=Strict, nothing else.
  size_t at = r.head.find("Set-Cookie: authfd=");
  ASSERT_NE(at, std::string::npos);
  std::string line = r.head.substr(at, r.head.find("\r\n", at) - at);
  // The cookie value is 13 characters long, so the line holds only the name, the value and the
  // SameSite attribute.
  EXPECT_EQ(line.size(), std::string("Set-Cookie: authfd=; SameSite=Strict").size() + 13) << line;
  EXPECT_TRUE(line.ends_with("; SameSite=Strict")) << line;
  EXPECT_FALSE(r.body.empty());
}

TEST_F(WebServerTest, LargeFormsPassAndBodiesAboveOneMebibyteAreRefused) {
  LogIn();
  // A form well above 8 KiB is read whole: its last field counts.
  std::string form = "c_handle=1&pad=" + std::string(20000, 'x') + "&rewrite=321";
  HttpReply r = Exchange("127.0.0.1", port_, Request("POST", "/", form, Credentials()));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(state_->archive().Limit(), 321);

  // The pad alone makes the body larger than kMaxRequestBody, so the form is refused with 413 and
  // the limit stays at 321.
  form = "c_handle=1&rewrite=99&pad=" + std::string(kMaxRequestBody, 'x');
  r = Exchange("127.0.0.1", port_, Request("POST", "/", form, Credentials()));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(state_->archive().Limit(), 321);
}

TEST_F(WebServerTest, RangeRequestsGetTheWholeBodyOnce) {
  LogIn();
  std::string many = "Range: bytes=0-";
  // 201 overlapping ranges in one header.
  for (int i = 0; i < 200; ++i) many += ",0-";
  // A picture, a page and a 500 page.
  for (const char* target :
       {"/main.css", "/favicon.ico", "/getsaveframe/?dvs=0012A3B4C5D6&time=20211313000000"}) {
    HttpReply whole = Exchange("127.0.0.1", port_, Request("GET", target, "", Credentials()));
    ASSERT_FALSE(whole.body.empty()) << target;
    for (const std::string& range :
         {many, std::string("Range: bytes=0-9"), std::string("Range: bytes=-5")}) {
      HttpReply r =
          Exchange("127.0.0.1", port_, Request("GET", target, "", Credentials() + range + "\r\n"));
      EXPECT_EQ(r.status, whole.status) << target << " " << range;
      EXPECT_EQ(r.body, whole.body) << target << " " << range;
      EXPECT_EQ(r.head.find("Content-Range"), std::string::npos) << r.head;
      EXPECT_NE(r.head.find("Accept-Ranges: none\r\n"), std::string::npos) << r.head;
    }
  }
}

TEST_F(WebServerTest, UnhandledErrorTextIsEscaped) {
  LogIn();
  HttpReply r =
      Exchange("127.0.0.1", port_,
               Request("GET", "/getsaveframe/?dvs=0012A3B4C5D6&time=%3Ci%3Ex13%3C/i%3Exxxx", "",
                       Credentials()));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("&lt;i&gt;x13&lt;/i&gt;xxxx"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find('<'), std::string::npos) << r.body;
}

TEST_F(WebServerTest, UnhandledErrorIs500WithItsText) {
  LogIn();
  // The settings file cannot be written: a folder stands in its place.
  std::filesystem::create_directories(home_ / "vs_settings.ini");
  HttpReply r =
      Exchange("127.0.0.1", port_, Request("POST", "/", "c_handle=1&rewrite=5", Credentials()));
  EXPECT_EQ(r.status, 500);
  // The 500 body names the file that could not be written.
  EXPECT_NE(r.body.find("vs_settings.ini"), std::string::npos) << r.body;
}

TEST_F(WebServerTest, APausedRequestDoesNotHoldUpOthersAndStopCutsItShort) {
  std::atomic<bool> finished = false;
  HttpReply paused;
  std::thread slow([&] {
    // Server connection data: a 10 s pause before the redirect.
    paused = Exchange("127.0.0.1", port_,
                      Request("POST", "/", "server_ip=a&server_login=b&server_pass=c"));
    // Written only after the paused exchange ends, so it tells whether the reply came before Stop.
    finished = true;
  });
  // Wait until the slow request has taken effect, so that it is in its pause.
  for (int i = 0; i < 500; ++i) {
    {
      // Polls the shared session for up to about 5 s until the slow request has stored its server
      // address.
      if (state_->session().Snapshot().server_ip == "a") break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A second connection is served while the first one is still in its pause.
  HttpReply quick = Exchange("127.0.0.1", port_, Request("GET", "/main.css"));
  EXPECT_EQ(quick.status, 200);
  EXPECT_FALSE(finished.load());

  server_->Stop();  // ends the pause; the redirect still goes out
  slow.join();
  // The paused request still gets its 302 after Stop.
  EXPECT_EQ(paused.status, 302);
}

// A wrong password is answered with 401 and Connection: close only after a hold of at least 2.9 s.
// A later request from the same address waits until that hold ends, while a request from ::1 is
// answered at once.
TEST_F(WebServerTest, AFailedLoginIsAnsweredAfterItsPauseAndHoldsOnlyItsAddress) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  LogIn();
  const std::string wrong = "Cookie: authfd=3883740000000\r\nAuthorization: Basic " +
                            util::Base64Encode("admin:wrong") + "\r\n";
  const Clock::time_point start = Clock::now();
  // Each call starts its exchange on its own thread and returns a future of the reply and its time
  // since start.
  auto timed = [&](const char* host, const std::string& request) {
    // host and request are copied into the thread, and this gives it port_.
    return std::async(std::launch::async, [=, this] {
      HttpReply reply = Exchange(host, port_, request);
      return std::make_pair(reply, Clock::now() - start);
    });
  };
  auto failed = timed("127.0.0.1", Request("GET", "/", "", wrong));
  std::this_thread::sleep_for(milliseconds(500));  // the login has failed by now
  // The same address waits for its turn; another one is served at once.
  auto same = timed("127.0.0.1", Request("GET", "/main.css"));
  // ::1 counts as another address, so it is not held behind the failed login.
  auto other = timed("::1", Request("GET", "/", "", Credentials()));
  const auto [other_reply, other_at] = other.get();
  EXPECT_EQ(other_reply.status, 200);
  // The reply from ::1 is well under the hold.
  EXPECT_LT(other_at, milliseconds(2500));

  const auto [failed_reply, failed_at] = failed.get();
  EXPECT_EQ(failed_reply.status, 401);
  EXPECT_NE(failed_reply.head.find("Connection: close"), std::string::npos) << failed_reply.head;
  // The failed login's reply comes only after its hold.
  EXPECT_GE(failed_at, milliseconds(2900));
  const auto [same_reply, same_at] = same.get();
  EXPECT_EQ(same_reply.status, 200);
  // The request from the same address, sent 0.5 s later, is answered no sooner than the failed
  // login.
  EXPECT_GE(same_at, milliseconds(2900));
}

// While a failed login's reply is held, Stop returns within 2 s. The held connection is closed
// without a reply, so Exchange gives status 0.
TEST_F(WebServerTest, StopClosesHeldRepliesAtOnce) {
  LogIn();
  const std::string wrong = "Cookie: authfd=3883740000000\r\nAuthorization: Basic " +
                            util::Base64Encode("admin:wrong") + "\r\n";
  auto failed = std::async(std::launch::async, [&] {
    return Exchange("127.0.0.1", port_, Request("GET", "/", "", wrong));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the login has failed by now
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(failed.get().status, 0);  // closed without a reply
}

}  // namespace
}  // namespace kestrin::web
