/*
 * Builds in-memory rules from the column values of the reload query and finds the first rule that
 * matches an event.
 */
#include "events/rule.h"

#include "util/codepage.h"

namespace kestrin::events {
namespace {

constexpr size_t kControllerWidth = 12;
constexpr size_t kEventCodeWidth = 4;

std::string CutText(std::string_view cp1251, size_t width) {
  // The cut is made on the one-byte Windows-1251 text before conversion. So the width counts
  // characters, and a UTF-8 sequence is never split.
  return util::Cp1251ToUtf8(cp1251.substr(0, width));
}

}  // namespace

Rule MakeRule(std::string_view dvs, int64_t cam, std::string_view evnt, int64_t qly, int64_t dly,
              int64_t rgt, int64_t mtl) {
  Rule rule;
  rule.controller = CutText(dvs, kControllerWidth);
  rule.event_code = CutText(evnt, kEventCodeWidth);
  rule.camera = static_cast<uint8_t>(cam);
  rule.quality = static_cast<uint8_t>(qly);
  rule.delay = static_cast<int32_t>(dly);
  // mtl counts only when rgt is exactly 2; any other rgt makes the rule single-frame.
  rule.multi_frame = rgt == 2 ? static_cast<uint8_t>(mtl) : 0;
  return rule;
}

const Rule* FindRule(const std::vector<Rule>& rules, std::string_view controller,
                     std::string_view event_code) {
  for (const Rule& rule : rules) {
    if (rule.controller == controller && rule.event_code == event_code) return &rule;
  }
  return nullptr;
}

}  // namespace kestrin::events
