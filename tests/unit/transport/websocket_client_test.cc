// The client against a raw TCP peer written in the test: exact bytes on the
// wire, the events the owner sees, and every way a connection ends.

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "support/transport_test_support.h"
#include "transport/websocket_client.h"

namespace kestrin::test_support {
namespace {

// Builds a byte string from integers, one char each. Zero bytes survive, whereas a string literal
// turned into std::string through const char* would end at the first zero.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// Each test gets a fresh loop thread and a fresh raw TCP server. ClientUnderTest and Create
// connect the two.
class ClientTest : public ::testing::Test {
 protected:
  LoopThread loop_;
  RawServer server_;
};

// ---------------------------------------------------------------------------
// Opening handshake

TEST_F(ClientTest, RequestCarriesOnlyThePresentLines) {
  // Origin "-" gives no optional line. With an origin, version 8 sends it as Sec-WebSocket-Origin
  // and version 13 as Origin.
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
    // The key must be 22 base64 characters plus "==", the encoding of 16 bytes. The regex also
    // pins the header order and the Host line with the server's port.
    std::regex expected(
        "GET / HTTP/1\\.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Host: 127\\.0\\.0\\.1:" +
        server_.Port() +
        "\r\nSec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n"
        "Sec-WebSocket-Version: " +
        std::to_string(c.version) + "\r\n" + c.optional_lines + "\r\n");
    EXPECT_TRUE(std::regex_match(client.request, expected)) << client.request;
    auto connection = client.handle.Get();
    ASSERT_NE(connection, nullptr);
    // The "-" values passed for protocol and extension are reported back unchanged, and Handshake
    // is true once the answer is accepted.
    EXPECT_EQ(connection->Protocol(), "-");
    EXPECT_EQ(connection->Extension(), "-");
    EXPECT_TRUE(connection->Handshake());
  }
}

// In each case the peer answers badly. The client must close the socket without writing a frame
// and end its thread, raising neither OnOpen nor OnClose.
TEST_F(ClientTest, FailedHandshakeEndsWithoutEventsAndSendsNothing) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string& request)> answer;
    bool close_after = false;
  } cases[] = {
      {"wrong accept",
       [](const std::string&) {
         // The accept value is computed from a key the client never sent, so it cannot match the
         // client's own.
         return "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                transport::AcceptFor("another key") + "\r\n\r\n";
       }},
      {"status 200",
       [](const std::string& request) {
         std::string good = GoodResponse(request);
         // Replaces the first 12 characters, "HTTP/1.1 101", so only the status code differs from
         // a good answer.
         return good.replace(0, 12, "HTTP/1.1 200");
       }},
      {"header line above 1 MiB",
       [](const std::string&) {
         // A single header line of 1 MiB plus one byte, 1048577 characters of 'a'.
         return "HTTP/1.1 101 x\r\nX-Long: " + std::string(1048577, 'a') + "\r\n\r\n";
       }},
      {"a good answer padded to 101 header lines",
       [](const std::string& request) {
         std::string good = GoodResponse(request);
         std::string padding;
         for (int i = 0; i < 98; ++i) padding += "X-Pad: " + std::to_string(i) + "\r\n";
         // Inserting at size() - 2 puts the padding before the CRLF of the closing empty line, so
         // the answer stays valid apart from its size.
         return good.insert(good.size() - 2, padding);
       }},
      {"a good answer padded beyond 16 KiB",
       [](const std::string& request) {
         std::string good = GoodResponse(request);
         return good.insert(good.size() - 2, "X-Pad: " + std::string(16384, 'a') + "\r\n");
       }},
      {"endless header lines",
       [](const std::string&) {
         std::string head = "HTTP/1.1 101 x\r\n";
         // No empty line ever ends these lines. The client has to stop on its own limit instead of
         // waiting for the end of the head.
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
    std::string request = client.peer->ReadHead().value_or("");
    client.peer->Send(c.answer(request));
    // Only the write side is shut, so WaitEof can still see whether the client closes its side.
    if (c.close_after) client.peer->ShutdownWrite();
    EXPECT_TRUE(client.peer->WaitEof()) << c.what << ": sent something or stayed open";
    EXPECT_TRUE(client.handle.WaitEnded(5s)) << c.what;
    std::lock_guard lock(client.recorder.mutex);
    EXPECT_EQ(client.recorder.opens, 0) << c.what;
    EXPECT_TRUE(client.recorder.closes.empty()) << c.what;
  }
}

TEST_F(ClientTest, VersionBelowEightNeverConnects) {
  // With version 7 the connection ends without connecting, so the server has nothing to accept.
  auto c = transport::TWebSocketClientConnection::Create(loop_.loop(), "127.0.0.1", server_.Port(),
                                                         "/", "-", "-", "-", "-", 7);
  transport::ConnectionHandle handle(c);
  c->Start();
  // Dropping the creator's pointer after Start does not end the connection. The handle watches it
  // until its thread ends.
  c.reset();
  EXPECT_TRUE(handle.WaitEnded(5s));
  EXPECT_FALSE(server_.Accept(100ms)) << "connected with version 7";
}

TEST_F(ClientTest, ConnectFailureEndsWithoutEvents) {
  std::string closed_port;
  {
    // The server is destroyed at the end of this scope, so nothing listens on its port any more
    // and the connect fails.
    RawServer gone;
    closed_port = gone.Port();
  }
  Recorder recorder(loop_.loop());
  auto c = transport::TWebSocketClientConnection::Create(loop_.loop(), "127.0.0.1", closed_port,
                                                         "/", "-", "-", "-", "-", 13);
  recorder.Attach(*c);
  transport::ConnectionHandle handle(c);
  c->Start();
  c.reset();
  EXPECT_TRUE(handle.WaitEnded(5s));
  EXPECT_FALSE(handle.Alive());
  EXPECT_EQ(recorder.opens, 0);
  EXPECT_TRUE(recorder.closes.empty());
  // After the end, SendText and Close through the handle must return without effect.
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
  // Each Create takes the next index, whether or not the connection is ever started.
  EXPECT_EQ(second->Index(), first->Index() + 1);

  Recorder recorder(loop_.loop());
  recorder.Attach(*first);
  // Close and SendText before Start raise no event. As the WaitOpen below checks, they also leave
  // the connection able to open normally.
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
  peer->Send(GoodResponse(request));
  EXPECT_TRUE(recorder.WaitOpen()) << "the early Close must not have spoiled the connection";
  peer->Close();
  EXPECT_TRUE(handle.WaitEnded(5s));
}

// The peer's write shutdown ends the connection. With no call from the owner, the object must free
// itself and close its socket.
TEST_F(ClientTest, ObjectFreesItselfWhenTheThreadEnds) {
  ClientUnderTest client(loop_, server_);
  ASSERT_TRUE(client.CompleteHandshake());
  EXPECT_TRUE(client.handle.Alive());
  client.peer->ShutdownWrite();
  EXPECT_TRUE(client.handle.WaitEnded(5s));
  EXPECT_FALSE(client.handle.Alive()) << "the owner did nothing, the object must be gone";
  EXPECT_TRUE(client.peer->WaitEof()) << "the socket must be closed with the object";
}

// ---------------------------------------------------------------------------
// Sending

TEST_F(ClientTest, TextFramesAreMaskedWithAFreshKeyEach) {
  ClientUnderTest client(loop_, server_);
  // Before the handshake nothing is sent.
  client.handle.SendText("too early");
  // An early frame would show up as a wrong start in the first 25 bytes read below.
  ASSERT_TRUE(client.CompleteHandshake());

  const std::string getdb = "{\"command\":\"getdb\"}";
  loop_.Run([&] {
    client.handle.SendText(getdb);
    client.handle.SendText(getdb);
    client.handle.SendText("Привет");  // goes out as Windows-1251
  });
  // 2 header bytes + 4 key bytes + 19 payload bytes = 25. The 0x93 byte is the mask bit plus 19.
  auto raw = client.peer->Read(25);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->substr(0, 2), "\x81\x93");
  transport::MaskingKey key;
  // Copies the key from bytes 2 to 5 and unmasks by hand, checking the masking independently of
  // ReadFrame.
  for (int i = 0; i < 4; ++i) key[i] = static_cast<uint8_t>((*raw)[2 + i]);
  std::string payload = raw->substr(6);
  transport::ApplyMask(payload, key);
  EXPECT_EQ(payload, getdb);

  auto second = client.peer->ReadFrame();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, getdb);
  EXPECT_NE(second->key, key) << "the masking key must be new for every frame";

  auto cyrillic = client.peer->ReadFrame();
  ASSERT_TRUE(cyrillic);
  // The six Cyrillic letters arrive as six single bytes.
  EXPECT_EQ(cyrillic->payload, "\xCF\xF0\xE8\xE2\xE5\xF2");
}

