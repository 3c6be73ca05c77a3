// What the client receives and hands to the main thread, and handlers that
// call back or throw.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "transport/websocket_client_test.h"

namespace kestrin::test_support {
namespace {

// ---------------------------------------------------------------------------
// Receiving

TEST_F(ClientTest, ReceivedMessagesAreReportedOneEach) {
  // This key masks the one case the server sends masked.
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
  // One client runs all the cases in order, and the cases depend on each other. "pong between
  // fragments" leaves a message open, with its pong reported on its own, and the next case
  // finishes that message as "abc".
  ClientUnderTest client(loop_, server_);
  ASSERT_TRUE(client.CompleteHandshake());
  // All frames go out back to back, and each case adds exactly one read.
  for (const Case& c : cases) client.peer->Send(c.wire);
  ASSERT_TRUE(client.recorder.WaitReads(std::size(cases)));
  std::lock_guard lock(client.recorder.mutex);
  // Every OnRead ran on the main thread.
  EXPECT_TRUE(client.recorder.all_on_main_thread);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const ReadEvent& got = client.recorder.reads[i];
    const ReadEvent& want = cases[i].expected;
    // The 2-byte and 8-byte length forms carrying small lengths must decode the same as the short
    // form, and the masked payload must arrive unmasked.
    EXPECT_EQ(got.final, want.final) << cases[i].what;
    EXPECT_EQ(std::tie(got.res1, got.res2, got.res3), std::tie(want.res1, want.res2, want.res3))
        << cases[i].what;
    EXPECT_EQ(got.code, want.code) << cases[i].what;
    // Data is compared byte for byte, so the Windows-1251 bytes must come through unchanged.
    EXPECT_EQ(got.data, want.data) << cases[i].what;
  }
  EXPECT_TRUE(client.recorder.closes.empty());
}

TEST_F(ClientTest, PingIsAnsweredBeforeOnReadAndTheLoopWaitsForTheMainThread) {
  ClientUnderTest client(loop_, server_);
  ASSERT_TRUE(client.CompleteHandshake());

  // Keep the main thread busy, as a long Watchdog tick would.
  std::promise<void> release;
  // A shared_future can be copied, so the posted lambda can hold it by value.
  std::shared_future<void> released = release.get_future().share();
  // This posted task blocks the main loop until release, so no OnRead can run meanwhile.
  loop_.loop().Post([released] { released.wait(); });

  client.peer->Send(ServerFrame(0x89, "\x98"));  // a byte Windows-1251 has no letter for
  client.peer->Send(ServerFrame(0x89, "second"));
  auto pong = client.peer->ReadFrame();
  ASSERT_TRUE(pong) << "the ping must be answered on the connection thread";
  EXPECT_EQ(pong->byte0, 0x8A);
  // The client's frames are masked, and the ping's payload comes back unchanged.
  EXPECT_TRUE(pong->masked);
  EXPECT_EQ(pong->payload, "\x98");
  EXPECT_TRUE(client.peer->Silent(300ms)) << "the next frame must wait for the first OnRead";
  {
    std::lock_guard lock(client.recorder.mutex);
    // Nothing has been recorded, because the main thread is still blocked.
    EXPECT_TRUE(client.recorder.reads.empty());
  }

  // Releasing lets the first OnRead run, and only after that is the second ping answered.
  release.set_value();
  auto second = client.peer->ReadFrame();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, "second");
  ASSERT_TRUE(client.recorder.WaitReads(2));
  std::lock_guard lock(client.recorder.mutex);
  // The ping itself reaches OnRead, with the ping opcode and its payload.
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
  // The hook runs on the main thread for each read. On the first read it posts a call, whose place
  // in order shows where the hand-off ended.
  client.recorder.on_read = [&] {
    std::lock_guard lock(client.recorder.mutex);
    order.push_back(client.recorder.reads.back().data);
    if (order.size() == 1) loop_.loop().Post([&] { order.push_back("posted"); });
  };

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The main loop is blocked while the burst is sent.
  loop_.loop().Post([released] { released.wait(); });
  std::string burst;
  // Ten text messages, then a ping, then one more message, all in one send.
  for (int i = 0; i < 10; ++i) burst += ServerFrame(0x81, "e" + std::to_string(i));
  burst += ServerFrame(0x89, "p");
  burst += ServerFrame(0x81, "after");
  client.peer->Send(burst);
  std::this_thread::sleep_for(100ms);  // all of it in the read-ahead
  release.set_value();

  // The ping is answered even though it sits behind ten messages not yet handed over.
  auto pong = client.peer->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "p");
  // 12 reads: the ten messages, the ping and "after".
  ASSERT_TRUE(client.recorder.WaitReads(12));
  loop_.Run([] {});  // the posted call has run
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back("e" + std::to_string(i));
  // "posted" falls right after the ten messages, so those ten shared one hand-off. The ping and
  // "after" came in a later one.
  expected.insert(expected.end(), {"posted", "p", "after"});
  EXPECT_EQ(order, expected);
}

