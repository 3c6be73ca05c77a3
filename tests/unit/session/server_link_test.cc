// The server link's session handlers with a raw server of the test's own:
// only the current connection's events change the session. An event of a
// connection that has been replaced (one handed to the main loop just before
// the replacement) changes nothing.

#include "session/server_link.h"
#include "service/service_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/session_messages.h"
#include "support/database_test_support.h"
#include "support/transport_test_support.h"

namespace kestrin::session {
namespace {

using namespace std::chrono_literals;
using test_support::GoodResponse;
using test_support::LoopThread;
using test_support::RawPeer;
using test_support::RawServer;
using test_support::ServerFrame;

constexpr const char* kEvent =
    R"({"type":"event","version":1,"time":"2031-01-01T00:00:00","dvs":"1","ror":"1",)"
    R"("ev1":"2","ev2":"4","key":"0","id":"1"})";
constexpr const char* kWelcome = R"({"answer":"welcome","user":"admin"})";

class ServerLinkTest : public ::testing::Test {
 protected:
  ServerLinkTest()
      : state_(Config()),
        database_(state_.log()),
        link_(std::make_unique<ServerLink>(
            ServerLink::Services{state_.session(), state_.settings(), state_.archive(),
                                 state_.log(), state_.metrics(), state_.facts(),
                                 state_.config().server_port},
            loop_.loop(), queue_, database_, [](int, const std::string&) {})) {
    state_.archive().SetPath(folder_.path().string());
    state_.session().SetCredentials("127.0.0.1", "admin", "5EBE2294ECD0E0F08EAB7690D2A6EE69");
  }
  ~ServerLinkTest() override { link_.reset(); }

  service::ServiceConfig Config() {
    service::ServiceConfig config;
    config.home = folder_.path();
    config.server_port = std::stoi(server_.Port());
    return config;
  }

  // Lets a tick open the connection and plays the server up to the welcome.
  void LogIn() {
    loop_.Run([&] { link_->WatchdogTimer(); });
    peer_ = server_.Accept();
    ASSERT_TRUE(peer_);
    std::optional<std::string> head = peer_->ReadHead();
    ASSERT_TRUE(head);
    peer_->Send(GoodResponse(*head));
    std::optional<test_support::WireFrame> login = peer_->ReadFrame();
    ASSERT_TRUE(login);
    EXPECT_NE(login->payload.find(R"("command":"login")"), std::string::npos);
    peer_->Send(ServerFrame(0x81, kWelcome));
    std::optional<test_support::WireFrame> request = peer_->ReadFrame();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->payload, kDatabaseRequest);
    ASSERT_TRUE(Connected());
  }

  bool Connected() { return state_.session().Snapshot().server_connect; }
  platform::DateTime LastPing() { return state_.session().Snapshot().server_lastping; }
  void SetLastPing(platform::DateTime at) { state_.session().MarkPing(at); }
  // Waits until `done` holds, looking every few milliseconds.
  static bool Eventually(const std::function<bool()>& done) {
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
      if (done()) return true;
    }
    return done();
  }

  test_support::TempFolder folder_;
  RawServer server_;
  LoopThread loop_;
  service::ServiceState state_;
  events::EventQueue queue_;
  database::Database database_;
  std::unique_ptr<ServerLink> link_;
  std::optional<RawPeer> peer_;
};

