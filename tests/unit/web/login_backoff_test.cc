/*
 * Tests LoginBackoff, which slows repeated failed logins per client address. Failed records a
 * failure at a given time and returns the pause the reply should wait. Admit decides whether a new
 * connection from the address may go now, must wait a given time for its turn, or is refused, and
 * Passed forgets the address. An IPv4 address and its IPv4-mapped form count as one, as do IPv6
 * addresses of one network, and the table forgets quiet addresses and holds at most kMaxAddresses.
 */
#include "web/login_backoff.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrin::web {
namespace {

using std::chrono::milliseconds;
using Kind = LoginBackoff::Admission::Kind;

TEST(LoginBackoffTest, PauseGrowsFromThreeToThirtySeconds) {
  // There is no pause for a zero or negative count and 3 s for each of the first three failures.
  // From the fourth the pause doubles, to 6, 12 and 24 s, and is capped at 30 s.
  const std::pair<int, int> cases[] = {{-1, 0},    {0, 0},     {1, 3000},    {2, 3000},
                                       {3, 3000},  {4, 6000},  {5, 12000},   {6, 24000},
                                       {7, 30000}, {8, 30000}, {1000, 30000}};
  for (const auto& [failures, pause_ms] : cases) {
    EXPECT_EQ(LoginBackoff::PauseAfter(failures), milliseconds(pause_ms)) << failures;
  }
}

TEST(LoginBackoffTest, AnAddressAfterFailuresIsLetInOnePerPause) {
  LoginBackoff backoff;
  const LoginBackoff::Clock::time_point t0{};
  // Times are offsets from the clock's epoch, so no step needs real waiting.
  auto at = [&](int ms) { return t0 + milliseconds(ms); };
  struct Step {
    enum { kAdmit, kFail, kPass } action;
    const char* address;
    int at_ms;
    Kind kind = Kind::kNow;
    int ms = 0;  // wait of kAdmit, pause of kFail
  } steps[] = {
      {Step::kAdmit, "10.0.0.5", 0, Kind::kNow},
      {Step::kFail, "10.0.0.5", 10, Kind::kNow, 3000},  // the reply waits 3 s
      // Connections during the pause wait for their turns, one pause apart.
      {Step::kAdmit, "10.0.0.5", 20, Kind::kWait, 2990},
      {Step::kAdmit, "::ffff:10.0.0.5", 20, Kind::kWait, 5990},  // the same address
      {Step::kAdmit, "10.0.0.6", 20, Kind::kNow},                // another one is not held
      {Step::kAdmit, "10.0.0.5", 9010, Kind::kNow},              // after the turns taken
      {Step::kFail, "10.0.0.5", 9020, Kind::kNow, 3000},
      {Step::kFail, "10.0.0.5", 9030, Kind::kNow, 3000},
      {Step::kFail, "10.0.0.5", 9040, Kind::kNow, 6000},
      {Step::kAdmit, "10.0.0.5", 9050, Kind::kWait, 5990},
      {Step::kFail, "10.0.0.5", 9060, Kind::kNow, 12000},
      {Step::kFail, "10.0.0.5", 9070, Kind::kNow, 24000},
      {Step::kFail, "10.0.0.5", 9080, Kind::kNow, 30000},
      // Turns further ahead than a minute are refused rather than held.
      {Step::kAdmit, "10.0.0.5", 9090, Kind::kWait, 29990},
      {Step::kAdmit, "10.0.0.5", 9090, Kind::kWait, 59990},
      {Step::kAdmit, "10.0.0.5", 9090, Kind::kRefuse},
      // A passed login forgets the failures.
      {Step::kPass, "10.0.0.5", 9100},
      {Step::kAdmit, "10.0.0.5", 9110, Kind::kNow},
      {Step::kAdmit, "10.0.0.5", 9110, Kind::kNow},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.address << " at " << s.at_ms);
    switch (s.action) {
      case Step::kAdmit: {
        // The failure at 10 sets the next turn at 10 + 3000 = 3010, a wait of 2990 from 20. The
        // next connection gets 6010, one pause later, a wait of 5990. After the failure at 9080,
        // turns fall at 39080 and 69080; a third would be 89990 ms off and is refused.
        LoginBackoff::Admission a = backoff.Admit(s.address, at(s.at_ms));
        EXPECT_EQ(a.kind, s.kind);
        if (s.kind == Kind::kWait) {
          EXPECT_EQ(a.wait, milliseconds(s.ms));
        }
        break;
      }
      case Step::kFail:
        // The pause for the new failure count is the one PauseAfter gives, counting from the last
        // Passed or forgetting.
        EXPECT_EQ(backoff.Failed(s.address, at(s.at_ms)), milliseconds(s.ms));
        break;
      case Step::kPass:
        backoff.Passed(s.address);
        break;
    }
  }
}

TEST(LoginBackoffTest, AnIpv6NetworkCountsAsOneAddress) {
  LoginBackoff backoff;
  const LoginBackoff::Clock::time_point t0{};
  backoff.Failed("2001:db8:1:2::1", t0);
  // The first address differs from the failed one only after the fourth group and must wait. A
  // different fourth group, or the loopback address, counts as another address.
  EXPECT_EQ(backoff.Admit("2001:db8:1:2:ffff::7", t0).kind, Kind::kWait);
  EXPECT_EQ(backoff.Admit("2001:db8:1:3::1", t0).kind, Kind::kNow);
  EXPECT_EQ(backoff.Admit("::1", t0).kind, Kind::kNow);
}

TEST(LoginBackoffTest, QuietAddressesAreForgottenAndTheTableIsBounded) {
  LoginBackoff backoff;
  const LoginBackoff::Clock::time_point t0{};
  backoff.Failed("10.0.0.1", t0);
  const auto later = t0 + LoginBackoff::kForgetAfter;
  // An Admit exactly kForgetAfter after the last failure already forgets the address and removes
  // its entry.
  EXPECT_EQ(backoff.Admit("10.0.0.1", later).kind, Kind::kNow);
  EXPECT_EQ(backoff.size(), 0u);
  // Failures again count from the first.
  EXPECT_EQ(backoff.Failed("10.0.0.1", later), milliseconds(3000));

  // Each i gives a distinct address 10.a.b.c, with failure times rising by i milliseconds, so
  // later addresses are newer.
  for (size_t i = 0; i < LoginBackoff::kMaxAddresses + 10; ++i) {
    const std::string address = "10." + std::to_string(i / 65536 % 256) + "." +
                                std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    backoff.Failed(address, later + milliseconds(i));
  }
  EXPECT_EQ(backoff.size(), LoginBackoff::kMaxAddresses);
  // The newest are kept.
  EXPECT_EQ(backoff.Admit("10.0.39.24", later + milliseconds(1)).kind, Kind::kWait);
}

}  // namespace
}  // namespace kestrin::web
