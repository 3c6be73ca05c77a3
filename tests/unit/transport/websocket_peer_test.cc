// The client against a WebSocket server we did not write: the `websockets`
// package of Python, run as a child process on 127.0.0.1.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/transport_test_support.h"

// posix_spawn is handed this pointer so the child inherits the test's environment.
extern char** environ;

namespace kestrin::test_support {
namespace {

// tests/peers/ws_echo_peer.py of the repository.
std::string PeerScript() {
  // KESTRIN_SOURCE_DIR locates the script regardless of the working directory.
  return (std::filesystem::path(KESTRIN_SOURCE_DIR) / "tests/peers/ws_echo_peer.py").string();
}

// The Python server as a child process; its stdout is read line by line.
class PythonPeer {
 public:
  // The child's stdout is the write end of a pipe. The parent closes that end, so a read returns
  // end of file once the child exits or if the spawn failed. The port comes from a first line
  // "port N" read within 15 s; if it does not arrive, port_ stays empty and SetUp fails the test.
  PythonPeer() {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child, except the one duplicated onto its stdout.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string script = PeerScript();
    const char* argv[] = {"/usr/bin/python3", script.c_str(), "120", nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (auto line = ReadLine(15s); line && line->starts_with("port ")) port_ = line->substr(5);
  }
  // SIGTERM followed by waitpid means no child is left running or unreaped after a test.
  ~PythonPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  const std::string& port() const { return port_; }

  // Bytes after the first newline stay in pending_ for the next call, and one deadline covers all
  // the polls of a call. The line is returned without its newline; the result is nullopt on
  // timeout, end of file or a read error.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      // Checking the remaining time first keeps poll from getting zero or a negative wait; zero
      // would not wait at all and a negative value would wait forever.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[512];
      ssize_t n = ::read(out_, chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      pending_.append(chunk, n);
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string port_;
  std::string pending_;
};

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(peer_.port().empty()) << "the Python peer did not start"; }

  // Connects with the service's arguments and waits for OnOpen.
  void Open() {
    // Service arguments: path "/", "-" for origin, protocol, extensions and cookie, and version
    // 13. The recorder is attached before Start so no event is missed, and the peer reports the
    // path it was opened on as "open /".
    auto c = transport::TWebSocketClientConnection::Create(loop_.loop(), "127.0.0.1", peer_.port(),
                                                           "/", "-", "-", "-", "-", 13);
    recorder_.Attach(*c);
    handle_ = transport::ConnectionHandle(c);
    c->Start();
    ASSERT_TRUE(recorder_.WaitOpen());
    EXPECT_EQ(peer_.ReadLine().value_or(""), "open /");
  }

  // This runs after every test, even one whose connection has already closed, and the connection
  // must end within 10 s.
  void TearDown() override {
    handle_.Close(1000, "test over");
    EXPECT_TRUE(handle_.WaitEnded(10s));
  }

  LoopThread loop_;
  PythonPeer peer_;
  Recorder recorder_{loop_.loop()};
  transport::ConnectionHandle handle_;
};

TEST_F(PeerTest, TextBothWaysPingAndOwnersClose) {
  Open();
  loop_.Run([&] { handle_.SendText("echo:hello"); });
  ASSERT_TRUE(recorder_.WaitReads(1));

  // The server's ping is answered with a pong of the same payload: only then
  // does the server send its confirmation.
  loop_.Run([&] { handle_.SendText("ping:abc"); });
  // Three reads are expected: the echo, the server's ping and the confirmation.
  ASSERT_TRUE(recorder_.WaitReads(3));
  {
    std::lock_guard lock(recorder_.mutex);
    EXPECT_EQ(recorder_.reads[0].code, transport::kOpText);
    EXPECT_EQ(recorder_.reads[0].data, "hello");
    EXPECT_EQ(recorder_.reads[1].code, transport::kOpPing);
    EXPECT_EQ(recorder_.reads[1].data, "abc");
    EXPECT_EQ(recorder_.reads[2].data, "pong-ok:abc");
  }

  // On the owner's close, the peer must see both code and reason. The recorded close has by_peer
  // false, and every event must have arrived on the loop's thread.
  loop_.Run([&] { handle_.Close(1000, "bye"); });
  EXPECT_EQ(peer_.ReadLine().value_or(""), "closed 1000 bye");
  std::lock_guard lock(recorder_.mutex);
  ASSERT_EQ(recorder_.closes.size(), 1u);
  EXPECT_EQ(recorder_.closes[0].code, 1000);
  EXPECT_FALSE(recorder_.closes[0].by_peer);
  EXPECT_TRUE(recorder_.all_on_main_thread);
}

TEST_F(PeerTest, ServersCloseIsReported) {
  Open();
  // "close" asks the server to close with 1000 "bye", so the close is recorded as coming from the
  // peer and the connection still ends.
  loop_.Run([&] { handle_.SendText("close"); });
  ASSERT_TRUE(recorder_.WaitClose());
  EXPECT_TRUE(handle_.WaitEnded(5s));
  std::lock_guard lock(recorder_.mutex);
  ASSERT_EQ(recorder_.closes.size(), 1u);
  EXPECT_EQ(recorder_.closes[0].code, 1000);
  EXPECT_EQ(recorder_.closes[0].reason, "bye");
  EXPECT_TRUE(recorder_.closes[0].by_peer);
}

}  // namespace
}  // namespace kestrin::test_support
