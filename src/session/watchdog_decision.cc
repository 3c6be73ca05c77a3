/*
 * Turns a session snapshot and the current time into one watchdog action, with quiet time measured
 * from the server's last ping.
 */
#include "session/watchdog_decision.h"

namespace kestrin::session {

int64_t WholeSecondsBetween(platform::DateTime a, platform::DateTime b) {
  auto difference = a > b ? a - b : b - a;
  return std::chrono::duration_cast<std::chrono::seconds>(difference).count();
}

WatchdogAction DecideWatchdog(const service::SessionSnapshot& s, platform::DateTime now) {
  int64_t quiet = WholeSecondsBetween(now, s.server_lastping);
  if (!s.server_connect) {
    bool credentials = !s.server_ip.empty() && !s.server_login.empty() && !s.server_pass.empty();
    // Truncation makes 10.9 s count as 10, so a connect needs at least 11 whole seconds of quiet.
    return quiet > 10 && credentials ? WatchdogAction::kConnect : WatchdogAction::kNothing;
  }
  // Tested before the database check, so a silent session is closed even when no database is
  // known.
  if (quiet > 75) return WatchdogAction::kCloseSilent;
  return s.db_path.empty() ? WatchdogAction::kRequestDatabase : WatchdogAction::kRefreshCameras;
}

}  // namespace kestrin::session
