#include "picserver/pic_server.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include <fmt/format.h>

#include "platform/resource_limits.h"
#include "platform/stream_socket.h"
#include "service/main_log.h"

namespace kestrin::picserver {
namespace {

constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr auto kRefusalLogInterval = std::chrono::minutes(1);

size_t AcceptingThreadCount(size_t requested) {
  if (requested > 0) return requested;
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
}

// Sets up a thread that serves connections.
void PrepareServingThread() {
  // Files go out by sendfile, which has no MSG_NOSIGNAL, from the accepting
  // threads and from the loop alike.
  platform::BlockBrokenPipeSignal();
  // Each request wakes a serving thread for a few microseconds. On a busy
  // machine that wake-up waits for the running thread's turn to end rather
  // than interrupt it: the cameras' work, and that of clients on the same
  // machine, goes on undisturbed while the request waits for a turn of its
  // own. With 50 clients on two cores this lowered the clients' 99th
  // percentile pair time by about 7 %. Where the class is refused the server
  // works the same, only less considerately.
  platform::WaitForTurnOnWake();
}

}  // namespace

size_t PicConnectionCap(size_t requested, uint64_t open_file_limit) {
  const uint64_t affordable = open_file_limit / 2 / kDescriptorsPerPicConnection;
  return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(requested, affordable)));
}

PicServer::PicServer(Services services, PicServerLimits limits)
    : services_(services), limits_(limits) {}

PicServer::~PicServer() {
  Stop();
}

bool PicServer::Listen(int port) {
  // Opened through Asio for its addresses, then taken out of its reactor:
  // the accepting threads wait on it, and the loop must not wake for it.
  tcp::acceptor acceptor(context_);
  asio::error_code ec;
  // One socket for IPv6 and IPv4 where the machine has IPv6; IPv4 otherwise.
  tcp::endpoint endpoint(tcp::v6(), static_cast<uint16_t>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    asio::error_code ignored;
    acceptor.close(ignored);
    endpoint = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return false;
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  // Every reply is followed by the close at once, so its last piece can wait
  // for it. Without this the replies are the same, in one packet more.
  if (!ec) platform::HoldPartialSegments(acceptor.native_handle());
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) port_ = acceptor.local_endpoint(ec).port();
  if (!ec) listen_fd_ = acceptor.release(ec);
  if (ec) {
    asio::error_code ignored;
    acceptor.close(ignored);
    port_ = 0;
    listen_fd_ = -1;
    return false;
  }
  protocol_ = endpoint.protocol();
  return true;
}

bool PicServer::Start(int port) {
  cap_ = PicConnectionCap(limits_.max_connections, platform::OpenFileLimit());
  if (!Listen(port)) return false;
  try {
    loop_thread_ = std::thread([this] {
      PrepareServingThread();
      context_.run();
    });
    const size_t count = AcceptingThreadCount(limits_.accepting_threads);
    for (size_t i = 0; i < count; ++i) {
      accepting_.emplace_back([this] {
        PrepareServingThread();
        AcceptUntilStopped();
      });
    }
  } catch (const std::system_error&) {
    // Without its threads the server does not start.
    Stop();
    port_ = 0;
    return false;
  }
  return true;
}

void PicServer::AcceptUntilStopped() {
  while (true) {
    int fd = -1;
    const platform::SocketResult result = platform::AcceptStream(listen_fd_, &fd);
    if (stopping_.load()) {
      if (result == platform::SocketResult::kDone) platform::CloseSocket(fd);
      return;
    }
    if (result == platform::SocketResult::kDone) {
      Serve(fd);
    } else {
      // Out of descriptors or the like: try again shortly rather than
      // spin. The client waits in the backlog meanwhile.
      std::this_thread::sleep_for(kAcceptRetry);
    }
  }
}

void PicServer::Serve(int fd) {
  if (live_.fetch_add(1) >= cap_) {
    live_.fetch_sub(1);
    // Noted first, so that the line is in the log once the client sees the end.
    NoteRefused();
    platform::CloseSocket(fd);
    return;
  }
  const auto accepted_at = std::chrono::steady_clock::now();
  PicExchange exchange(services_.archive, services_.metrics);
  PicExchange::Next next = PicExchange::Next::kClose;
  try {
    next = exchange.Advance(fd);
  } catch (const std::exception&) {
    // Out of memory: the connection is dropped.
  }
  if (next == PicExchange::Next::kClose) {
    platform::CloseSocket(fd);
    live_.fetch_sub(1);
    return;
  }
  try {
    asio::post(context_, [this, fd, exchange = std::move(exchange), next,
                          deadline = accepted_at + limits_.receive]() mutable {
      Launch(fd, std::move(exchange), next, deadline);
    });
  } catch (const std::exception&) {
    platform::CloseSocket(fd);  // out of memory: the connection is dropped
    live_.fetch_sub(1);
  }
}

void PicServer::Launch(int fd, PicExchange exchange, PicExchange::Next next,
                       std::chrono::steady_clock::time_point receive_deadline) {
  tcp::socket accepted(context_);
  asio::error_code ec;
  accepted.assign(protocol_, fd, ec);
  if (ec) {
    platform::CloseSocket(fd);
    live_.fetch_sub(1);
    return;
  }
  accepted.non_blocking(true, ec);
  if (ec) {
    live_.fetch_sub(1);
    return;
  }
  const uint64_t id = next_id_++;
  std::shared_ptr<PicConnection> connection;
  try {
    connection = std::make_shared<PicConnection>(
        std::move(accepted), std::move(exchange), receive_deadline, limits_, [this, id] {
          open_.erase(id);
          // Counted off once the connection's memory is freed too, that is
          // after the handler that ended it has returned.
          asio::post(context_, [this] { live_.fetch_sub(1); });
        });
  } catch (const std::exception&) {
    live_.fetch_sub(1);  // out of memory: the connection is dropped
    return;
  }
  try {
    open_[id] = connection;
    connection->Begin(next);
  } catch (const std::exception&) {
    connection->Cut();  // its end counts it off
  }
}

void PicServer::NoteRefused() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(refusal_mutex_);
    if (refusal_logged_ && now - *refusal_logged_ < kRefusalLogInterval) return;
    refusal_logged_ = now;
  }
  try {
    services_.log.MainLog(fmt::format(
        "Сервер фотографий: {} соединений одновременно, новые соединения закрываются", cap_));
  } catch (const service::LogWriteError&) {
    // The log itself may be out of descriptors; the refusal stands.
  }
}

void PicServer::CloseLoop() {
  std::vector<std::shared_ptr<PicConnection>> open;
  for (auto& [id, weak] : open_) {
    if (auto connection = weak.lock()) open.push_back(std::move(connection));
  }
  for (auto& connection : open) connection->Cut();
  // The loop runs out of work, and its thread returns, once the aborted
  // handlers of the cut connections have run and freed them.
  keep_.reset();
}

void PicServer::Stop() {
  {
    std::lock_guard lock(stop_mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  stopping_.store(true);
  if (listen_fd_ >= 0) platform::StopListening(listen_fd_);
  for (auto& thread : accepting_) thread.join();
  // Every connection handed over is in the loop's queue by now, before this.
  if (loop_thread_.joinable()) {
    asio::post(context_, [this] { CloseLoop(); });
    loop_thread_.join();
  }
  if (listen_fd_ >= 0) platform::CloseSocket(listen_fd_);
  listen_fd_ = -1;
}

}  // namespace kestrin::picserver
