#include "util/log_limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrin::util {
namespace {

using namespace std::chrono_literals;
using Clock = LogLimiter::Clock;

TEST(LogLimiterTest, OneLinePerKindAndCameraAPeriodCountingThoseHeldBack) {
  LogLimiter limiter(60s);
  const Clock::time_point start{};
  int64_t held = -1;
  struct Step {
    std::chrono::seconds at;
    int camera;
    const char* kind;
    bool passes;
    int64_t held_back;  // checked when it passes
  };
  const Step steps[] = {
      {0s, 1, "bad header %d", true, 0},   {1s, 1, "bad header %d", false, 0},
      {2s, 1, "bad header %d", false, 0},  {2s, 2, "bad header %d", true, 0},  // another camera
      {3s, 1, "no data", true, 0},                                             // another kind
      {3s, -1, "bad header %d", true, 0},  {59s, 1, "bad header %d", false, 0},
      {60s, 1, "bad header %d", true, 3},  // a period after the last that passed
      {61s, 1, "bad header %d", false, 0}, {200s, 1, "bad header %d", true, 1},
      {200s, 2, "bad header %d", true, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message()
                 << step.at.count() << " s, camera " << step.camera << ", " << step.kind);
    held = -1;
    EXPECT_EQ(limiter.Pass(step.camera, step.kind, start + step.at, held), step.passes);
    if (step.passes) {
      EXPECT_EQ(held, step.held_back);
    }
  }
}

TEST(LogLimiterTest, AFloodOfDistinctKindsStaysBounded) {
  LogLimiter limiter(60s);
  const Clock::time_point start{};
  int64_t held = 0;
  // Every distinct kind passes once; past the table's bound the count starts
  // afresh instead of growing.
  for (int i = 0; i < 10000; ++i) {
    EXPECT_TRUE(limiter.Pass(0, "kind " + std::to_string(i), start, held));
  }
  EXPECT_FALSE(limiter.Pass(0, "kind 9999", start + 1s, held));
}

}  // namespace
}  // namespace kestrin::util
