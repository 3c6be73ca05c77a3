// The client's opening handshake and life cycle, against a raw TCP peer.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "transport/websocket_client_test.h"

namespace kestrin::test_support {
namespace {

// ---------------------------------------------------------------------------
// Opening handshake

TEST_F(ClientTest, RequestCarriesOnlyThePresentLines) {
  // An origin of "-" leaves out the origin line. With an origin, version 8 sends
  // Sec-WebSocket-Origin and version 13 sends Origin.
  struct Case {
    std::string origin;
    int32_t version;
    std::string optional_lines;
  } cases[] = {
      {"-", 13, ""},  // the service's arguments: six lines and the empty line
      {"http://a", 8, "Sec-WebSocket-Origin: http://a\r\n"},
      {"http://a", 13, "Origin: http://a\r\n"},
  };
  for (const Case& c : cases) {
    ClientUnderTest client(loop_, server_, "127.0.0.1", c.origin, "-", "-", "-", c.version);
    ASSERT_TRUE(client.CompleteHandshake());
    // The key must be 22 base64 characters plus "==", 24 in all, which encodes 16 bytes. The dots
    // are escaped so that they match only dots.
    std::regex expected(
        "GET / HTTP/1\\.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Host: 127\\.0\\.0\\.1:" +
        server_.Port() +
        "\r\nSec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n"
        "Sec-WebSocket-Version: " +
        std::to_string(c.version) + "\r\n" + c.optional_lines + "\r\n");
    // regex_match must cover the whole request, so an extra, missing or reordered line fails.
    EXPECT_TRUE(std::regex_match(client.request, expected)) << client.request;
    auto connection = client.handle.Get();
    ASSERT_NE(connection, nullptr);
    // Protocol and Extension report the "-" values given to the constructor, and Handshake reports
    // that the handshake completed.
    EXPECT_EQ(connection->Protocol(), "-");
    EXPECT_EQ(connection->Extension(), "-");
    EXPECT_TRUE(connection->Handshake());
  }
}

TEST_F(ClientTest, FailedHandshakeEndsWithoutEventsAndSendsNothing) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string& request)> answer;
    bool close_after = false;
  } cases[] = {
      {"wrong accept",
       [](const std::string&) {
         // A well-formed 101 whose Sec-WebSocket-Accept is computed from a different key.
         return "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                transport::AcceptFor("another key") + "\r\n\r\n";
       }},
      {"status 200",
       [](const std::string& request) {
         std::string good = GoodResponse(request);
         // The first 12 characters are "HTTP/1.1 101", so only the status changes, to 200.
         return good.replace(0, 12, "HTTP/1.1 200");
       }},
      {"header line above 1 MiB",
       [](const std::string&) {
         // 1048577 characters, which is 1 MiB + 1, in one header line.
         return "HTTP/1.1 101 x\r\nX-Long: " + std::string(1048577, 'a') + "\r\n\r\n";
       }},
      {"a good answer padded to 101 header lines",
       [](const std::string& request) {
         std::string good = GoodResponse(request);
         std::string padding;
         // The loop adds 98 padding lines, which together with the good answer's own lines make
         // the 101 lines the case name counts.
         for (int i = 0; i < 98; ++i) padding += "X-Pad: " + std::to_string(i) + "\r\n";
         // size() - 2 is just before the final CRLF, so the padding lands among the headers, ahead
         // of the empty line.
         return good.insert(good.size() - 2, padding);
       }},
      {"a good answer padded beyond 16 KiB",
       [](const std::string& request) {
         std::string good = GoodResponse(request);
         // One padding line of more than 16384 characters pushes an otherwise good answer past 16
         // KiB.
         return good.insert(good.size() - 2, "X-Pad: " + std::string(16384, 'a') + "\r\n");
       }},
      {"endless header lines",
       [](const std::string&) {
         std::string head = "HTTP/1.1 101 x\r\n";
         // 5000 header lines, and never the empty line that ends the head.
         for (int i = 0; i < 5000; ++i) head += "X-Pad: " + std::to_string(i) + "\r\n";
         return head;
       }},
      {"peer closes before the empty line",
       [](const std::string&) { return std::string("HTTP/1.1 101 x\r\nUpgrade: websocket\r\n"); },
       true},
  };
  for (const Case& c : cases) {
    ClientUnderTest client(loop_, server_);
    ASSERT_TRUE(client.peer);
    // Here the test plays the server: it reads the client's request head, and value_or gives the
    // answer builders an empty string if no head arrived.
    std::string request = client.peer->ReadHead().value_or("");
    client.peer->Send(c.answer(request));
    if (c.close_after) client.peer->ShutdownWrite();
    // Every failure must end with the client closing the socket without writing anything after its
    // request.
    EXPECT_TRUE(client.peer->WaitEof()) << c.what << ": sent something or stayed open";
    EXPECT_TRUE(client.handle.WaitEnded(5s)) << c.what;
    std::lock_guard lock(client.recorder.mutex);
    // A handshake that never completed brings no OnOpen and no OnClose.
    EXPECT_EQ(client.recorder.opens, 0) << c.what;
    EXPECT_TRUE(client.recorder.closes.empty()) << c.what;
  }
}