TEST_F(ClientTest, SentLengthsUseTheShortestForm) {
  ClientUnderTest client(loop_, server_);
  ASSERT_TRUE(client.CompleteHandshake());
  // With the mask bit set: 125 is 0xFD alone. 126 and 65535 use 0xFE plus two length bytes. 65536
  // needs 0xFF plus eight length bytes.
  struct Case {
    size_t size;
    std::string length_bytes;  // the second header byte and the extended length
  } cases[] = {
      {125, Bytes({0xFD})},
      {126, Bytes({0xFE, 0x00, 0x7E})},
      {65535, Bytes({0xFE, 0xFF, 0xFF})},
      {65536, Bytes({0xFF, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  for (const Case& c : cases) {
    std::string payload(c.size, 'z');
    // The larger payloads may not fit the socket buffers, so the send runs on its own thread while
    // this thread reads.
    std::thread sender([&] { loop_.Run([&] { client.handle.Get()->SendBinary(payload); }); });
    auto frame = client.peer->ReadFrame();
    sender.join();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->header.substr(0, 1), "\x82");
    // Drops byte 0 and the trailing 4-byte key from the header, leaving only the length bytes.
    EXPECT_EQ(frame->header.substr(1, frame->header.size() - 5), c.length_bytes);
    EXPECT_EQ(frame->payload, payload);
  }
}

TEST_F(ClientTest, OwnersCloseSendsTheFrameAndReportsBeforeReturning) {
  // The second case shows the cut: 200 bytes of reason go out as 123, since 125 is the
  // control-frame limit and 2 go to the code.
  struct Case {
    std::string reason;
    std::string sent_reason;
  } cases[] = {
      {"bye", "bye"},
      {std::string(200, 'r'), std::string(123, 'r')},
  };
  for (const Case& c : cases) {
    ClientUnderTest client(loop_, server_);
    ASSERT_TRUE(client.CompleteHandshake());
    size_t closes_at_return = 0;
    loop_.Run([&] {
      client.handle.Close(1000, c.reason);
      // Taken inside the same Run, so it proves OnClose ran before Close returned.
      closes_at_return = client.recorder.closes.size();
      client.handle.Close(1001, "again");  // does nothing
      client.handle.SendText("after the close");
    });
    EXPECT_EQ(closes_at_return, 1u) << "OnClose must run inside Close";
    auto frame = client.peer->ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->byte0, 0x88);
    EXPECT_TRUE(frame->masked);
    // The payload starts with 0x03 0xE8, that is 1000, followed by the possibly cut reason.
    EXPECT_EQ(frame->payload, "\x03\xE8" + c.sent_reason);
    EXPECT_TRUE(client.peer->WaitEof()) << "nothing may follow the Close frame";
    std::lock_guard lock(client.recorder.mutex);
    ASSERT_EQ(client.recorder.closes.size(), 1u);
    EXPECT_EQ(client.recorder.closes[0].code, 1000);
    EXPECT_EQ(client.recorder.closes[0].reason, c.reason);
    EXPECT_FALSE(client.recorder.closes[0].by_peer);
  }
}

TEST_F(ClientTest, CloseEndsTheThreadAlsoInsideAStalledPayload) {
  ClientUnderTest client(loop_, server_);
  ASSERT_TRUE(client.CompleteHandshake());
  // Ten bytes are announced and only two follow, so the reading thread blocks mid-payload.
  client.peer->Send(
      "\x81\x0A"
      "ab");  // 10 bytes announced, 2 sent
  std::this_thread::sleep_for(100ms);
  loop_.Run([&] { client.handle.Close(1000, "bye"); });
  auto frame = client.peer->ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode(), transport::kOpClose);
  EXPECT_TRUE(client.peer->WaitEof(3s)) << "the thread still waits for the payload";
  EXPECT_TRUE(client.handle.WaitEnded(3s));
}

TEST_F(ClientTest, CloseDuringTheHandshakeGoesOutOnTheBareConnection) {
  ClientUnderTest client(loop_, server_);
  ASSERT_TRUE(client.peer);
  std::string request = client.peer->ReadHead().value_or("");
  ASSERT_FALSE(request.empty());
  // Sent after the request and before any answer. The Close frame still goes out, OnClose still
  // runs, and the good answer sent afterwards opens nothing.
  loop_.Run([&] { client.handle.Close(1000, "bye"); });
  auto frame = client.peer->ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload,
            "\x03\xE8"
            "bye");
  client.peer->Send(GoodResponse(request));
  EXPECT_TRUE(client.handle.WaitEnded(5s));
  std::lock_guard lock(client.recorder.mutex);
  EXPECT_EQ(client.recorder.opens, 0);
  ASSERT_EQ(client.recorder.closes.size(), 1u);
  EXPECT_EQ(client.recorder.closes[0].code, 1000);
}

