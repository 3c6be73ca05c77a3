#include "web/web_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/socket.h"
#include "platform/stream_socket.h"
#include "web/connection_threads.h"
#include "web/deadline_queue.h"
#include "web/login_backoff.h"
#include "web/page.h"
#include "web/response.h"

namespace kestrin::web {
namespace {

using std::chrono::minutes;

// Connections served at once; one more is closed as soon as it is accepted.
constexpr size_t kMaxConnections = 256;
// Of those, the ones only connections from the machine itself may use: its
// administrator gets in whatever others hold.
constexpr size_t kReservedForLocal = 16;
// Connections and held replies waiting for their time at once.
constexpr size_t kMaxWaiting = 4096;
// Connections the kernel holds for the server before it accepts them.
constexpr int kListenBacklog = 256;
// How often a refused connection may be logged.
constexpr minutes kRefusalLogInterval{1};
// The library answers a "Range" header with the parts asked for, as many as
// listed, each a copy of the body; the service has no use for parts, so the
// whole body goes out. Applied to every request before it is routed.
void IgnoreRanges(httplib::Request& req) {
  req.ranges.clear();
}

// Pieces of unread request data dropped before a held reply's connection closes.
constexpr int kReadsBeforeClose = 4;
// How long a connection may take to send the next bytes of a request, or to
// take those of a reply.
constexpr time_t kReadTimeoutSeconds = 5;
constexpr time_t kWriteTimeoutSeconds = 5;
// Requests served on one connection. An idle browser connection is closed
// after a second, so that a stop never waits long for one (a page and its
// resources come within milliseconds).
constexpr size_t kKeepAliveRequests = 5;
constexpr time_t kKeepAliveSeconds = 1;

// The address of the peer (`peer`) or of our end of a connected socket, as
// the library writes it ("127.0.0.1", "::ffff:10.0.0.5", "::1"); empty when
// it cannot be had.
std::string SocketAddress(int sock, bool peer, int* port = nullptr) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(sock, raw, &length) : ::getsockname(sock, raw, &length)) != 0) {
    return "";
  }
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(raw, length, host, sizeof(host), service, sizeof(service),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  if (port) *port = std::atoi(service);
  return host;
}

// 127.0.0.1 or ::1 (also as an IPv4-mapped IPv6 address).
bool IsLoopback(const std::string& address) {
  static const std::vector<uint8_t> kV4{127, 0, 0, 1};
  static const std::vector<uint8_t> kV6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::optional<std::vector<uint8_t>> bytes = platform::AddressBytes(address);
  return bytes && (*bytes == kV4 || *bytes == kV6);
}

// An accepted connection: its socket and, on an HTTPS server, its TLS session.
struct Connection {
  int sock = -1;
  SSL* ssl = nullptr;  // owned

  // Ends the TLS session and closes the socket; `gently` drops unread
  // request data first, so that a reply just sent is not lost to a reset.
  void Close(bool gently = false) {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (sock < 0) return;
    if (gently) {
      platform::CloseSocketGently(sock, kReadsBeforeClose);
    } else {
      platform::ShutdownSocket(sock);
      platform::CloseSocket(sock);
    }
    sock = -1;
  }
};

// A reply the handler asked to hold: its bytes wait here, not on the wire,
// until the server sends them after `delay`.
struct HeldReply {
  std::chrono::milliseconds delay{0};
  std::string bytes;
};

// The reply being held for the request this connection thread serves.
thread_local HeldReply* held_reply = nullptr;

