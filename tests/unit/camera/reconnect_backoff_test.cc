/*
 * Checks ReconnectBackoff::Dropped, which takes the moment of each drop and how long the stream
 * had played, and returns the wait before the next connection. The cases show the rule. The third
 * drop within 30 s starts a 5 s wait, each further drop adds 5 s up to 60 s, and the back-off
 * stays even when later drops are far apart. A stream that played at least 60 s starts afresh.
 */
#include "camera/reconnect_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrin::camera {
namespace {

using namespace std::chrono_literals;
using Clock = ReconnectBackoff::Clock;

struct Drop {
  std::chrono::milliseconds at;      // since the start
  std::chrono::milliseconds played;  // how long the stream had played
  std::chrono::milliseconds wait;    // expected wait before the next connection
};

struct Case {
  const char* what;
  std::vector<Drop> drops;
};

TEST(ReconnectBackoffTest, WaitsGrowAfterThreeDropsWithinThirtySeconds) {
  // A drop exactly 30 s old no longer counts. At 30 s the drops at 0, 20 and 30 give no wait, and
  // at 52 s only 30, 51 and 52 fall inside the window. After a 60 s play at 68 s, that drop counts
  // as the first again, so the third, at 70 s, waits 5 s.
  const Case cases[] = {
      {"drops far apart never wait", {{0s, 1s, 0s}, {31s, 1s, 0s}, {62s, 1s, 0s}, {93s, 1s, 0s}}},
      {"the third drop within 30 s starts the back-off",
       {{0s, 1s, 0s}, {2s, 1s, 0s}, {29s, 1s, 5s}}},
      {"two drops within 30 s and an old one do not",
       {{0s, 1s, 0s}, {20s, 1s, 0s}, {30s, 1s, 0s}, {51s, 1s, 0s}, {52s, 1s, 5s}}},
      {"each further drop waits 5 s more, up to 60 s",
       {{0s, 1s, 0s},
        {1s, 1s, 0s},
        {2s, 1s, 5s},
        {8s, 1s, 10s},
        {19s, 1s, 15s},
        {35s, 1s, 20s},
        {56s, 1s, 25s},
        {82s, 1s, 30s},
        {113s, 1s, 35s},
        {149s, 1s, 40s},
        {190s, 1s, 45s},
        {236s, 1s, 50s},
        {287s, 1s, 55s},
        {343s, 1s, 60s},
        {404s, 1s, 60s}}},
      {"the back-off stays while drops are more than 30 s apart",
       {{0s, 0s, 0s}, {0s, 0s, 0s}, {0s, 0s, 5s}, {100s, 0s, 10s}}},
      {"a stream that played for a minute starts afresh",
       {{0s, 1s, 0s}, {1s, 1s, 0s}, {2s, 1s, 5s}, {68s, 60s, 0s}, {69s, 1s, 0s}, {70s, 1s, 5s}}},
      {"59 s of play is not enough", {{0s, 1s, 0s}, {1s, 1s, 0s}, {2s, 1s, 5s}, {67s, 59s, 10s}}},
      {"refusals (never played) count like drops",
       {{0s, 0s, 0s}, {5s, 0s, 0s}, {10s, 0s, 5s}, {15s, 0s, 10s}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReconnectBackoff backoff;
    // Only differences between moments matter, so the default time point serves as the start.
    const Clock::time_point start{};
    for (size_t i = 0; i < c.drops.size(); ++i) {
      const Drop& drop = c.drops[i];
      // Calls run in order on one ReconnectBackoff per case, so each expected wait depends on all
      // earlier drops in that case.
      EXPECT_EQ(backoff.Dropped(start + drop.at, drop.played), drop.wait) << "drop " << i + 1;
    }
  }
}

}  // namespace
}  // namespace kestrin::camera
