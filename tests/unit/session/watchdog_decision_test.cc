/*
 * Checks two functions. DecideWatchdog picks one watchdog action from a session snapshot and the
 * current time. CameraAddresses spreads database camera rows over the service's nine camera slots.
 * Each table case sets only the snapshot fields that matter, on a fixed server address.
 */
#include "session/watchdog_decision.h"

#include <gtest/gtest.h>

#include "database/camera_addresses.h"

namespace kestrin::session {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Elapsed time counts in whole seconds, so 10.9 s is 10 and 75.9 s is 75. An unconnected session
// with login and digest connects after more than 10 s since the last ping, with no ping at all, or
// with a ping 11 s ahead. A connected session silent up to 75 s requests the database when no path
// is known and otherwise refreshes cameras. At 76 s it closes the link.
TEST(WatchdogDecisionTest, Table) {
  const platform::DateTime now = platform::MakeLocalDateTime(2026, 12, 10, 12, 0, 0);
  struct Case {
    const char* name;
    bool connected;
    platform::DateTime lastping;
    const char* login;
    const char* pass;
    const char* db_path;
    WatchdogAction action;
  } cases[] = {
      {"never pinged, credentials", false, platform::DateTime{}, "admin", "D", "",
       WatchdogAction::kConnect},
      {"quiet 11 s", false, now - seconds(11), "admin", "D", "", WatchdogAction::kConnect},
      {"quiet 10.9 s is 10 whole seconds", false, now - milliseconds(10900), "admin", "D", "",
       WatchdogAction::kNothing},
      {"quiet 10 s", false, now - seconds(10), "admin", "D", "", WatchdogAction::kNothing},
      {"no login", false, now - seconds(60), "", "D", "", WatchdogAction::kNothing},
      {"no digest", false, now - seconds(60), "admin", "", "", WatchdogAction::kNothing},
      {"lastping in the future by 11 s", false, now + seconds(11), "admin", "D", "",
       WatchdogAction::kConnect},
      {"silent 75 s", true, now - seconds(75), "admin", "D", "", WatchdogAction::kRequestDatabase},
      {"silent 75.9 s", true, now - milliseconds(75900), "admin", "D", "/db",
       WatchdogAction::kRefreshCameras},
      {"silent 76 s", true, now - seconds(76), "admin", "D", "/db", WatchdogAction::kCloseSilent},
      {"logged in, no database", true, now, "admin", "D", "", WatchdogAction::kRequestDatabase},
      {"logged in, database", true, now, "", "", "/db", WatchdogAction::kRefreshCameras},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service::SessionSnapshot s;
    s.server_connect = c.connected;
    s.server_lastping = c.lastping;
    s.server_ip = "127.0.0.1";
    s.server_login = c.login;
    s.server_pass = c.pass;
    s.db_path = c.db_path;
    EXPECT_EQ(DecideWatchdog(s, now), c.action);
  }
}

// A default snapshot has no server address, and that blocks a connect even with login and digest
// set.
TEST(WatchdogDecisionTest, EmptyAddressNeverConnects) {
  service::SessionSnapshot s;
  s.server_login = "admin";
  s.server_pass = "D";
  EXPECT_EQ(DecideWatchdog(s, platform::Now()), WatchdogAction::kNothing);
}

// A row with ID n fills slot n-1 for n from 1 to 9. IDs 0, 10 and -1 fall outside this range and
// are dropped.
TEST(CameraAddressesTest, RowsToNineAddresses) {
  std::vector<database::CameraRow> rows = {
      {0, "udp://zero"}, {10, "udp://ten"},  {3, "http://a"}, {1, "file:///one"},
      {3, "http://b"},   {9, "http://nine"}, {-1, "x"}};
  std::array<std::string, service::kCameraCount> addresses = database::CameraAddresses(rows);
  EXPECT_EQ(addresses[0], "file:///one");
  EXPECT_EQ(addresses[1], "");
  EXPECT_EQ(addresses[2], "http://b");  // the later row with the same ID wins
  EXPECT_EQ(addresses[8], "http://nine");
  for (int i : {1, 3, 4, 5, 6, 7}) EXPECT_EQ(addresses[i], "") << i;
}

// With a range, its first ID fills slot 0. ID 12 in 10-14 goes to slot 2, and 255 in 247-255 goes
// to slot 8. IDs outside the range are dropped.
TEST(CameraAddressesTest, RangeTakesItsOwnRowsFromTheSiteTable) {
  std::vector<database::CameraRow> rows = {
      {1, "http://one"},       {9, "http://nine"}, {10, "http://ten"}, {12, "http://a"},
      {14, "http://fourteen"}, {12, "http://b"},   {15, "http://out"}, {255, "http://last"}};
  // Cameras 10-14: workers 0..4; workers 5..8 have no camera.
  std::array<std::string, service::kCameraCount> addresses =
      database::CameraAddresses(rows, {10, 14});
  EXPECT_EQ(addresses, (std::array<std::string, service::kCameraCount>{
                           "http://ten", "", "http://b", "", "http://fourteen", "", "", "", ""}));
  addresses = CameraAddresses(rows, {247, 255});
  EXPECT_EQ(addresses[8], "http://last");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(addresses[i], "") << i;
}

}  // namespace
}  // namespace kestrin::session
