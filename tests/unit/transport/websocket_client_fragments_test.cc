// Fragmented messages, joined and refused.

#include <gtest/gtest.h>

#include <thread>

#include "transport/websocket_client_test.h"

namespace kestrin::test_support {
namespace {

// Fragmented messages: what the owner gets, and how the client ends a
// connection whose fragments break the rules. Every case ends with a message
// of its own, so that a read too many would show.
TEST_F(ClientTest, FragmentsAreJoinedIntoOneMessage) {
  // 8 << 20 bytes, so two halves make exactly 16 MiB, the largest total accepted.
  const std::string half(8 << 20, 'h');
  // This key masks the one server frame that is sent masked.
  const transport::MaskingKey key{0x11, 0x22, 0x33, 0x44};
  // reads lists every OnRead the wire must cause, pong is the payload the client must answer a
  // ping with, and a set close_payload means the client must end with that Close frame instead of
  // reaching the end marker.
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
  // Each case runs on a fresh client, so a connection ended by one case does not affect the next.
  for (const Case& c : cases) {
    ClientUnderTest client(loop_, server_);
    ASSERT_TRUE(client.CompleteHandshake()) << c.what;
    client.peer->Send(c.wire);
    // A ping in the middle of a fragmented message is answered at once, and the ping and pong are
    // reported as they arrive, ahead of the joined message.
    if (c.pong) {
      auto pong = client.peer->ReadFrame();
      ASSERT_TRUE(pong) << c.what;
      EXPECT_EQ(pong->opcode(), transport::kOpPong) << c.what;
      EXPECT_EQ(pong->payload, *c.pong) << c.what;
    }
    // OnClose comes first, then the Close frame. 0x03 0xEA is 1002, and 0x03 0xF1 is 1009 for the
    // fragment whose announced 16 MiB, added to the 1 byte already held, goes over the limit
    // before any of its payload is sent.
    if (c.close_payload) {
      ASSERT_TRUE(client.recorder.WaitClose()) << c.what;
      auto frame = client.peer->ReadFrame();
      ASSERT_TRUE(frame) << c.what;
      EXPECT_EQ(frame->byte0, 0x88) << c.what;
      EXPECT_EQ(frame->payload, *c.close_payload) << c.what;
    } else {
      // The end marker: waiting for one read more than expected and finding "end" last proves that
      // no extra read slipped in before it.
      client.peer->Send(ServerFrame(0x81, "end"));
      ASSERT_TRUE(client.recorder.WaitReads(c.reads.size() + 1)) << c.what;
    }
    std::lock_guard lock(client.recorder.mutex);
    // The reads are copied under the lock so the end marker can be removed without touching the
    // recorder.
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
      // Flags and opcode come from the first frame of a message. The "flags and opcode" case
      // expects RSV1 from that first frame and final true, but not RSV2 or RSV3 from the later
      // frames.
      EXPECT_EQ(std::tie(got.final, got.res1, got.res2, got.res3, got.code),
                std::tie(want.final, want.res1, want.res2, want.res3, want.code))
          << c.what << ", read " << i;
      // Comparing with == inside EXPECT_TRUE means a mismatch reports only the case and the index,
      // not data that can be 16 MiB long.
      EXPECT_TRUE(got.data == want.data) << c.what << ", read " << i;
    }
  }
}

}  // namespace
}  // namespace kestrin::test_support
