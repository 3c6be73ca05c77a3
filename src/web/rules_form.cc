/*
 * Turns the rule form's parameter lines into a RuleForm, then into a RuleRecord. Delay and before
 * are clamped, and before takes priority as a negative delay. CharacterOffset and CharacterSpan
 * count UTF-8 characters rather than bytes. MakeRuleRecord uses them to split the 13-character
 * controller value into a 12-character controller and a final direction digit.
 */
#include "web/rules_form.h"

#include <algorithm>

#include "util/text.h"
#include "web/event_codes.h"
#include "web/parameters.h"

namespace kestrin::web {
namespace {

bool IsContinuationByte(char c) {
  // UTF-8 continuation bytes have the form 10xxxxxx.
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Byte offset of character `index` of UTF-8 text; the text's size when it has
// fewer characters.
size_t CharacterOffset(std::string_view text, size_t index) {
  size_t offset = 0;
  while (offset < text.size() && index > 0) {
    // Steps over one lead byte and its continuation bytes. For "aбc" with index 2, the result is
    // offset 3, because "б" takes two bytes.
    ++offset;
    while (offset < text.size() && IsContinuationByte(text[offset])) ++offset;
    --index;
  }
  return offset;
}

}  // namespace

std::string_view CharacterSpan(std::string_view text, size_t first, size_t count) {
  size_t begin = CharacterOffset(text, first);
  std::string_view rest = text.substr(begin);
  // CharacterSpan("aбc", 1, 1) gives "б"; counts past the end are cut at the text's end.
  return rest.substr(0, CharacterOffset(rest, count));
}

int ParseWholeNumber(std::string_view text, int fallback) {
  return util::ParseDecimal(text, {.blanks = true}).value_or(fallback);
}

RuleForm ParseRuleForm(const std::vector<std::string>& params, int max_before) {
  RuleForm form;
  for (const std::string& line : params) {
    // Each line matches at most one of dvs, event, cam and quality, in that order; the later keys
    // are tested on every line. A later line overrides an earlier one.
    if (line.find("dvs=") != std::string::npos) {
      form.controller = RemoveAll(line, "dvs=");
    } else if (line.find("event=") != std::string::npos) {
      form.event_index = ParseWholeNumber(RemoveAll(line, "event="), 0);
    } else if (line.find("cam=") != std::string::npos) {
      form.camera = ParseWholeNumber(RemoveAll(line, "cam="), 0);
    } else if (line.find("quality=") != std::string::npos) {
      // Quality falls back to 60 when its text does not parse.
      form.quality = ParseWholeNumber(RemoveAll(line, "quality="), 60);
    }
    if (line.find("multiframe=") != std::string::npos) {
      form.multiframe = ParseWholeNumber(RemoveAll(line, "multiframe="), 0);
    }
    if (line.find("delay=") != std::string::npos) {
      form.delay = ParseWholeNumber(RemoveAll(line, "delay="), 0);
    }
    if (line.find("before=") != std::string::npos) {
      form.before = ParseWholeNumber(RemoveAll(line, "before="), 0);
    }
    if (line.find("changeid=") != std::string::npos) {
      form.change_id = RemoveAll(line, "changeid=");
    }
  }
  form.delay = std::clamp(form.delay, 0, kMaxRuleDelay);
  // A negative max_before counts as 0, so before is then always 0.
  form.before = std::clamp(form.before, 0, std::max(max_before, 0));
  return form;
}

std::optional<RuleRecord> MakeRuleRecord(const RuleForm& form) {
  if (util::CharacterCount(form.controller) != 13 || form.camera <= 0 || form.event_index <= 0) {
    return std::nullopt;
  }
  std::string_view flag = CharacterSpan(form.controller, 12, 1);
  // A final digit gives the direction; any other last character gives 1.
  int direction = flag.size() == 1 && flag[0] >= '0' && flag[0] <= '9' ? flag[0] - '0' : 1;
  std::string_view code = EventCodeOf(form.event_index, direction);
  if (code.empty()) return std::nullopt;

  RuleRecord rule;
  rule.controller = std::string(CharacterSpan(form.controller, 0, 12));
  rule.camera = form.camera;
  rule.event_code = std::string(code);
  rule.quality = form.quality;
  // A positive before is stored as a negative delay: before 3000 gives delay -3000.
  rule.delay = form.before > 0 ? -form.before : form.delay;
  rule.rgt = form.multiframe > 0 ? 2 : 0;
  rule.mtl = form.multiframe > 0 ? 5 : 0;
  rule.change_id = form.change_id;
  return rule;
}

int64_t NewRuleId(const platform::LocalFields& now) {
  // Uses fixed 365-day years and 31-day months in milliseconds, added to the day, hour, minute,
  // second and millisecond.
  return (int64_t{now.year} - 1970) * 31536000000 + int64_t{now.month} * 2678400000 +
         int64_t{now.day} * 86400000 + int64_t{now.hour} * 3600000 + int64_t{now.minute} * 60000 +
         int64_t{now.second} * 1000 + now.millisecond;
}

}  // namespace kestrin::web