TEST_F(ClientTest, PingDuringALongSendIsAnsweredAfterIt) {
  ClientUnderTest client(loop_, server_);
  ASSERT_TRUE(client.CompleteHandshake());
  const std::string big(8 << 20, 'b');
  std::thread sender([&] { loop_.Run([&] { client.handle.Get()->SendBinary(big); }); });
  std::this_thread::sleep_for(300ms);  // the big frame now fills the socket buffers
  client.peer->Send(ServerFrame(0x89, "p"));
  // The pong follows the whole 8 MiB frame rather than being spliced into it.
  auto first = client.peer->ReadFrame();
  auto second = client.peer->ReadFrame();
  sender.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->opcode(), transport::kOpBinary);
  EXPECT_EQ(first->payload, big);
  EXPECT_EQ(second->opcode(), transport::kOpPong);
  EXPECT_EQ(second->payload, "p");
}

TEST_F(ClientTest, SendThePeerDoesNotTakeEndsTheConnectionAfterItsBudget) {
  ClientUnderTest client(loop_, server_);
  ASSERT_TRUE(client.CompleteHandshake());
  // Far more than the socket buffers hold; the peer reads nothing.
  const std::string big(64 << 20, 'b');
  // With no reader, the client itself gives up after its send budget and reports 1006, not by the
  // peer.
  loop_.Run([&] { client.handle.Get()->SendBinary(big); });
  ASSERT_TRUE(client.recorder.WaitClose());
  {
    std::lock_guard lock(client.recorder.mutex);
    ASSERT_EQ(client.recorder.closes.size(), 1u);
    EXPECT_EQ(client.recorder.closes[0].code, 1006);
    EXPECT_FALSE(client.recorder.closes[0].by_peer);
  }
  EXPECT_TRUE(client.handle.WaitEnded(5s)) << "the dropped connection's thread did not end";
}

