// What the client sends, how the owner closes or abandons a connection, and
// a peer that does not take what is sent.

#include <gtest/gtest.h>

#include <thread>

#include "transport/websocket_client_test.h"

namespace kestrin::test_support {
namespace {

// ---------------------------------------------------------------------------
// Sending

TEST_F(ClientTest, TextFramesAreMaskedWithAFreshKeyEach) {
  ClientUnderTest client(loop_, server_);
  // Before the handshake nothing is sent.
  client.handle.SendText("too early");
  // Had the early SendText gone out, the first 25 bytes read below would not start with the getdb
  // frame.
  ASSERT_TRUE(client.CompleteHandshake());

  const std::string getdb = "{\"command\":\"getdb\"}";
  loop_.Run([&] {
    client.handle.SendText(getdb);
    client.handle.SendText(getdb);
    client.handle.SendText("Привет");  // goes out as Windows-1251
  });
  // The 25 bytes are exactly the first frame: 2 header bytes, a 4-byte masking key and 19 payload
  // bytes. The second header byte 0x93 is the mask bit 0x80 plus the length 19 of the getdb
  // string.
  auto raw = client.peer->Read(25);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->substr(0, 2), "\x81\x93");
  transport::MaskingKey key;
  // The key sits right after the two header bytes. Unmasking by hand checks the masking without
  // relying on ReadFrame.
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
  // Six letters give six bytes, one per letter, where UTF-8 would give twelve.
  EXPECT_EQ(cyrillic->payload, "\xCF\xF0\xE8\xE2\xE5\xF2");
}

TEST_F(ClientTest, SentLengthsUseTheShortestForm) {
  ClientUnderTest client(loop_, server_);
  ASSERT_TRUE(client.CompleteHandshake());
  // Every length byte carries the mask bit 0x80. 125 fits the 7 bits (0xFD). 126 and 65535 take
  // marker 126 (0xFE) plus a 16-bit big-endian length. 65536 is one too many for 16 bits, so it
  // takes marker 127 (0xFF) plus a 64-bit length.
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
    // A large payload can keep SendBinary writing until the peer reads, so the send runs on its
    // own thread while this thread reads the frame.
    std::thread sender([&] { loop_.Run([&] { client.handle.Get()->SendBinary(payload); }); });
    auto frame = client.peer->ReadFrame();
    sender.join();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->header.substr(0, 1), "\x82");
    // The header holds byte 0, the length bytes and the 4-byte key, so starting at 1 and taking
    // size minus 5 leaves only the length bytes.
    EXPECT_EQ(frame->header.substr(1, frame->header.size() - 5), c.length_bytes);
    EXPECT_EQ(frame->payload, payload);
  }
}

TEST_F(ClientTest, OwnersCloseSendsTheFrameAndReportsBeforeReturning) {
  // A 200-byte reason goes out cut to 123 bytes: a control frame carries at most 125 payload
  // bytes, and the status code takes 2. OnClose still gets the full reason.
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
      // Read inside the same Run, so it counts only the events delivered by Close itself before it
      // returned.
      closes_at_return = client.recorder.closes.size();
      client.handle.Close(1001, "again");  // does nothing
      client.handle.SendText("after the close");
    });
    EXPECT_EQ(closes_at_return, 1u) << "OnClose must run inside Close";
    auto frame = client.peer->ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->byte0, 0x88);
    EXPECT_TRUE(frame->masked);
    // 0x03 0xE8 is 1000 in big-endian order, the status code ahead of the reason.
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
  // The header announces a 10-byte text payload but only 2 bytes follow. The client thread is left
  // blocked in the payload read when Close comes.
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
  // The request has been read but not answered, so the connection is still in its handshake. The
  // Close frame goes out anyway, and OnClose runs, while OnOpen never does, even after the good
  // answer below.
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
  // The pong comes only after the whole binary frame, never spliced into it.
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
  // The peer never reads. The client gives up on the write itself and reports 1006, not by the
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
      // Only an open connection sends a Close frame, with 1000 and "bye". In the handshake the
      // socket is just closed.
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
    // Unlike Close, Abandon reports no OnClose in either state.
    EXPECT_TRUE(client.recorder.closes.empty()) << c.name;
  }
}

}  // namespace
}  // namespace kestrin::test_support
