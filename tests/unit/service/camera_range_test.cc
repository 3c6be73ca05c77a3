#include "service/camera_range.h"

#include <gtest/gtest.h>

namespace kestrin::service {
namespace {

TEST(CameraRangeTest, ReadsRangesAndRefusesTheOthers) {
  struct Case {
    const char* text;
    CameraRangeFault fault;
    int first = 1;
    int last = 9;
  };
  using enum CameraRangeFault;
  const Case cases[] = {
      {"", kNone},  // the key absent
      {"   ", kNone},
      {"1-9", kNone},
      {"10-18", kNone, 10, 18},
      {" 10 - 18 ", kNone, 10, 18},
      {"010-018", kNone, 10, 18},
      {"7-7", kNone, 7, 7},
      {"247-255", kNone, 247, 255},
      {"1-10", kTooMany},
      {"10-19", kTooMany},
      {"1-255", kTooMany},
      {"0-8", kOutside},
      {"250-258", kOutside},
      {"256-256", kOutside},
      {"99999999999999999999-1", kOutside},
      {"18-10", kReversed},
      {"10", kMalformed},
      {"10-", kMalformed},
      {"-18", kMalformed},
      {"-1-8", kMalformed},
      {"10-18-20", kMalformed},
      {"+1-9", kMalformed},
      {"1–9", kMalformed},  // an en dash
      {"1..9", kMalformed},
      {"1 9", kMalformed},
      {"a-b", kMalformed},
      {"0x1-0x9", kMalformed},
  };
  for (const Case& c : cases) {
    const CameraRangeReading reading = ParseCameraRange(c.text);
    EXPECT_EQ(reading.fault, c.fault) << c.text;
    EXPECT_EQ(reading.range, (CameraRange{c.first, c.last})) << c.text;
  }
}

TEST(CameraRangeTest, CameraNumbersMapToWorkersFromTheFirst) {
  const CameraRange range{10, 18};
  EXPECT_EQ(range.count(), 9);
  EXPECT_EQ(range.Text(), "10-18");
  EXPECT_FALSE(range.IsDefault());
  EXPECT_EQ(range.WorkerOf(10), 0);
  EXPECT_EQ(range.WorkerOf(18), 8);
  for (int outside : {0, 1, 9, 19, 255, -10}) EXPECT_FALSE(range.WorkerOf(outside)) << outside;
  for (int worker = 0; worker < range.count(); ++worker) {
    EXPECT_EQ(range.WorkerOf(range.NumberOf(worker)), worker);
  }

  const CameraRange short_range{250, 252};
  EXPECT_EQ(short_range.count(), 3);
  EXPECT_EQ(short_range.WorkerOf(252), 2);
  EXPECT_FALSE(short_range.WorkerOf(253));

  const CameraRange single{};
  EXPECT_TRUE(single.IsDefault());
  EXPECT_EQ(single.WorkerOf(1), 0);
  EXPECT_EQ(single.WorkerOf(9), 8);
  EXPECT_FALSE(single.WorkerOf(0));
  EXPECT_FALSE(single.WorkerOf(10));
}

TEST(CameraRangeTest, RefusalNamesTheTextAndTheReason) {
  const std::string line = CameraRangeRefusal("1-10", CameraRangeFault::kTooMany);
  EXPECT_TRUE(line.starts_with("ОШИБКА: Диапазон камер cameras=1-10 ")) << line;
  EXPECT_NE(line.find("больше девяти камер"), std::string::npos) << line;
  EXPECT_NE(CameraRangeRefusal("0-8", CameraRangeFault::kOutside).find("от 1 до 255"),
            std::string::npos);
  EXPECT_NE(CameraRangeRefusal("9-1", CameraRangeFault::kReversed).find("первая камера больше"),
            std::string::npos);
}

}  // namespace
}  // namespace kestrin::service