// Abandoning gives a connection up in whatever state it is, without a single
// event: the owner has already moved on to a new one.
TEST_F(ClientTest, AbandonEndsTheConnectionWithoutEvents) {
  struct Case {
    const char* name;
    bool open;  // handshake completed first
  } cases[] = {{"in the handshake", false}, {"open", true}};
  for (const Case& c : cases) {
    ClientUnderTest client(loop_, server_);
    ASSERT_TRUE(client.peer) << c.name;
    if (c.open) {
      ASSERT_TRUE(client.CompleteHandshake()) << c.name;
    } else {
      ASSERT_TRUE(client.peer->ReadHead()) << c.name;
    }
    loop_.Run([&] { client.handle.Abandon(); });
    if (c.open) {
      // Abandoning an open connection still sends a Close frame with 1000 and "bye", but reports
      // no event.
      auto frame = client.peer->ReadFrame();
      ASSERT_TRUE(frame) << c.name;
      EXPECT_EQ(frame->opcode(), transport::kOpClose) << c.name;
      EXPECT_EQ(frame->payload,
                "\x03\xE8"
                "bye")
          << c.name;
    }
    EXPECT_TRUE(client.peer->WaitEof(1s)) << c.name << ": the socket stays open";
    EXPECT_TRUE(client.handle.WaitEnded(5s)) << c.name;
    std::lock_guard lock(client.recorder.mutex);
    EXPECT_EQ(client.recorder.opens, c.open ? 1 : 0) << c.name;
    // No OnClose in either state, and OnOpen only for the case that opened.
    EXPECT_TRUE(client.recorder.closes.empty()) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Receiving

TEST_F(ClientTest, ReceivedMessagesAreReportedOneEach) {
  // All cases share one connection and are sent in order. The "pong between fragments" case leaves
  // "a" and "b" pending, and the next case's final 0x80 "c" completes "abc". The pong that arrived
  // mid-message is reported on its own with code 10, and a 0 in a field means the same as false.
  const transport::MaskingKey key{0x11, 0x22, 0x33, 0x44};
  struct Case {
    const char* what;
    std::string wire;
    ReadEvent expected;
  } cases[] = {
      {"text of three bytes", ServerFrame(0x81, "abc"), {true, false, false, false, 1, "abc"}},
      {"small length in the 2-byte form", ServerFrame(0x82, "xy", 2), {true, 0, 0, 0, 2, "xy"}},
      {"small length in the 8-byte form", ServerFrame(0x82, "xyz", 8), {true, 0, 0, 0, 2, "xyz"}},
      {"masked by the server", ServerFrame(0x81, "hidden", 0, &key), {true, 0, 0, 0, 1, "hidden"}},
      {"rsv bits passed on", ServerFrame(0xF1, "r"), {true, true, true, true, 1, "r"}},
      {"pong between fragments",
       ServerFrame(0x01, "a") + ServerFrame(0x00, "b") + ServerFrame(0x8A, "pg"),
       {true, 0, 0, 0, 10, "pg"}},
      {"the fragments' message", ServerFrame(0x80, "c"), {true, 0, 0, 0, 1, "abc"}},
      {"empty binary", ServerFrame(0x82, ""), {true, 0, 0, 0, 2, ""}},
      {"Windows-1251 bytes as they came",
       ServerFrame(0x81, "\xCF\xF0"),
       {true, 0, 0, 0, 1, "\xCF\xF0"}},
      {"length 126",
       ServerFrame(0x82, std::string(126, 'l')),
       {true, 0, 0, 0, 2, std::string(126, 'l')}},
      {"length 65536",
       ServerFrame(0x82, std::string(65536, 'm')),
       {true, 0, 0, 0, 2, std::string(65536, 'm')}},
  };
  ClientUnderTest client(loop_, server_);
  ASSERT_TRUE(client.CompleteHandshake());
  for (const Case& c : cases) client.peer->Send(c.wire);
  // Each case yields exactly one OnRead, so std::size(cases) is the count to wait for. The two
  // leading fragments give none, and their pong gives one.
  ASSERT_TRUE(client.recorder.WaitReads(std::size(cases)));
  std::lock_guard lock(client.recorder.mutex);
  EXPECT_TRUE(client.recorder.all_on_main_thread);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const ReadEvent& got = client.recorder.reads[i];
    const ReadEvent& want = cases[i].expected;
    EXPECT_EQ(got.final, want.final) << cases[i].what;
    // 0xF1 is FIN with all three RSV bits on a text frame. The client passes those bits to OnRead
    // rather than rejecting the frame.
    EXPECT_EQ(std::tie(got.res1, got.res2, got.res3), std::tie(want.res1, want.res2, want.res3))
        << cases[i].what;
    EXPECT_EQ(got.code, want.code) << cases[i].what;
    EXPECT_EQ(got.data, want.data) << cases[i].what;
  }
  EXPECT_TRUE(client.recorder.closes.empty());
}

TEST_F(ClientTest, PingIsAnsweredBeforeOnReadAndTheLoopWaitsForTheMainThread) {
  ClientUnderTest client(loop_, server_);
  ASSERT_TRUE(client.CompleteHandshake());

  // Keep the main thread busy, as a long Watchdog tick would.
  std::promise<void> release;
  // The posted wait keeps the main thread busy until release, so no handler can run meanwhile.
  std::shared_future<void> released = release.get_future().share();
  loop_.loop().Post([released] { released.wait(); });

  client.peer->Send(ServerFrame(0x89, "\x98"));  // a byte Windows-1251 has no letter for
  client.peer->Send(ServerFrame(0x89, "second"));
  // The pong comes back while the main thread is still blocked, so answering a ping does not wait
  // for the hand-off. The payload byte returns unchanged.
  auto pong = client.peer->ReadFrame();
  ASSERT_TRUE(pong) << "the ping must be answered on the connection thread";
  EXPECT_EQ(pong->byte0, 0x8A);
  EXPECT_TRUE(pong->masked);
  EXPECT_EQ(pong->payload, "\x98");
  // The second ping stays unanswered: the connection thread waits until the first ping's OnRead
  // has run before it reads further.
  EXPECT_TRUE(client.peer->Silent(300ms)) << "the next frame must wait for the first OnRead";
  {
    std::lock_guard lock(client.recorder.mutex);
    EXPECT_TRUE(client.recorder.reads.empty());
  }

  release.set_value();
  auto second = client.peer->ReadFrame();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, "second");
  ASSERT_TRUE(client.recorder.WaitReads(2));
  std::lock_guard lock(client.recorder.mutex);
  // A ping is also reported to OnRead, with opcode 9 and its payload.
  EXPECT_EQ(client.recorder.reads[0].code, transport::kOpPing);
  EXPECT_EQ(client.recorder.reads[0].data, "\x98");
}

