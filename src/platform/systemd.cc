#include "platform/systemd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

namespace kestrin::platform {
namespace {

std::string UnitPath(const std::string& name, const std::string& unit_dir) {
  return unit_dir + "/" + name + ".service";
}

// Runs systemctl when the machine has systemd running; silently nothing otherwise
// (a container or chroot), so the unit file still gets written.
void Systemctl(const std::string& args) {
  if (!std::filesystem::exists("/run/systemd/system")) return;
  std::string command = "systemctl " + args + " >/dev/null 2>&1";
  (void)std::system(command.c_str());
}

// Sends `message` to NOTIFY_SOCKET without blocking. Returns 0 when it was
// sent, else the errno of the failure (EAGAIN: the socket's queue is full),
// or -1 when there is no socket to send to.
int SendNotification(const std::string& message) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return -1;
  sockaddr_un address{};
  const size_t length = std::strlen(path);
  if (length >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = '\0';  // an abstract address
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&address),
                                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  const int error = sent < 0 ? errno : 0;
  ::close(fd);
  return error;
}

}  // namespace

bool Notify(const std::string& message) {
  return SendNotification(message) == 0;
}

void NotifyReady() {
  // The one message that must arrive: a manager that is slow to read gets a
  // few seconds before it is given up.
  for (int attempt = 0; attempt < 250; ++attempt) {
    if (SendNotification("READY=1") != EAGAIN) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::chrono::microseconds WatchdogTimeout() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

void NotifyWatchdog() {
  Notify("WATCHDOG=1");
}

void NotifyStatus(const std::string& text) {
  Notify("STATUS=" + text);
}

std::string UnitFileText(const UnitDescription& unit) {
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={}\n"
      "WatchdogSec=30\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "# Enough descriptors for the web and picture connection caps.\n"
      "LimitNOFILE=8192\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      unit.description, unit.exec_start);
}

std::string InstallUnit(const UnitDescription& unit, const std::string& unit_dir) {
  std::string path = UnitPath(unit.name, unit_dir);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return "cannot write " + path;
    out << UnitFileText(unit);
    if (!out.flush()) return "cannot write " + path;
  }
  Systemctl("daemon-reload");
  Systemctl("enable " + unit.name + ".service");
  return "";
}

std::string UninstallUnit(const std::string& name, const std::string& unit_dir) {
  Systemctl("disable --now " + name + ".service");
  std::string path = UnitPath(name, unit_dir);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return "cannot remove " + path + ": " + ec.message();
  Systemctl("daemon-reload");
  return "";
}

}  // namespace kestrin::platform
