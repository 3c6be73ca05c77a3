#pragma once

#include <chrono>
#include <string>

namespace kestrin::platform {

// Sends `message` to the service manager's notification socket
// (NOTIFY_SOCKET, a path or an abstract "@" address) and never blocks: when
// the manager does not read its socket and the socket's queue is full, the
// message is lost rather than holding up the caller, which is the main loop
// for the keep-alives and the status line. True when it was sent; false
// outside systemd.
bool Notify(const std::string& message);

// Tells systemd that start-up has finished (no-op outside systemd); waits up
// to 5 s for room in a full notification socket.
void NotifyReady();

// The watchdog time systemd expects keep-alives within (WatchdogSec= of the
// unit, passed as WATCHDOG_USEC), or zero when no watchdog watches this
// process.
std::chrono::microseconds WatchdogTimeout();

// Sends one keep-alive (WATCHDOG=1).
void NotifyWatchdog();

// Sets the one-line status `systemctl status` shows (STATUS=).
void NotifyStatus(const std::string& text);

// What goes into the unit file.
struct UnitDescription {
  std::string name;         // unit name without ".service"
  std::string description;  // Description=
  std::string exec_start;   // the whole command line
};

// The text of the unit file.
std::string UnitFileText(const UnitDescription& unit);

// Writes /etc/systemd/system/<name>.service (or into `unit_dir`) and enables it
// with systemctl. Returns an error text, empty on success.
std::string InstallUnit(const UnitDescription& unit, const std::string& unit_dir);

// Disables the unit and removes its file. Returns an error text, empty on success.
std::string UninstallUnit(const std::string& name, const std::string& unit_dir);

}  // namespace kestrin::platform