TEST_F(ServerLinkTest, EventsOfAConnectionOtherThanTheCurrentOneChangeNothing) {
  LogIn();
  // Stands for a connection the link has replaced: not the current one.
  std::shared_ptr<transport::TWebSocketClientConnection> stale =
      transport::TWebSocketClientConnection::Create(loop_.loop(), "127.0.0.1", server_.Port(), "/",
                                                    "-", "-", "-", "-", 13);
  const platform::DateTime mark = platform::MakeLocalDateTime(2030, 1, 1);
  struct Case {
    const char* name;
    std::function<void(transport::TWebSocketCustomConnection&)> deliver;
  };
  const std::vector<Case> cases = {
      {"close by the peer", [&](auto& c) { link_->OnEventClientClose(c, 1000, "", true); }},
      {"close by error", [&](auto& c) { link_->OnEventClientClose(c, 1006, "", false); }},
      {"event",
       [&](auto& c) { link_->OnEventClientRead(c, true, false, false, false, 1, kEvent); }},
      {"welcome",
       [&](auto& c) { link_->OnEventClientRead(c, true, false, false, false, 1, kWelcome); }},
      {"sign of life",
       [&](auto& c) { link_->OnEventClientRead(c, true, false, false, false, 1, "{}"); }},
      {"open", [&](auto& c) { link_->OnEventClientOpen(c); }},
  };
  for (const Case& c : cases) {
    SetLastPing(mark);
    loop_.Run([&] { c.deliver(*stale); });
    EXPECT_TRUE(Connected()) << c.name;
    EXPECT_EQ(LastPing(), mark) << c.name;
    EXPECT_EQ(queue_.size(), 0u) << c.name;
  }

  // The current connection's events still count.
  peer_->Send(ServerFrame(0x81, kEvent));
  EXPECT_TRUE(Eventually([&] { return queue_.size() == 1; }));
  EXPECT_NE(LastPing(), mark);
  peer_->Send(ServerFrame(0x88, std::string("\x03\xe8", 2)));
  EXPECT_TRUE(Eventually([&] { return !Connected(); }));
}

// The value of counter `name` in the service's metrics.
double Counter(service::ServiceState& state, const std::string& name) {
  for (const prometheus::MetricFamily& family : state.metrics().collectable()->Collect()) {
    if (family.name == name && !family.metric.empty()) return family.metric[0].counter.value;
  }
  return -1;
}

// An event padded to exactly `size` bytes.
std::string EventOfSize(size_t size) {
  std::string text(kEvent, std::strlen(kEvent) - 1);
  text += R"(,"pad":")";
  text.append(size - text.size() - 2, 'x');
  text += "\"}";
  return text;
}

// The limit applies to the whole message as it arrived, one frame or joined
// from fragments; a longer one is no event but still a sign of life.
TEST_F(ServerLinkTest, MessagesAboveTheLimitAreDroppedUnreadAndCounted) {
  LogIn();
  const std::string limit = EventOfSize(kMaxMessageBytes);
  const std::string over = EventOfSize(kMaxMessageBytes + 1);
  const size_t half = over.size() / 2;
  struct Case {
    const char* name;
    std::string wire;
    bool queued;
  } cases[] = {
      {"at the limit", ServerFrame(0x81, limit), true},
      {"one byte more", ServerFrame(0x81, over), false},
      {"one byte more in two fragments",
       ServerFrame(0x01, over.substr(0, half)) + ServerFrame(0x80, over.substr(half)), false},
      {"at the limit once trimmed, one space more as received", ServerFrame(0x81, " " + limit),
       false},
  };
  const platform::DateTime mark = platform::MakeLocalDateTime(2030, 1, 1);
  double dropped = 0, events = 0;
  for (const Case& c : cases) {
    const size_t queued_before = queue_.size();
    SetLastPing(mark);
    peer_->Send(c.wire);
    dropped += c.queued ? 0 : 1;
    events += c.queued ? 1 : 0;
    EXPECT_TRUE(Eventually([&] { return LastPing() != mark; })) << c.name;
    EXPECT_EQ(queue_.size(), queued_before + (c.queued ? 1 : 0)) << c.name;
    EXPECT_EQ(Counter(state_, "kestrin_link_messages_dropped_total"), dropped) << c.name;
    EXPECT_EQ(Counter(state_, "kestrin_events_received_total"), events) << c.name;
  }
  EXPECT_TRUE(Connected());
}

}  // namespace
}  // namespace kestrin::session
