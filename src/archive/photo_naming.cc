/*
 * Builds and recognises the names of archived photo files. MakeTimePart writes a time in one of
 * three formats, and MakePhotoName and MakePhotoPath add the controller and the archive folder to
 * it. StoredPhotoName rewrites a hexadecimal addressed name into the configured format through
 * DecodeHexTime. IsPhotoFileName goes the other way: it splits a file name at each '_', parses the
 * rest with HexTimePart or DecimalTimePart, and accepts the name only when MakeTimePart writes the
 * parsed time back as exactly the same text.
 */
#include "archive/photo_naming.h"

#include <fmt/format.h>

#include "util/text.h"

namespace kestrin::archive {
namespace {

// Hexadecimal with at least two digits; negative numbers as their 32-bit
// two's complement.
std::string Hex2(int value) {
  // The unsigned cast makes a negative value print as eight digits: year 1999 gives offset -1,
  // written FFFFFFFF.
  return fmt::format("{:02X}", static_cast<uint32_t>(value));
}

int TwoDigitYear(int year) {
  // The result stays within 0..99 for negative years because the 100 is added before the second
  // modulo, since % keeps the dividend's sign: -5 gives -5, then 95.
  return ((year % 100) + 100) % 100;
}

// The range of event times (event_parsing.h).
bool IsValidTime(const platform::LocalFields& t) {
  if (t.year < 1 || t.year > 9999 || t.month < 1 || t.month > 12) return false;
  return t.day >= 1 && t.day <= platform::DaysInMonth(t.year, t.month) && t.hour >= 0 &&
         t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 59;
}

// The time that a 12-digit decimal time part of format 1 or 2 names, its
// two-digit year taken as 2000 to 2099 (whose leap years end in the same
// digits as those of any other century).
std::optional<platform::LocalFields> DecimalTimePart(std::string_view text, int name_format) {
  if (text.size() != 12) return std::nullopt;
  int numbers[6];
  for (size_t i = 0; i < 6; ++i) {
    const char high = text[2 * i], low = text[2 * i + 1];
    if (high < '0' || high > '9' || low < '0' || low > '9') return std::nullopt;
    numbers[i] = (high - '0') * 10 + (low - '0');
  }
  platform::LocalFields t;
  // Format 1 puts the day first and the year third, and format 2 swaps them, so the same six
  // numbers are assigned by position.
  t.day = name_format == 1 ? numbers[0] : numbers[2];
  t.month = numbers[1];
  t.year = 2000 + (name_format == 1 ? numbers[2] : numbers[0]);
  t.hour = numbers[3];
  t.minute = numbers[4];
  t.second = numbers[5];
  return t;
}

// The time that a hexadecimal time part names: two digits each but the
// year, which has two to eight (a year before 2000 is a 32-bit two's
// complement).
std::optional<platform::LocalFields> HexTimePart(std::string_view text) {
  if (text.size() < 12 || text.size() > 18) return std::nullopt;
  // The five fixed fields take 10 digits, so a 12-character part has a two-digit year and an
  // 18-character part has the eight-digit year.
  const size_t year_digits = text.size() - 10;
  auto day = DecodeHexPair(text.substr(0, 2));
  auto month = DecodeHexPair(text.substr(2, 2));
  auto year = DecodeHexPair(text.substr(4, year_digits));
  auto hour = DecodeHexPair(text.substr(4 + year_digits, 2));
  auto minute = DecodeHexPair(text.substr(6 + year_digits, 2));
  auto second = DecodeHexPair(text.substr(8 + year_digits, 2));
  if (!day || !month || !year || !hour || !minute || !second) return std::nullopt;
  platform::LocalFields t;
  t.day = static_cast<int>(*day);
  t.month = static_cast<int>(*month);
  // Only the eight-digit form is read back as signed 32-bit, and shorter forms stay non-negative:
  // FFFFFFFF becomes -1, which gives year 1999.
  const int64_t offset = year_digits == 8 ? static_cast<int32_t>(static_cast<uint32_t>(*year))
                                          : static_cast<int64_t>(*year);
  // Bounding the offset keeps 2000 + offset within int and near the valid years before IsValidTime
  // narrows them to 1..9999.
  if (offset < -2000 || offset > 8000) return std::nullopt;
  t.year = static_cast<int>(2000 + offset);
  t.hour = static_cast<int>(*hour);
  t.minute = static_cast<int>(*minute);
  t.second = static_cast<int>(*second);
  return t;
}

// Whether some name format writes a valid time as exactly `text`.
bool IsTimePart(std::string_view text) {
  for (int name_format : {0, 1, 2}) {
    std::optional<platform::LocalFields> t =
        name_format == 0 ? HexTimePart(text) : DecimalTimePart(text, name_format);
    // The exact round trip rejects texts that parse but are written differently, such as
    // lower-case hexadecimal digits or a year with extra leading zeros.
    if (t && IsValidTime(*t) && MakeTimePart(*t, name_format) == text) return true;
  }
  return false;
}

}  // namespace

std::string MakeTimePart(const platform::LocalFields& t, int name_format) {
  switch (name_format) {
    case 1:
      return fmt::format("{:02}{:02}{:02}{:02}{:02}{:02}", t.day, t.month, TwoDigitYear(t.year),
                         t.hour, t.minute, t.second);
    case 2:
      return fmt::format("{:02}{:02}{:02}{:02}{:02}{:02}", TwoDigitYear(t.year), t.month, t.day,
                         t.hour, t.minute, t.second);
    default:
      return Hex2(t.day) + Hex2(t.month) + Hex2(t.year - 2000) + Hex2(t.hour) + Hex2(t.minute) +
             Hex2(t.second);
  }
}

std::string MakePhotoName(std::string_view controller, const platform::LocalFields& time,
                          int name_format) {
  std::string name(controller);
  name += '_';
  name += MakeTimePart(time, name_format);
  return name;
}

std::string MakePhotoName(std::string_view controller, platform::DateTime time, int name_format) {
  return MakePhotoName(controller, platform::ToLocalFields(time), name_format);
}

std::string CollapseDoubledSeparators(std::string_view path) {
  std::string result;
  result.reserve(path.size());
  for (char c : path) {
    // A '/' is dropped only when the last kept character is also '/', so a run of any length
    // shrinks to one: "a///b" becomes "a/b".
    if (c == '/' && !result.empty() && result.back() == '/') continue;
    result += c;
  }
  return result;
}

std::string ArchiveFilePath(std::string_view archive_path, std::string_view file_stem) {
  std::string path(archive_path);
  path += '/';
  path += file_stem;
  path += ".jpg";
  return CollapseDoubledSeparators(path);
}

std::string MakePhotoPath(std::string_view archive_path, std::string_view photo_name, char kind) {
  std::string stem(photo_name);
  stem += kind;
  return ArchiveFilePath(archive_path, stem);
}

std::optional<uint64_t> DecodeHexPair(std::string_view digits) {
  static constexpr std::string_view kDigits = "0123456789ABCDEF";
  uint64_t value = 0;
  // Characters past the 16th are ignored, so a longer text never overflows the 64-bit value.
  for (char c : digits.substr(0, 16)) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    size_t digit = kDigits.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    value = value * 16 + digit;
  }
  return value;
}