// Events that arrive together, as at a shift change, go to the main thread in
// one visit: a call the first handler posts runs only after the last of them.
// Each still has its own OnRead, in order; a ping behind them is answered.
TEST_F(ClientTest, WholeMessagesThatArriveTogetherShareOneHandOff) {
  ClientUnderTest client(loop_, server_);
  ASSERT_TRUE(client.CompleteHandshake());
  std::vector<std::string> order;  // main thread only
  // Runs on the main thread for each recorded read. The first message's handler posts a call,
  // whose place in order shows where the hand-off ended.
  client.recorder.on_read = [&] {
    std::lock_guard lock(client.recorder.mutex);
    order.push_back(client.recorder.reads.back().data);
    if (order.size() == 1) loop_.loop().Post([&] { order.push_back("posted"); });
  };

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  loop_.loop().Post([released] { released.wait(); });
  std::string burst;
  for (int i = 0; i < 10; ++i) burst += ServerFrame(0x81, "e" + std::to_string(i));
  burst += ServerFrame(0x89, "p");
  burst += ServerFrame(0x81, "after");
  client.peer->Send(burst);
  std::this_thread::sleep_for(100ms);  // all of it in the read-ahead
  release.set_value();

  auto pong = client.peer->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "p");
  ASSERT_TRUE(client.recorder.WaitReads(12));
  loop_.Run([] {});  // the posted call has run
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back("e" + std::to_string(i));
  // Ten texts share one hand-off, so the posted call lands after e9. The ping's OnRead and the
  // last text come in a later visit, after the posted call.
  expected.insert(expected.end(), {"posted", "p", "after"});
  EXPECT_EQ(order, expected);
}

TEST_F(ClientTest, HandlerThatClosesInsideAHandOffDropsTheMessagesBehindIt) {
  ClientUnderTest client(loop_, server_);
  // Handlers are set before the handshake completes. The local pointer is then dropped, so only
  // the handle keeps track.
  auto connection = client.handle.Get();
  ASSERT_NE(connection, nullptr);
  std::vector<std::string> seen;  // main thread only
  connection->SetOnRead([&](transport::TWebSocketCustomConnection& sender, bool, bool, bool, bool,
                            int32_t, const std::string& data) {
    seen.push_back(data);
    // Closing from OnRead stops delivery: the two messages behind "close" in the same hand-off are
    // never passed on.
    if (data == "close") sender.Close(1000, "done");
  });
  connection.reset();
  ASSERT_TRUE(client.CompleteHandshake());

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  loop_.loop().Post([released] { released.wait(); });
  client.peer->Send(ServerFrame(0x81, "one") + ServerFrame(0x81, "close") +
                    ServerFrame(0x81, "dropped") + ServerFrame(0x81, "dropped too"));
  std::this_thread::sleep_for(100ms);
  release.set_value();

  auto close = client.peer->ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode(), transport::kOpClose);
  EXPECT_TRUE(client.handle.WaitEnded(5s));
  loop_.Run([] {});
  // "dropped" and "dropped too" reached the client in the same burst but were never delivered.
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "close"}));
}

TEST_F(ClientTest, UnassignedEventsCostNoHandOff) {
  // No recorder is attached, so the connection has no handler for any event.
  auto c = transport::TWebSocketClientConnection::Create(loop_.loop(), "127.0.0.1", server_.Port(),
                                                         "/", "-", "-", "-", "-", 13);
  transport::ConnectionHandle handle(c);
  c->Start();
  c.reset();
  auto peer = server_.Accept();
  ASSERT_TRUE(peer);
  peer->Send(GoodResponse(peer->ReadHead().value_or("")));

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  loop_.loop().Post([released] { released.wait(); });
  for (int i = 0; i < 3; ++i) {
    peer->Send(ServerFrame(0x89, std::to_string(i)));
    // Each pong must come within 2 s while the main thread is blocked. Events with no handler
    // therefore skip the hand-off that holds back the second ping in PingIsAnsweredBeforeOnRead.
    auto pong = peer->ReadFrame(2s);
    ASSERT_TRUE(pong) << "blocked on the busy main thread at ping " << i;
    EXPECT_EQ(pong->payload, std::to_string(i));
  }
  release.set_value();
  peer->Close();
  EXPECT_TRUE(handle.WaitEnded(5s));
}

