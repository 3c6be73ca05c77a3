/*
 * Reads the [main] cameras value into a CameraRange and builds the log line for a refused value.
 * ParseCameraRange splits the text at the dash and reads each side with CameraNumberText. It then
 * checks the numbers in a fixed order, and any fault leaves the default range.
 */
#include "service/camera_range.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/text.h"

namespace kestrin::service {
namespace {

// The decimal digits of `text` as a number; nothing for other text. Numbers
// too long to be a camera number read as kHighest + 1.
std::optional<int> CameraNumberText(std::string_view text) {
  text = util::Trim(text);
  if (text.empty()) return std::nullopt;
  int number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Clamping at kHighest + 1 keeps long digit strings from overflowing: "99999" reads as 256 and
    // is then refused as kOutside.
    number = std::min(number * 10 + (c - '0'), CameraRange::kHighest + 1);
  }
  return number;
}

}  // namespace

std::string CameraRange::Text() const {
  return fmt::format("{}-{}", first, last);
}

CameraRangeReading ParseCameraRange(std::string_view text) {
  CameraRangeReading reading;
  text = util::Trim(text);
  if (text.empty()) return reading;
  // Only the first dash splits: "3-4-5" leaves "4-5" for the last number and is malformed, and
  // "-5" has an empty first number.
  const size_t dash = text.find('-');
  std::optional<int> first, last;
  if (dash != std::string_view::npos) {
    first = CameraNumberText(text.substr(0, dash));
    last = CameraNumberText(text.substr(dash + 1));
  }
  if (!first || !last) {
    reading.fault = CameraRangeFault::kMalformed;
  } else if (*first < 1 || *last < 1 || *first > CameraRange::kHighest ||
             *last > CameraRange::kHighest) {
    reading.fault = CameraRangeFault::kOutside;
  } else if (*first > *last) {
    reading.fault = CameraRangeFault::kReversed;
  } else if (*last - *first + 1 > kCameraCount) {
    reading.fault = CameraRangeFault::kTooMany;
  } else {
    reading.range = CameraRange{*first, *last};
  }
  return reading;
}

std::string CameraRangeRefusal(std::string_view text, CameraRangeFault fault) {
  std::string_view reason;
  switch (fault) {
    case CameraRangeFault::kNone:
    // kNone takes the malformed reason, so every value of the enum yields a line.
    case CameraRangeFault::kMalformed:
      reason = "нужны два номера через дефис";
      break;
    case CameraRangeFault::kOutside:
      reason = "номера камер от 1 до 255";
      break;
    case CameraRangeFault::kReversed:
      reason = "первая камера больше последней";
      break;
    case CameraRangeFault::kTooMany:
      reason = "больше девяти камер";
      break;
  }
  return fmt::format(
      "ОШИБКА: Диапазон камер cameras={} в разделе [main] не принят: {}; укажите "
      "ПЕРВАЯ-ПОСЛЕДНЯЯ, не больше девяти номеров от 1 до 255, например cameras=10-18",
      text, reason);
}

}  // namespace kestrin::service
