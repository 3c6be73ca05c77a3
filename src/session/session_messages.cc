/*
 * Helps the server session with its messages: it classifies a received message by plain substring
 * search, trims it and converts it from CP1251, builds the login command, and takes the database
 * location out of a database answer.
 */
#include "session/session_messages.h"

#include <nlohmann/json.hpp>

#include "util/bounded_json.h"
#include "util/codepage.h"

namespace kestrin::session {
namespace {

// A JSON value as text: strings as they are, everything else as written.
std::string ValueText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

MessageKind ClassifyMessage(std::string_view text) {
  // The order sets priority: a text holding several markers is an event first. The match is exact,
  // so "type": "event" with a space is not recognised.
  if (text.find(R"("type":"event")") != std::string_view::npos) return MessageKind::kEvent;
  if (text.find(R"("answer":"welcome")") != std::string_view::npos) return MessageKind::kWelcome;
  if (text.find(R"("atype":401)") != std::string_view::npos) return MessageKind::kDatabaseAnswer;
  return MessageKind::kOther;
}

std::string ReceivedText(std::string_view payload) {
  size_t begin = 0;
  size_t end = payload.size();
  while (begin < end && static_cast<unsigned char>(payload[begin]) <= 32) ++begin;
  while (end > begin && static_cast<unsigned char>(payload[end - 1]) <= 32) --end;
  return util::Cp1251ToUtf8(payload.substr(begin, end - begin));
}

std::string LoginMessage(const std::string& login, const std::string& digest) {
  // json dump quotes and escapes login and digest, so quotes in them cannot break the command.
  return R"({"command":"login","user":)" + nlohmann::json(login).dump() + R"(,"password":)" +
         nlohmann::json(digest).dump() + "}";
}

DatabaseAnswer ParseDatabaseAnswer(const std::string& text) {
  DatabaseAnswer answer;
  nlohmann::json root = util::ParseBoundedJson(text);
  // Unparsable or non-object text yields an answer with all three fields empty.
  if (root.is_discarded() || !root.is_object()) return answer;
  auto outer = root.find("answer");
  if (outer == root.end() || !outer->is_object()) return answer;
  std::string* targets[] = {&answer.path, &answer.user, &answer.password};
  const char* names[] = {"path", "user", "password"};
  for (int i = 0; i < 3; ++i) {
    auto member = outer->find(names[i]);
    // Filling stops at the first missing member: with path and password but no user, only path is
    // set.
    if (member == outer->end()) break;
    *targets[i] = ValueText(*member);
  }
  return answer;
}

}  // namespace kestrin::session