// A connection as the library reads and writes it: the socket directly or
// through TLS. Writes go into the held reply while the handler holds it.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(const Connection& connection, int read_timeout_ms, int write_timeout_ms)
      : sock_(connection.sock),
        ssl_(connection.ssl),
        read_timeout_ms_(read_timeout_ms),
        write_timeout_ms_(write_timeout_ms) {}

  void set_hold(HeldReply* hold) { hold_ = hold; }

  // Request data waits, or arrives within `ms`.
  bool WaitReadable(int ms) const {
    return (ssl_ && SSL_pending(ssl_) > 0) || platform::WaitSocket(sock_, false, ms) > 0;
  }

  bool is_readable() const override { return WaitReadable(read_timeout_ms_); }
  bool is_writable() const override {
    return platform::WaitSocket(sock_, true, write_timeout_ms_) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    if (ssl_) {
      int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      return n > 0 ? n : -1;
    }
    return ::recv(sock_, ptr, size, 0);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (hold_ && hold_->delay.count() > 0) {
      hold_->bytes.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (!is_writable()) return -1;
    if (ssl_) {
      int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      return n > 0 ? n : -1;
    }
    ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    return n > 0 ? n : -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = SocketAddress(sock_, true, &port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = SocketAddress(sock_, false, &port);
  }
  socket_t socket() const override { return sock_; }

 private:
  const int sock_;
  SSL* const ssl_;
  const int read_timeout_ms_;
  const int write_timeout_ms_;
  HeldReply* hold_ = nullptr;
};

// Sends a held reply without waiting (it is small and the socket's buffer
// takes it), then closes the connection.
void SendHeldReply(Connection connection, const std::string& bytes) {
  const int flags = ::fcntl(connection.sock, F_GETFL);
  if (flags >= 0) ::fcntl(connection.sock, F_SETFL, flags | O_NONBLOCK);
  if (connection.ssl) {
    SSL_write(connection.ssl, bytes.data(), static_cast<int>(bytes.size()));
  } else {
    (void)::send(connection.sock, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  connection.Close(true);
}

// What the server keeps for its connections beyond the library: the threads
// that serve them, the queue where connections and replies wait their time
// without a thread, the login back-off that decides those waits, and the TLS
// context of an HTTPS server.
struct Connections {
  Connections(LoginBackoff& login_backoff, std::function<void()> refused)
      : threads(kMaxConnections, ConnectionThreads::StartDetachedThread, kReservedForLocal),
        waiting(kMaxWaiting),
        backoff(login_backoff),
        on_refused(std::move(refused)) {}

  ConnectionThreads threads;
  DeadlineQueue waiting;
  LoginBackoff& backoff;
  std::function<void()> on_refused;
  SSL_CTX* tls = nullptr;  // owned; null for HTTP
  // Set when the server stops: a connection serves no further request.
  std::atomic<bool> stopping = false;
};

// The library's HTTP server with the connection handling of the service: a
// new connection is admitted on the accepting thread (see LoginBackoff:
// served at once, held for its turn, or closed), served on a thread of its
// own through ConnectionStream, and a reply the handler holds is sent by the
// waiting queue after its pause, the thread long gone.
//
// The library's public interface gives an accepted connection to nobody: its
// accepting loop serves each socket with a stream of its own. The service
// needs the connection itself (admission before a thread is spent, TLS with
// its own context, a reply held without a thread), so this class uses the one
// hook the library has for a subclass: it takes each accepted socket in
// process_and_close_socket (a private virtual) and has the library read,
// route and answer one request at a time over ConnectionStream with
// process_request (protected). Everything else, timeouts and the listening
// socket's options among them, goes through the public interface.
class AdminServer : public httplib::Server {
 public:
  explicit AdminServer(Connections& connections) : connections_(connections) {
    set_read_timeout(kReadTimeoutSeconds);
    set_write_timeout(kWriteTimeoutSeconds);
    set_keep_alive_max_count(kKeepAliveRequests);
    set_keep_alive_timeout(kKeepAliveSeconds);
    // The library calls this for each listening socket before binding it: the
    // last one is the socket bound.
    set_socket_options([this](socket_t sock) {
      platform::SetListeningOptions(sock);
      listen_fd_ = sock;
    });
  }

  // Sets the length of the bound socket's queue of unaccepted connections.
  bool SetListenBacklog(int backlog) { return platform::SetListenQueue(listen_fd_, backlog); }

 private:
  // Runs on the accepting thread (ConnectionQueue runs every task there).
  bool process_and_close_socket(socket_t sock) override {
    const std::string peer = SocketAddress(sock, true);
    const bool local = IsLoopback(peer);
    const LoginBackoff::Admission admission = connections_.backoff.Admit(peer);
    switch (admission.kind) {
      case LoginBackoff::Admission::kNow:
        StartServing(sock, local);
        break;
      case LoginBackoff::Admission::kWait:
        connections_.waiting.Add(
            std::chrono::steady_clock::now() + admission.wait,
            [this, sock, local] { StartServing(sock, local); },
            [sock] { Connection{sock}.Close(); });
        break;
      case LoginBackoff::Admission::kRefuse:
        Connection{sock}.Close();
        break;
    }
    return true;
  }

  void StartServing(int sock, bool local) {
    if (connections_.threads.TryRun([this, sock] { Serve(sock); }, local)) return;
    Connection{sock}.Close();
    if (connections_.on_refused) connections_.on_refused();
  }

  // The requests of one connection, kept alive: up to kKeepAliveRequests,
  // each after at most kKeepAliveSeconds.
  void Serve(int sock) {
    Connection connection{sock};
    // Blocking calls (the TLS handshake among them) end after the time-outs.
    platform::SetSendTimeout(sock, static_cast<int>(kWriteTimeoutSeconds));
    timeval receive_timeout{kReadTimeoutSeconds, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof(receive_timeout));
    if (connections_.tls) {
      connection.ssl = SSL_new(connections_.tls);
      if (!connection.ssl || SSL_set_fd(connection.ssl, sock) != 1 ||
          !WaitReadable(sock, kReadTimeoutSeconds) || SSL_accept(connection.ssl) != 1) {
        connection.Close();
        return;
      }
    }
    ConnectionStream stream(connection, static_cast<int>(kReadTimeoutSeconds * 1000),
                            static_cast<int>(kWriteTimeoutSeconds * 1000));
    for (size_t left = kKeepAliveRequests;
         !connections_.stopping && left > 0 &&
         stream.WaitReadable(static_cast<int>(kKeepAliveSeconds * 1000));
         --left) {
      bool closed = false;
      HeldReply held;
      held_reply = &held;
      stream.set_hold(&held);
      const bool ok = process_request(stream, left == 1, closed, IgnoreRanges);
      stream.set_hold(nullptr);
      held_reply = nullptr;
      if (held.delay.count() > 0) {
        Hold(connection, std::move(held));
        return;
      }
      if (!ok || closed) break;
    }
    connection.Close();
  }

  void Hold(Connection connection, HeldReply held) {
    auto bytes = std::make_shared<const std::string>(std::move(held.bytes));
    connections_.waiting.Add(
        std::chrono::steady_clock::now() + held.delay,
        [connection, bytes] { SendHeldReply(connection, *bytes); },
        [connection]() mutable { connection.Close(); });
  }

  static bool WaitReadable(int sock, time_t seconds) {
    return platform::WaitSocket(sock, false, static_cast<int>(seconds * 1000)) > 0;
  }

  Connections& connections_;
  int listen_fd_ = -1;
};

// Runs every connection task on the accepting thread, where AdminServer
// admits it; shutdown() stops the waiting queue and waits for every
// connection thread.
class ConnectionQueue : public httplib::TaskQueue {
 public:
  explicit ConnectionQueue(Connections& connections) : connections_(connections) {}

  void enqueue(std::function<void()> task) override { task(); }

  void shutdown() override {
    connections_.waiting.Stop();
    connections_.threads.WaitIdle();
  }

 private:
  Connections& connections_;
};

WebRequest ToWebRequest(const httplib::Request& req, const std::string& body) {
  WebRequest request;
  std::string_view target = req.target;
  size_t question = target.find('?');
  request.raw_path = std::string(target.substr(0, question));
  request.decoded_path = PercentDecode(request.raw_path, false);
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  request.params = BuildParameterList(body, req.get_header_value("Content-Type"), query);
  auto cookies = req.headers.equal_range("Cookie");
  for (auto it = cookies.first; it != cookies.second; ++it) {
    AppendCookies(it->second, request.cookies);
  }
  std::tie(request.basic_user, request.basic_password) =
      DecodeBasicCredentials(req.get_header_value("Authorization"));
  request.peer_address = req.remote_addr;
  request.local_address = req.local_addr;
  request.fetch_site = req.get_header_value("Sec-Fetch-Site");
  request.origin = req.get_header_value("Origin");
  request.referer = req.get_header_value("Referer");
  request.host = req.get_header_value("Host");
  return request;
}

void ToHttpResponse(const WebResponse& response, httplib::Response& res) {
  res.status = response.status;
  if (!response.location.empty()) res.set_header("Location", response.location);
  // A browser sends the cookies only with requests from this site's own pages.
  for (const auto& [name, value] : response.cookies)
    res.set_header("Set-Cookie", name + "=" + value + "; SameSite=Strict");
  if (!response.realm.empty()) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"" + response.realm + "\"");
  }
  if (response.shared_body) {
    // Sent from the shared bytes: many replies of one picture hold one copy.
    std::shared_ptr<const std::string> bytes = response.shared_body;
    res.set_content_provider(bytes->size(), response.content_type,
                             [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset > bytes->size()) return false;
                               return sink.write(bytes->data() + offset,
                                                 std::min(length, bytes->size() - offset));
                             });
  } else if (!response.content_type.empty()) {
    res.set_content(response.body, response.content_type.c_str());
  } else if (!response.realm.empty()) {
    res.set_content("<html><body><h1>401 Unauthorized</h1></body></html>",
                    std::string(kHtmlContentType).c_str());
  }
  // A held reply is the connection's last.
  if (response.delay.count() > 0 && held_reply) {
    held_reply->delay = response.delay;
    res.set_header("Connection", "close");
  }
}

