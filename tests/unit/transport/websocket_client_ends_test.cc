// Every end of an open connection caused by the peer, and the limits on
// what the peer sends: payload size, a stalled header, silence.

#include <gtest/gtest.h>

#include <thread>

#include "transport/websocket_client_test.h"

namespace kestrin::test_support {
namespace {

// Every end of an open connection caused by the peer: what the client sends
// back and what OnClose reports.
TEST_F(ClientTest, EndsOfAnOpenConnection) {
  struct Case {
    const char* what;
    std::string wire;
    bool shutdown_after;
    CloseEvent expected;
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
    // Each case gets a fresh client and peer, so one case's end cannot leak into the next.
    ClientUnderTest client(loop_, server_);
    ASSERT_TRUE(client.CompleteHandshake()) << c.what;
    client.peer->Send(c.wire);
    // ShutdownWrite ends the peer's side of TCP, which the three "TCP closed" cases need after
    // their empty or partial bytes.
    if (c.shutdown_after) client.peer->ShutdownWrite();
    ASSERT_TRUE(client.recorder.WaitClose()) << c.what;
    // Closing after the end sends nothing and reports nothing.
    loop_.Run([&] { client.handle.Close(1000, "late"); });
    if (c.close_payload_sent) {
      // byte0 0x88 is FIN plus the Close opcode. The payload starts with the two-byte big-endian
      // code: 0x03 0xEA is 1002, 0x03 0xEB is 1003 and 0x03 0xF1 is 1009, each matching the case's
      // expected code.
      auto frame = client.peer->ReadFrame();
      ASSERT_TRUE(frame) << c.what;
      EXPECT_EQ(frame->byte0, 0x88) << c.what;
      EXPECT_EQ(frame->payload, *c.close_payload_sent) << c.what;
    }
    // Reaching EOF right after the expected frame, or with no frame at all for the peer's own
    // Close cases, shows the client wrote nothing more.
    EXPECT_TRUE(client.peer->WaitEof()) << c.what << ": sent more than expected";
    EXPECT_TRUE(client.handle.WaitEnded(5s)) << c.what;
    std::lock_guard lock(client.recorder.mutex);
    // There is exactly one OnClose, even though Close was called again after the end. A stream cut
    // inside a payload reports code 0 and by_peer false, unlike a cut between frames or inside a
    // header, which report 1006.
    ASSERT_EQ(client.recorder.closes.size(), 1u) << c.what;
    EXPECT_EQ(client.recorder.closes[0].code, c.expected.code) << c.what;
    EXPECT_EQ(client.recorder.closes[0].reason, c.expected.reason) << c.what;
    EXPECT_EQ(client.recorder.closes[0].by_peer, c.expected.by_peer) << c.what;
    // Every event must have reached the owner through the main thread.
    EXPECT_TRUE(client.recorder.all_on_main_thread) << c.what;
  }
}

TEST_F(ClientTest, PayloadOfExactlySixteenMiBIsAccepted) {
  ClientUnderTest client(loop_, server_);
  ASSERT_TRUE(client.CompleteHandshake());
  // 16 << 20 is 16777216 bytes, exactly the limit; the announced 16 MiB + 1 case above ends with
  // 1009, so the two together pin the boundary.
  client.peer->Send(ServerFrame(0x82, std::string(16 << 20, 'q')));
  ASSERT_TRUE(client.recorder.WaitReads(1));
  std::lock_guard lock(client.recorder.mutex);
  // The whole payload arrives in one OnRead, and no close follows.
  EXPECT_EQ(client.recorder.reads[0].data.size(), 16u << 20);
  EXPECT_TRUE(client.recorder.closes.empty());
}

TEST_F(ClientTest, HeaderStalledForTenSecondsEndsWithClose1002) {
  ClientUnderTest client(loop_, server_);
  ASSERT_TRUE(client.CompleteHandshake());
  // 0x81 alone is the first header byte of a text frame, with no length byte after it.
  client.peer->Send("\x81");
  auto started = std::chrono::steady_clock::now();
  // The read waits up to 15 s, and the client must send its Close within that time. The 9 s floor
  // below shows it did not give up early on the stalled header.
  auto frame = client.peer->ReadFrame(15s);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->byte0, 0x88);
  // The payload is code 1002 with no reason text.
  EXPECT_EQ(frame->payload, "\x03\xEA");
  EXPECT_GE(waited, 9s);
  ASSERT_TRUE(client.recorder.WaitClose());
  std::lock_guard lock(client.recorder.mutex);
  EXPECT_EQ(client.recorder.closes[0].code, 1002);
  EXPECT_EQ(client.recorder.closes[0].reason, "");
  // by_peer is false because the client ended the connection.
  EXPECT_FALSE(client.recorder.closes[0].by_peer);
}

TEST_F(ClientTest, SilenceBetweenFramesKeepsTheConnection) {
  ClientUnderTest client(loop_, server_);
  ASSERT_TRUE(client.CompleteHandshake());
  // For 2.5 s of idle time the client must send nothing; a frame sent afterwards must still be
  // read with no close recorded.
  EXPECT_TRUE(client.peer->Silent(2500ms));
  client.peer->Send(ServerFrame(0x81, "still here"));
  ASSERT_TRUE(client.recorder.WaitReads(1));
  std::lock_guard lock(client.recorder.mutex);
  EXPECT_TRUE(client.recorder.closes.empty());
}

}  // namespace
}  // namespace kestrin::test_support
