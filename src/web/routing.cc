/*
 * Holds the login test and the routing decision. CheckLogin turns the authfd cookie and the Basic
 * credentials into a LoginResult. RouteFor maps the path, parameters, connection state and login
 * result to one Route, taking the first rule that matches. ChangesState picks out the routes that
 * the handler may serve only to requests from the service's own pages.
 */
#include "web/routing.h"

#include "util/digests.h"
#include "util/text.h"
#include "web/parameters.h"

namespace kestrin::web {
LoginResult CheckLogin(const std::vector<std::pair<std::string, std::string>>& cookies,
                       std::string_view user, std::string_view password,
                       std::string_view server_login, std::string_view server_pass) {
  std::string_view cookie;
  for (const auto& [name, value] : cookies) {
    if (name == "authfd") {
      cookie = value;
      // Only the first authfd cookie counts; later ones are ignored.
      break;
    }
  }
  // The length is counted in characters, not bytes. The sign-out value "0" therefore always leads
  // to a new challenge.
  if (util::CharacterCount(cookie) <= 10) return LoginResult::kAskCredentials;
  if (user.empty() || password.empty()) return LoginResult::kAskCredentials;
  // The user name must match exactly, and the password is compared only as a digest against the
  // stored digest.
  if (user == server_login && util::PasswordDigest(password) == server_pass) {
    return LoginResult::kPassed;
  }
  return LoginResult::kFailedAttempt;
}

Route RouteFor(const RouteInput& in) {
  static const std::vector<std::string> kNoParams;
  // A null parameter list counts as an empty one.
  const std::vector<std::string>& params = in.params ? *in.params : kNoParams;
  const std::string_view path = in.decoded_path;

  // These checks use the raw path and come first, so the icon and the stylesheet are served before
  // any connection or login.
  if (in.raw_path == "/favicon.ico") return Route::kFavicon;
  if (in.raw_path == "/main.css") return Route::kStylesheet;
  if (!in.server_connect) {
    if (in.raw_path != "/") return Route::kRedirectHome;
    if (!in.local_client) return Route::kLocalOnly;
    if (ParamPresent(in.param_text, "server_ip")) return Route::kApplyServerSettings;
    return Route::kServerForm;
  }
  const bool live_frame = ParamByName(params, "img").has_value();
  // "img" and "restartnow" are tested by name before the login check, so they work on any path
  // without logging in.
  if (live_frame && !in.frames_need_login) return Route::kLiveFrame;
  if (ParamByName(params, "restartnow")) return Route::kCameraRestart;
  if (in.login != LoginResult::kPassed) return Route::kChallenge;
  if (live_frame) return Route::kLiveFrame;
  if (path == "/exit") return Route::kSignOut;
  if (path == "/getsaveframe" || path == "/getsaveframe/") return Route::kSavedFrame;
  if ((path == "/demotest" || path == "/demotest/") && ParamPresent(in.param_text, "ruleid=")) {
    return Route::kDemoEvent;
  }
  if (path == "/rules" || path == "/rules/") return Route::kRules;
  // This is tested after the named paths, so "/rules" with "c_handle=" still goes to the rules
  // editor.
  if (ParamPresent(in.param_text, "c_handle=")) return Route::kSaveSettings;
  if (path == "/") return Route::kStatusPage;
  return Route::kRedirectHome;
}

bool ChangesState(Route route, std::string_view param_text) {
  switch (route) {
    case Route::kApplyServerSettings:
    case Route::kSaveSettings:
    case Route::kDemoEvent:
      return true;
    case Route::kRules:
      // Viewing or opening a rule for editing changes nothing; only deleting or saving does.
      return ParamPresent(param_text, "delrule=") || ParamPresent(param_text, "s_handle=");
    default:
      return false;
  }
}

}  // namespace kestrin::web