// OpenSSL's reasons for the last failure, oldest first; clears its queue.
std::string OpenSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown error" : text;
}

}  // namespace

class WebServer::Impl {
 public:
  Impl(LoginBackoff& backoff, std::function<void()> on_refused)
      : connections(backoff, std::move(on_refused)), server(connections) {}
  ~Impl() {
    if (connections.tls) SSL_CTX_free(connections.tls);
  }

  Connections connections;
  AdminServer server;
  bool started = false;
};

WebServer::WebServer(WebContext context)
    : handler_(context, [this](std::chrono::milliseconds d) { Pause(d); }),
      log_refusals_(kRefusalLogInterval) {
  if (context.services) {
    log_ = [log = &context.services->log](const std::string& line) {
      try {
        log->MainLog(line);
      } catch (const service::LogWriteError&) {
        // The line is lost; the server goes on.
      }
    };
  }
  impl_ = std::make_unique<Impl>(handler_.login_backoff(), [this] { LogRefusal(); });
}

WebServer::~WebServer() {
  Stop();
}

void WebServer::Pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(stop_mutex_);
  stop_signal_.wait_for(lock, duration, [&] { return stopping_; });
}

std::string WebServer::UseTls(const std::string& certificate_file, const std::string& key_file) {
  if (impl_->started || impl_->connections.tls) return "the web server is already set up";
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return "TLS set-up failed: " + OpenSslErrors();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  std::string error;
  if (SSL_CTX_use_certificate_chain_file(ctx, certificate_file.c_str()) != 1) {
    error = "certificate " + certificate_file + ": " + OpenSslErrors();
  } else if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = "key " + key_file + ": " + OpenSslErrors();
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    error = "key " + key_file + " does not belong to certificate " + certificate_file + ": " +
            OpenSslErrors();
  }
  if (!error.empty()) {
    SSL_CTX_free(ctx);
    return error;
  }
  impl_->connections.tls = ctx;
  return "";
}