TEST_F(ClientTest, VersionBelowEightNeverConnects) {
  auto c = transport::TWebSocketClientConnection::Create(loop_.loop(), "127.0.0.1", server_.Port(),
                                                         "/", "-", "-", "-", "-", 7);
  transport::ConnectionHandle handle(c);
  c->Start();
  // After Start the test drops its own pointer and watches the end through the handle.
  c.reset();
  EXPECT_TRUE(handle.WaitEnded(5s));
  // With no connection accepted within 100 ms, version 7 never dialed out.
  EXPECT_FALSE(server_.Accept(100ms)) << "connected with version 7";
}

TEST_F(ClientTest, ConnectFailureEndsWithoutEvents) {
  std::string closed_port;
  {
    // This server is created and destroyed inside the scope, which leaves its port with nothing
    // listening, so the connect fails.
    RawServer gone;
    closed_port = gone.Port();
  }
  Recorder recorder(loop_.loop());
  auto c = transport::TWebSocketClientConnection::Create(loop_.loop(), "127.0.0.1", closed_port,
                                                         "/", "-", "-", "-", "-", 13);
  // The recorder is attached before Start, so any event would be recorded.
  recorder.Attach(*c);
  transport::ConnectionHandle handle(c);
  c->Start();
  c.reset();
  EXPECT_TRUE(handle.WaitEnded(5s));
  // Alive is false because the object has freed itself.
  EXPECT_FALSE(handle.Alive());
  EXPECT_EQ(recorder.opens, 0);
  EXPECT_TRUE(recorder.closes.empty());
  handle.SendText("after the end");  // safe, does nothing
  handle.Close(1000, "bye");
}

// ---------------------------------------------------------------------------
// Life cycle

TEST_F(ClientTest, IndicesCountUpAndCloseBeforeStartDoesNothing) {
  auto first = transport::TWebSocketClientConnection::Create(
      loop_.loop(), "127.0.0.1", server_.Port(), "/", "-", "-", "-", "-", 13);
  auto second = transport::TWebSocketClientConnection::Create(
      loop_.loop(), "127.0.0.1", server_.Port(), "/", "-", "-", "-", "-", 13);
  // Each Create takes the next index.
  EXPECT_EQ(second->Index(), first->Index() + 1);

  Recorder recorder(loop_.loop());
  recorder.Attach(*first);
  // Close and SendText before Start must raise no OnClose and must not keep the later Start from
  // connecting.
  first->Close(1000, "bye");
  first->SendText("not yet");
  EXPECT_TRUE(recorder.closes.empty());

  transport::ConnectionHandle handle(first);
  first->Start();
  first.reset();
  second.reset();  // never started: simply freed
  auto peer = server_.Accept();
  ASSERT_TRUE(peer);
  std::string request = peer->ReadHead().value_or("");
  // The server side is played by hand: read the request, then answer it with GoodResponse.
  peer->Send(GoodResponse(request));
  EXPECT_TRUE(recorder.WaitOpen()) << "the early Close must not have spoiled the connection";
  // Closing the peer ends the connection, which the handle must then report as ended.
  peer->Close();
  EXPECT_TRUE(handle.WaitEnded(5s));
}

TEST_F(ClientTest, ObjectFreesItselfWhenTheThreadEnds) {
  ClientUnderTest client(loop_, server_);
  ASSERT_TRUE(client.CompleteHandshake());
  // While the connection runs, the handle reports the object as alive.
  EXPECT_TRUE(client.handle.Alive());
  // The peer's half-close alone must end the connection thread and free the object, with no call
  // from the owner.
  client.peer->ShutdownWrite();
  EXPECT_TRUE(client.handle.WaitEnded(5s));
  EXPECT_FALSE(client.handle.Alive()) << "the owner did nothing, the object must be gone";
  EXPECT_TRUE(client.peer->WaitEof()) << "the socket must be closed with the object";
}

}  // namespace
}  // namespace kestrin::test_support
