#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrin::service {

// The camera workers of one service (index 0..8): the most cameras it serves.
inline constexpr int kCameraCount = 9;

// The site-wide camera numbers one service serves ([main] cameras=FIRST-LAST):
// camera worker i (0..8) takes camera FIRST + i. The access-control system
// keeps one camera table and one rules table for the whole site; services
// with ranges that do not overlap share them, each photographing only with
// its own cameras. The default 1-9 is a service alone on its site.
struct CameraRange {
  int first = 1;
  int last = kCameraCount;

  // The highest camera number a rule can name.
  static constexpr int kHighest = 255;

  int count() const { return last - first + 1; }
  bool Contains(int number) const { return number >= first && number <= last; }
  // The camera worker of camera `number`; nothing outside the range.
  std::optional<int> WorkerOf(int number) const {
    if (!Contains(number)) return std::nullopt;
    return number - first;
  }
  // The camera number of camera worker `worker` (0..count()-1).
  int NumberOf(int worker) const { return first + worker; }
  bool IsDefault() const { return *this == CameraRange{}; }
  // "10-18".
  std::string Text() const;

  bool operator==(const CameraRange&) const = default;
};

// Why a range text was refused.
enum class CameraRangeFault {
  kNone,
  kMalformed,  // not two decimal numbers joined by "-"
  kOutside,    // a number below 1 or above 255
  kReversed,   // the first number above the last
  kTooMany,    // more than nine numbers
};

struct CameraRangeReading {
  CameraRange range;  // the default unless `fault` is kNone
  CameraRangeFault fault = CameraRangeFault::kNone;
};

// Reads the value of [main] cameras: "FIRST-LAST", blanks allowed around
// either number; empty text (the key absent) is the default 1-9.
CameraRangeReading ParseCameraRange(std::string_view text);

// The log line of a refused range text, beginning with "ОШИБКА: ".
std::string CameraRangeRefusal(std::string_view text, CameraRangeFault fault);

}  // namespace kestrin::service
