/*
 * Looks parameters up in the ordered "name=value" lines. ParamByName matches the name before "="
 * while ignoring case. ParamScan and ParamFirstLine look for the key anywhere in a line and return
 * that line with every occurrence of the key removed by RemoveAll.
 */
#include "web/parameters.h"

#include "util/text.h"

namespace kestrin::web {

std::optional<std::string> ParamByName(const std::vector<std::string>& params,
                                       std::string_view name) {
  for (const std::string& line : params) {
    size_t eq = line.find('=');
    // A line without "=" is a name only, since substr with npos takes the whole line.
    std::string_view line_name = std::string_view(line).substr(0, eq);
    if (!util::EqualsIgnoringCase(line_name, name)) continue;
    // The first line of that name decides, even when its value is empty.
    if (eq == std::string::npos || eq + 1 == line.size()) return std::nullopt;
    return line.substr(eq + 1);
  }
  return std::nullopt;
}

bool ParamPresent(std::string_view param_text, std::string_view key) {
  // A plain substring search, so the key "id=" also matches "userid=1".
  return param_text.find(key) != std::string_view::npos;
}

std::string RemoveAll(std::string_view line, std::string_view key) {
  // An empty key would match at every position and never advance, so the line comes back
  // unchanged.
  if (key.empty()) return std::string(line);
  std::string out;
  size_t begin = 0;
  while (true) {
    size_t at = line.find(key, begin);
    if (at == std::string_view::npos) break;
    out.append(line.substr(begin, at - begin));
    // The search resumes after the removed key, so matches never overlap: "aaa" less "aa" leaves
    // "a".
    begin = at + key.size();
  }
  out.append(line.substr(begin));
  return out;
}

std::optional<std::string> ParamScan(const std::vector<std::string>& params, std::string_view key) {
  std::optional<std::string> value;
  for (const std::string& line : params) {
    // The last matching line wins, unlike in ParamByName: the key "cam=" on the lines "cam=1" and
    // "cam=2" gives "2".
    if (line.find(key) != std::string::npos) value = RemoveAll(line, key);
  }
  return value;
}

std::optional<std::string> ParamFirstLine(const std::vector<std::string>& params,
                                          std::string_view key) {
  if (params.empty() || params.front().find(key) == std::string::npos) return std::nullopt;
  return RemoveAll(params.front(), key);
}

}  // namespace kestrin::web