// Every end of an open connection caused by the peer: what the client sends
// back and what OnClose reports.
TEST_F(ClientTest, EndsOfAnOpenConnection) {
  struct Case {
    const char* what;
    std::string wire;
    bool shutdown_after;
    CloseEvent expected;
    // Close codes go out big-endian: 0x03EA is 1002, 0x03EB is 1003, 0x03F1 is 1009, and 0x0FA1 is
    // the 4001 of the peer's frame. A Close with no payload or a single byte reports 1005 with an
    // empty reason. Opcodes 3 and 11 are not defined, so they give 1003. 0x7F announces an 8-byte
    // length: 0x0000000001000001 is 16 MiB + 1, and 0x80 in the top byte sets bit 63, both giving
    // 1009.
    std::optional<std::string> close_payload_sent;  // the client's Close frame, if any
  } cases[] = {
      {"Close 1000 bye",
       ServerFrame(0x88,
                   "\x03\xE8"
                   "bye"),
       false,
       {1000, "bye", true},
       std::nullopt},
      {"Close without payload", ServerFrame(0x88, ""), false, {1005, "", true}, std::nullopt},
      {"Close with one byte", ServerFrame(0x88, "\x03"), false, {1005, "", true}, std::nullopt},
      {"Close with a Windows-1251 reason",
       ServerFrame(0x88, "\x0F\xA1\xCF\xF0\xE8"),
       false,
       {4001, "При", true},
       std::nullopt},
      {"TCP closed between frames", "", true, {1006, "", true}, std::nullopt},
      {"TCP closed inside a header", "\x81", true, {1006, "", true}, std::nullopt},
      {"TCP closed inside a payload",
       "\x81\x05"
       "ab",
       true,
       {0, "", false},
       std::nullopt},
      {"continuation first",
       ServerFrame(0x80, "x"),
       false,
       {1002, "Unknown continuaton", false},
       "\x03\xEA"
       "Unknown continuaton"},
      {"opcode 3",
       ServerFrame(0x83, "x"),
       false,
       {1003, "Unknown data type: 3", false},
       "\x03\xEB"
       "Unknown data type: 3"},
      {"opcode 11",
       ServerFrame(0x8B, ""),
       false,
       {1003, "Unknown data type: 11", false},
       "\x03\xEB"
       "Unknown data type: 11"},
      {"payload of 16 MiB + 1 announced",
       Bytes({0x82, 0x7F, 0, 0, 0, 0, 1, 0, 0, 1}),
       false,
       {1009, "", false},
       "\x03\xF1"},
      {"payload of 2^63 announced",
       Bytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}),
       false,
       {1009, "", false},
       "\x03\xF1"},
  };
  for (const Case& c : cases) {
    // Every case gets a fresh connection, so one ending cannot affect the next.
    ClientUnderTest client(loop_, server_);
    ASSERT_TRUE(client.CompleteHandshake()) << c.what;
    client.peer->Send(c.wire);
    if (c.shutdown_after) client.peer->ShutdownWrite();
    ASSERT_TRUE(client.recorder.WaitClose()) << c.what;
    // Closing after the end sends nothing and reports nothing.
    loop_.Run([&] { client.handle.Close(1000, "late"); });
    if (c.close_payload_sent) {
      auto frame = client.peer->ReadFrame();
      ASSERT_TRUE(frame) << c.what;
      EXPECT_EQ(frame->byte0, 0x88) << c.what;
      EXPECT_EQ(frame->payload, *c.close_payload_sent) << c.what;
    }
    // WaitEof fails if any byte past the expected frame arrives, such as a second Close for the
    // late call.
    EXPECT_TRUE(client.peer->WaitEof()) << c.what << ": sent more than expected";
    EXPECT_TRUE(client.handle.WaitEnded(5s)) << c.what;
    std::lock_guard lock(client.recorder.mutex);
    ASSERT_EQ(client.recorder.closes.size(), 1u) << c.what;
    EXPECT_EQ(client.recorder.closes[0].code, c.expected.code) << c.what;
    EXPECT_EQ(client.recorder.closes[0].reason, c.expected.reason) << c.what;
    EXPECT_EQ(client.recorder.closes[0].by_peer, c.expected.by_peer) << c.what;
    // OnClose, like OnRead, must run on the main thread, whether the peer or the client ended the
    // connection.
    EXPECT_TRUE(client.recorder.all_on_main_thread) << c.what;
  }
}

