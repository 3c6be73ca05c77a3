// Notifications to the service manager over a socket that nobody reads.

#include "platform/systemd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace kestrin::platform {
namespace {

// A datagram socket standing in for systemd's notification socket, bound to
// `address` (a path, or "@name" for an abstract address) and named in
// NOTIFY_SOCKET while it lives.
class FakeManager {
 public:
  explicit FakeManager(const std::string& address)
      : path_(address.starts_with('/') ? address : "") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un bound{};
    bound.sun_family = AF_UNIX;
    std::memcpy(bound.sun_path, address.data(), address.size());
    if (path_.empty()) bound.sun_path[0] = '\0';  // "@name": an abstract address
    if (!path_.empty()) ::unlink(path_.c_str());
    bound_ = fd_ >= 0 &&
             ::bind(fd_, reinterpret_cast<sockaddr*>(&bound),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size())) == 0;
    ::setenv("NOTIFY_SOCKET", address.c_str(), 1);
  }
  ~FakeManager() {
    ::unsetenv("NOTIFY_SOCKET");
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }

  // Every message queued on the socket, oldest first.
  std::vector<std::string> Drain() {
    std::vector<std::string> messages;
    char buffer[512];
    ssize_t n;
    while ((n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
      messages.emplace_back(buffer, static_cast<size_t>(n));
    }
    return messages;
  }

 private:
  std::string path_;  // of a socket in the file system; empty for an abstract one
  int fd_ = -1;
  bool bound_ = false;
};

// A manager that stops reading must never hold up the sender (the main loop
// sends the keep-alives and the status line): once the socket's queue is full
// the messages are lost, and those queued before arrive whole.
TEST(SystemdTest, NotificationsNeverBlockOnAManagerThatDoesNotRead) {
  const test_support::TempFolder temp("kestrin-notify-");
  const std::string path = temp.path() / "notify";
  for (const std::string& address : {path, "@kestrin-notify-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(address);
    FakeManager manager(address);
    ASSERT_TRUE(manager.bound());
    int sent = 0;
    for (int i = 0; i < 2000; ++i) sent += Notify("STATUS=" + std::to_string(i)) ? 1 : 0;
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 2000);
    std::vector<std::string> received = manager.Drain();
    ASSERT_EQ(received.size(), static_cast<size_t>(sent));
    EXPECT_EQ(received.front(), "STATUS=0");
    // Room again once the manager has read.
    NotifyWatchdog();
    EXPECT_EQ(manager.Drain(), std::vector<std::string>{"WATCHDOG=1"});
  }
}

TEST(SystemdTest, NoSocketNoNotification) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(Notify("READY=1"));
  const test_support::TempFolder temp("kestrin-notify-");
  ::setenv("NOTIFY_SOCKET", (temp.path() / "no-such-socket").c_str(), 1);
  EXPECT_FALSE(Notify("READY=1"));
  NotifyReady();  // a socket that is not there is given up at once
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace kestrin::platform