TEST_F(ClientTest, HandlerThatClosesInsideAHandOffDropsTheMessagesBehindIt) {
  ClientUnderTest client(loop_, server_);
  // The handler is set before the handshake completes, so no message can come before it.
  auto connection = client.handle.Get();
  ASSERT_NE(connection, nullptr);
  std::vector<std::string> seen;  // main thread only
  connection->SetOnRead([&](transport::TWebSocketCustomConnection& sender, bool, bool, bool, bool,
                            int32_t, const std::string& data) {
    seen.push_back(data);
    if (data == "close") sender.Close(1000, "done");
  });
  // The test keeps no reference to the connection once the handler is set.
  connection.reset();
  ASSERT_TRUE(client.CompleteHandshake());

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  loop_.loop().Post([released] { released.wait(); });
  client.peer->Send(ServerFrame(0x81, "one") + ServerFrame(0x81, "close") +
                    ServerFrame(0x81, "dropped") + ServerFrame(0x81, "dropped too"));
  // The sleep lets all four messages arrive before release, so they are handed over together.
  std::this_thread::sleep_for(100ms);
  release.set_value();

  auto close = client.peer->ReadFrame();
  ASSERT_TRUE(close);
  // The Close called inside the handler goes out as a Close frame.
  EXPECT_EQ(close->opcode(), transport::kOpClose);
  EXPECT_TRUE(client.handle.WaitEnded(5s));
  loop_.Run([] {});
  // Only the messages up to and including the one whose handler closed were seen; the two behind
  // it were dropped.
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "close"}));
}

TEST_F(ClientTest, UnassignedEventsCostNoHandOff) {
  auto c = transport::TWebSocketClientConnection::Create(loop_.loop(), "127.0.0.1", server_.Port(),
                                                         "/", "-", "-", "-", "-", 13);
  // No handlers are assigned on this connection.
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
    // Each pong must come within 2 s while the main thread is still blocked, so with no handlers
    // nothing waits for a hand-off.
    auto pong = peer->ReadFrame(2s);
    ASSERT_TRUE(pong) << "blocked on the busy main thread at ping " << i;
    EXPECT_EQ(pong->payload, std::to_string(i));
  }
  release.set_value();
  // Releasing the loop and closing the peer let the connection end.
  peer->Close();
  EXPECT_TRUE(handle.WaitEnded(5s));
}

// ---------------------------------------------------------------------------
// Handlers that call back, and handlers that throw

TEST_F(ClientTest, HandlersMaySendAndCloseOnTheirOwnConnection) {
  ClientUnderTest client(loop_, server_);
  auto connection = client.handle.Get();
  ASSERT_NE(connection, nullptr);
  // OnOpen sends from inside the handler, so "login" must be the first frame the peer reads after
  // the handshake.
  connection->SetOnOpen(
      [&](transport::TWebSocketCustomConnection& sender) { sender.SendText("login"); });
  connection->SetOnRead([&](transport::TWebSocketCustomConnection& sender, bool, bool, bool, bool,
                            int32_t, const std::string& data) {
    if (data == "welcome") sender.Close(1000, "done");
  });
  connection.reset();
  ASSERT_TRUE(client.peer);
  // The handshake is answered only after both handlers are in place.
  client.peer->Send(GoodResponse(client.peer->ReadHead().value_or("")));
  auto login = client.peer->ReadFrame();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->payload, "login");
  client.peer->Send(ServerFrame(0x81, "welcome"));
  auto close = client.peer->ReadFrame();
  ASSERT_TRUE(close);
  // Code 1000 as two big-endian bytes, followed by the reason "done" that was given to Close.
  EXPECT_EQ(close->payload,
            "\x03\xE8"
            "done");
  ASSERT_TRUE(client.recorder.WaitClose());
}

TEST_F(ClientTest, HandlerExceptionEndsTheThreadWithoutOnClose) {
  ClientUnderTest client(loop_, server_);
  // on_read throws on the first message.
  client.recorder.on_read = [] { throw std::runtime_error("settings not writable"); };
  ASSERT_TRUE(client.CompleteHandshake());
  client.peer->Send(ServerFrame(0x81, "welcome"));
  EXPECT_TRUE(client.peer->WaitEof()) << "no Close frame, just the end of the connection";
  EXPECT_TRUE(client.handle.WaitEnded(5s));
  EXPECT_FALSE(client.handle.Alive());
  std::lock_guard lock(client.recorder.mutex);
  // The message that threw still counts as the one recorded read, and no OnClose follows it.
  EXPECT_EQ(client.recorder.reads.size(), 1u);
  EXPECT_TRUE(client.recorder.closes.empty());
}

}  // namespace
}  // namespace kestrin::test_support