// Fragmented messages: what the owner gets, and how the client ends a
// connection whose fragments break the rules. Every case ends with a message
// of its own, so that a read too many would show.
TEST_F(ClientTest, FragmentsAreJoinedIntoOneMessage) {
  // Each half is 8 MiB, so the two fragments join to exactly the 16 MiB the client still accepts.
  const std::string half(8 << 20, 'h');
  const transport::MaskingKey key{0x11, 0x22, 0x33, 0x44};
  // The first frame's flags and opcode describe the whole message. 0x41 is RSV1 on non-final text,
  // while the RSV2 of 0x20 and the RSV3 of 0x90 are not reported. Those fragments are sent in the
  // 8-byte length form and masked, and still join. In the last case, one byte held plus 16 MiB
  // announced (0x7F, then 2^24) exceeds the limit by one. The 1009 goes out before any of that
  // payload is sent.
  struct Case {
    const char* what;
    std::string wire;
    std::vector<ReadEvent> reads;              // before the end marker or the close
    std::optional<std::string> pong;           // the client's answer to a ping
    std::optional<std::string> close_payload;  // the client's Close frame
  } cases[] = {
      {"two fragments",
       ServerFrame(0x01, R"({"type":)") + ServerFrame(0x80, R"("event"})"),
       {{true, 0, 0, 0, 1, R"({"type":"event"})"}},
       std::nullopt,
       std::nullopt},
      {"a ping and a pong between fragments come first",
       ServerFrame(0x02, "ab") + ServerFrame(0x89, "p") + ServerFrame(0x00, "cd") +
           ServerFrame(0x8A, "q") + ServerFrame(0x80, "ef"),
       {{true, 0, 0, 0, 9, "p"}, {true, 0, 0, 0, 10, "q"}, {true, 0, 0, 0, 2, "abcdef"}},
       "p",
       std::nullopt},
      {"flags and opcode of the first frame",
       ServerFrame(0x41, "a") + ServerFrame(0x20, "b", 8) + ServerFrame(0x90, "c", 0, &key),
       {{true, true, false, false, 1, "abc"}},
       std::nullopt,
       std::nullopt},
      {"empty fragments",
       ServerFrame(0x01, "") + ServerFrame(0x00, "") + ServerFrame(0x80, ""),
       {{true, 0, 0, 0, 1, ""}},
       std::nullopt,
       std::nullopt},
      {"between single-frame messages",
       ServerFrame(0x81, "one") + ServerFrame(0x01, "tw") + ServerFrame(0x80, "o") +
           ServerFrame(0x81, "three"),
       {{true, 0, 0, 0, 1, "one"}, {true, 0, 0, 0, 1, "two"}, {true, 0, 0, 0, 1, "three"}},
       std::nullopt,
       std::nullopt},
      {"16 MiB in two fragments",
       ServerFrame(0x02, half) + ServerFrame(0x80, half),
       {{true, 0, 0, 0, 2, half + half}},
       std::nullopt,
       std::nullopt},
      {"a continuation after a whole message",
       ServerFrame(0x81, "x") + ServerFrame(0x80, "y"),
       {{true, 0, 0, 0, 1, "x"}},
       std::nullopt,
       "\x03\xEA"
       "Unknown continuaton"},
      {"a text frame inside a fragmented message",
       ServerFrame(0x01, "a") + ServerFrame(0x81, "b"),
       {},
       std::nullopt,
       "\x03\xEA"
       "Unfinished message"},
      {"a binary frame inside a fragmented message",
       ServerFrame(0x01, "a") + ServerFrame(0x00, "b") + ServerFrame(0x02, "c"),
       {},
       std::nullopt,
       "\x03\xEA"
       "Unfinished message"},
      {"a fragment announced beyond 16 MiB in all, before its payload",
       ServerFrame(0x02, "a") + Bytes({0x80, 0x7F, 0, 0, 0, 0, 1, 0, 0, 0}),
       {},
       std::nullopt,
       "\x03\xF1"},
  };
  // A ping or pong between fragments is reported before the message it interrupts, and the ping is
  // answered. A new text or binary frame inside an unfinished message ends the connection with
  // 1002 "Unfinished message".
  for (const Case& c : cases) {
    ClientUnderTest client(loop_, server_);
    ASSERT_TRUE(client.CompleteHandshake()) << c.what;
    client.peer->Send(c.wire);
    if (c.pong) {
      auto pong = client.peer->ReadFrame();
      ASSERT_TRUE(pong) << c.what;
      EXPECT_EQ(pong->opcode(), transport::kOpPong) << c.what;
      EXPECT_EQ(pong->payload, *c.pong) << c.what;
    }
    if (c.close_payload) {
      ASSERT_TRUE(client.recorder.WaitClose()) << c.what;
      auto frame = client.peer->ReadFrame();
      ASSERT_TRUE(frame) << c.what;
      EXPECT_EQ(frame->byte0, 0x88) << c.what;
      EXPECT_EQ(frame->payload, *c.close_payload) << c.what;
    } else {
      // The trailing "end" message must be read exactly c.reads.size() + 1 times in all, so an
      // extra OnRead from the case's frames would show.
      client.peer->Send(ServerFrame(0x81, "end"));
      ASSERT_TRUE(client.recorder.WaitReads(c.reads.size() + 1)) << c.what;
    }
    std::lock_guard lock(client.recorder.mutex);
    std::vector<ReadEvent> reads = client.recorder.reads;
    if (!c.close_payload) {
      EXPECT_EQ(reads.back().data, "end") << c.what;
      reads.pop_back();
      EXPECT_TRUE(client.recorder.closes.empty()) << c.what;
    }
    ASSERT_EQ(reads.size(), c.reads.size()) << c.what;
    for (size_t i = 0; i < reads.size(); ++i) {
      const ReadEvent& got = reads[i];
      const ReadEvent& want = c.reads[i];
      EXPECT_EQ(std::tie(got.final, got.res1, got.res2, got.res3, got.code),
                std::tie(want.final, want.res1, want.res2, want.res3, want.code))
          << c.what << ", read " << i;
      // Compared with == rather than EXPECT_EQ, so a mismatch in the 16 MiB strings is not printed
      // in full.
      EXPECT_TRUE(got.data == want.data) << c.what << ", read " << i;
    }
  }
}