bool WebServer::Start(int port) {
  if (impl_->started) return false;
  impl_->started = true;
  AdminServer& server = impl_->server;
  server.new_task_queue = [this] { return new ConnectionQueue(impl_->connections); };
  server.set_payload_max_length(kMaxRequestBody);
  // Every reply is whole: parts of it are never sent (see IgnoreRanges).
  server.set_default_headers({{"Accept-Ranges", "none"}});

  auto serve = [this](const httplib::Request& req, httplib::Response& res,
                      const std::string& body) {
    ToHttpResponse(handler_.IdHTTPServer1CommandGet(ToWebRequest(req, body)), res);
  };
  server.Get(".*", [serve](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, req.body);
  });
  // POST bodies are read here rather than by the library, whose own form
  // parsing refuses forms above 8 KiB.
  server.Post(".*", [serve](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
    std::string body;
    bool complete = reader([&](const char* data, size_t length) {
      if (body.size() + length > kMaxRequestBody) return false;
      body.append(data, length);
      return true;
    });
    if (!complete) {
      res.status = 413;
      return;
    }
    serve(req, res, body);
  });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        std::string text = "error";
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          text = e.what();
        } catch (...) {
        }
        res.status = 500;
        // The text may quote what the request sent (a parameter, a statement).
        res.set_content(HtmlEscape(text), std::string(kHtmlContentType).c_str());
      });

  auto bind = [&](const char* host) {
    if (port != 0) return server.bind_to_port(host, port) ? port : -1;
    return server.bind_to_any_port(host);
  };
  int bound = platform::HasIpv6() ? bind("::") : -1;
  if (bound <= 0) bound = bind("0.0.0.0");
  if (bound <= 0) return false;
  server.SetListenBacklog(kListenBacklog);
  listener_ = std::thread([&server] { server.listen_after_bind(); });
  // Stop() only reaches a server that has entered its accept loop.
  for (int i = 0; i < 5000 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  port_ = bound;
  return true;
}

void WebServer::LogRefusal() {
  if (!log_refusals_.Allow(0) || !log_) return;
  log_(
      fmt::format("ОШИБКА: Вебсервер(порт {}): соединение закрыто, одновременно открыто {} "
                  "соединений или нет потока",
                  port_.load(), kMaxConnections));
}

void WebServer::Stop() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  impl_->connections.stopping = true;
  stop_signal_.notify_all();
  if (listener_.joinable()) {
    impl_->server.stop();
    listener_.join();
  }
  port_ = 0;
}

}  // namespace kestrin::web