std::optional<platform::LocalFields> DecodeHexTime(std::string_view time_part) {
  if (time_part.size() != 12) return std::nullopt;
  int numbers[6];
  for (size_t i = 0; i < 6; ++i) {
    std::optional<uint64_t> value = DecodeHexPair(time_part.substr(2 * i, 2));
    if (!value) return std::nullopt;
    // Each pair is at most 255, so the year here ranges from 2000 to 2255 and the int cast cannot
    // overflow.
    numbers[i] = static_cast<int>(*value);
  }
  platform::LocalFields t;
  t.day = numbers[0];
  t.month = numbers[1];
  t.year = 2000 + numbers[2];
  t.hour = numbers[3];
  t.minute = numbers[4];
  t.second = numbers[5];
  if (t.month < 1 || t.month > 12) return std::nullopt;
  if (t.day < 1 || t.day > platform::DaysInMonth(t.year, t.month)) return std::nullopt;
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  return t;
}

std::optional<std::string> StoredPhotoName(std::string_view addressed_name, int name_format) {
  // Only formats 1 and 2 rewrite the name. Every other format stores the addressed form unchanged,
  // without checking its length or time.
  if (name_format != 1 && name_format != 2) return std::string(addressed_name);
  if (addressed_name.size() != kAddressedNameLength) return std::nullopt;
  std::optional<platform::LocalFields> time =
      DecodeHexTime(addressed_name.substr(kControllerIdLength + 1));
  if (!time) return std::nullopt;
  return MakePhotoName(addressed_name.substr(0, kControllerIdLength), *time, name_format);
}

std::string MakeLastFileName(std::string_view controller, const platform::LocalFields& t) {
  return fmt::format("{}{:04}{:02}{:02}{:02}{:02}{:02}", controller, t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

bool IsPhotoFileName(std::string_view file_name) {
  constexpr std::string_view kExtension = ".jpg";
  if (!file_name.ends_with(kExtension)) return false;
  std::string_view stem = file_name.substr(0, file_name.size() - kExtension.size());
  if (stem.empty() || (stem.back() != kSingleFrameKind && stem.back() != kMultiFrameKind)) {
    return false;
  }
  stem.remove_suffix(1);
  // The identifier may hold "_" itself: every cut is tried.
  for (size_t cut = stem.find('_'); cut != std::string_view::npos; cut = stem.find('_', cut + 1)) {
    const std::string_view controller = stem.substr(0, cut);
    if (util::CharacterCount(controller) <= kControllerIdLength && IsSafeNamePart(controller) &&
        IsTimePart(stem.substr(cut + 1))) {
      return true;
    }
  }
  return false;
}

bool IsSafeNamePart(std::string_view text) {
  // Any "..", even inside a longer name, is refused, so no part can name a parent folder.
  if (text.find("..") != std::string_view::npos) return false;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

}  // namespace kestrin::archive