TEST_F(ClientTest, PayloadOfExactlySixteenMiBIsAccepted) {
  ClientUnderTest client(loop_, server_);
  ASSERT_TRUE(client.CompleteHandshake());
  // 16 << 20 is 16777216 bytes, exactly the limit. One byte more gives 1009 in
  // EndsOfAnOpenConnection.
  client.peer->Send(ServerFrame(0x82, std::string(16 << 20, 'q')));
  ASSERT_TRUE(client.recorder.WaitReads(1));
  std::lock_guard lock(client.recorder.mutex);
  EXPECT_EQ(client.recorder.reads[0].data.size(), 16u << 20);
  EXPECT_TRUE(client.recorder.closes.empty());
}

TEST_F(ClientTest, HeaderStalledForTenSecondsEndsWithClose1002) {
  ClientUnderTest client(loop_, server_);
  ASSERT_TRUE(client.CompleteHandshake());
  // Only the first header byte arrives. The client waits about ten seconds for the rest, then
  // sends a Close that carries 1002 and no reason.
  client.peer->Send("\x81");
  auto started = std::chrono::steady_clock::now();
  auto frame = client.peer->ReadFrame(15s);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->byte0, 0x88);
  EXPECT_EQ(frame->payload, "\x03\xEA");
  // 9 s leaves slack below the ten-second wait, so timer jitter does not fail the test.
  EXPECT_GE(waited, 9s);
  ASSERT_TRUE(client.recorder.WaitClose());
  std::lock_guard lock(client.recorder.mutex);
  EXPECT_EQ(client.recorder.closes[0].code, 1002);
  EXPECT_EQ(client.recorder.closes[0].reason, "");
  EXPECT_FALSE(client.recorder.closes[0].by_peer);
}

TEST_F(ClientTest, SilenceBetweenFramesKeepsTheConnection) {
  ClientUnderTest client(loop_, server_);
  ASSERT_TRUE(client.CompleteHandshake());
  // 2.5 s with no frame at all neither closes the connection nor makes the client send anything,
  // and the next message is still delivered.
  EXPECT_TRUE(client.peer->Silent(2500ms));
  client.peer->Send(ServerFrame(0x81, "still here"));
  ASSERT_TRUE(client.recorder.WaitReads(1));
  std::lock_guard lock(client.recorder.mutex);
  EXPECT_TRUE(client.recorder.closes.empty());
}

// ---------------------------------------------------------------------------
// Handlers that call back, and handlers that throw

TEST_F(ClientTest, HandlersMaySendAndCloseOnTheirOwnConnection) {
  ClientUnderTest client(loop_, server_);
  auto connection = client.handle.Get();
  ASSERT_NE(connection, nullptr);
  connection->SetOnOpen(
      [&](transport::TWebSocketCustomConnection& sender) { sender.SendText("login"); });
  connection->SetOnRead([&](transport::TWebSocketCustomConnection& sender, bool, bool, bool, bool,
                            int32_t, const std::string& data) {
    // Close from inside OnRead sends 1000 with "done", and the recorder's OnClose still runs.
    if (data == "welcome") sender.Close(1000, "done");
  });
  connection.reset();
  ASSERT_TRUE(client.peer);
  client.peer->Send(GoodResponse(client.peer->ReadHead().value_or("")));
  auto login = client.peer->ReadFrame();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->payload, "login");
  client.peer->Send(ServerFrame(0x81, "welcome"));
  auto close = client.peer->ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->payload,
            "\x03\xE8"
            "done");
  ASSERT_TRUE(client.recorder.WaitClose());
}

TEST_F(ClientTest, HandlerExceptionEndsTheThreadWithoutOnClose) {
  ClientUnderTest client(loop_, server_);
  // The recorder's OnRead calls on_read after recording the message, so the throw happens on the
  // main thread during the hand-off.
  client.recorder.on_read = [] { throw std::runtime_error("settings not writable"); };
  ASSERT_TRUE(client.CompleteHandshake());
  client.peer->Send(ServerFrame(0x81, "welcome"));
  EXPECT_TRUE(client.peer->WaitEof()) << "no Close frame, just the end of the connection";
  EXPECT_TRUE(client.handle.WaitEnded(5s));
  EXPECT_FALSE(client.handle.Alive());
  std::lock_guard lock(client.recorder.mutex);
  // The one message is recorded before the throw, and no OnClose follows, though the connection
  // ends.
  EXPECT_EQ(client.recorder.reads.size(), 1u);
  EXPECT_TRUE(client.recorder.closes.empty());
}

}  // namespace
}  // namespace kestrin::test_support
