/*
 * Checks two decisions of the web layer with case tables. RouteFor picks a Route from a RouteInput
 * made of the raw and percent-decoded path, the connected and local flags, the query lines with
 * their joined text, and a LoginResult. CheckLogin turns the cookies and the given user and
 * password into a LoginResult. Each route case builds a WebRequest only to get the parameter text
 * from ParamText, so RouteFor sees the same parameters both as separate lines and as one text.
 */
#include "web/routing.h"

#include <gtest/gtest.h>

#include "util/digests.h"
#include "web/request.h"

namespace kestrin::web {
namespace {

using Cookies = std::vector<std::pair<std::string, std::string>>;

// The cases are grouped by the test that decides them: static files first whatever the state, then
// the not-connected branch, then camera actions that need no login, and last the routes behind the
// login. Each case expects exactly one Route.
TEST(Routing, DecisionsFollowTheTestOrder) {
  constexpr auto kPass = LoginResult::kPassed;
  constexpr auto kAsk = LoginResult::kAskCredentials;
  // connected and local go into the third and fourth RouteInput members, and params stays in the
  // case because RouteInput holds only its address.
  struct Case {
    bool connected;
    bool local;
    const char* raw_path;
    std::vector<std::string> params;
    LoginResult login;
    Route want;
  } cases[] = {
      // Static resources, whatever the state.
      {false, false, "/favicon.ico", {}, kAsk, Route::kFavicon},
      {false, false, "/main.css", {"v=2"}, kAsk, Route::kStylesheet},
      {true, true, "/main.css", {}, kAsk, Route::kStylesheet},
      // Not logged in to the server.
      {false, true, "/rules", {}, kAsk, Route::kRedirectHome},
      {false, true, "/main%2Ecss", {}, kAsk, Route::kRedirectHome},
      {false, true, "/", {"img=3"}, kPass, Route::kServerForm},
      {false, false, "/", {"server_ip=1"}, kAsk, Route::kLocalOnly},
      {false, true, "/", {"server_ip=1"}, kAsk, Route::kApplyServerSettings},
      {false, true, "/", {"xserver_ipx"}, kAsk, Route::kApplyServerSettings},
      {false, true, "/", {}, kAsk, Route::kServerForm},
      // Logged in: camera actions need no login, on any path.
      {true, false, "/rules", {"img=3"}, kAsk, Route::kLiveFrame},
      {true, false, "/", {"img="}, kAsk, Route::kChallenge},  // empty "img" is no "img"
      {true, false, "/", {"restartnow=0"}, kAsk, Route::kCameraRestart},
      {true, false, "/", {"IMG=1", "restartnow=1"}, kAsk, Route::kLiveFrame},
      // Everything else needs the login.
      {true, true, "/", {}, kAsk, Route::kChallenge},
      {true, true, "/exit", {}, LoginResult::kFailedAttempt, Route::kChallenge},
      {true, false, "/exit", {}, kPass, Route::kSignOut},
      {true, false, "/getsaveframe/", {"dvs=1"}, kPass, Route::kSavedFrame},
      {true, false, "/demotest", {"ruleid=1"}, kPass, Route::kDemoEvent},
      {true, false, "/demotest", {}, kPass, Route::kRedirectHome},
      {true, false, "/demotest/", {"c_handle=1"}, kPass, Route::kSaveSettings},
      {true, false, "/rules/", {"c_handle=1"}, kPass, Route::kRules},
      {true, false, "/anything", {"c_handle=1"}, kPass, Route::kSaveSettings},
      {true, false, "/", {"c_handle=1"}, kPass, Route::kSaveSettings},
      {true, false, "/", {}, kPass, Route::kStatusPage},
      {true, false, "/main%2Ecss", {}, kPass, Route::kRedirectHome},
      {true, false, "/nothing", {}, kPass, Route::kRedirectHome},
  };
  // Every case gets a fresh WebRequest, so no parameters carry over from the case before.
  for (const Case& c : cases) {
    WebRequest request;
    request.params = c.params;
    std::string param_text = request.ParamText();
    // Only the path is decoded. The /main%2Ecss cases expect no stylesheet even though the decoded
    // form is /main.css, which shows that static files are matched on the raw path.
    std::string decoded = PercentDecode(c.raw_path, false);
    // The pointer to c.params stays valid for the whole call, because c lives for the loop
    // iteration.
    RouteInput input{c.raw_path, decoded, c.connected, c.local, &c.params, param_text, c.login};
    // The failure message prints every input, so a failing row in the table can be found.
    EXPECT_EQ(RouteFor(input), c.want)
        << c.raw_path << " connected=" << c.connected << " local=" << c.local << " "
        << testing::PrintToString(c.params);
  }
}

// With the eighth RouteInput member set, an img request gets the live frame only after kPassed, on
// any path. restartnow still needs no login, and without a login it wins over img. Without the
// setting, img wins instead, as the IMG case in the first table shows.
TEST(Routing, LiveFrameAfterTheLoginWhenFramesNeedIt) {
  constexpr auto kPass = LoginResult::kPassed;
  constexpr auto kAsk = LoginResult::kAskCredentials;
  constexpr auto kFailed = LoginResult::kFailedAttempt;
  struct Case {
    const char* raw_path;
    std::vector<std::string> params;
    LoginResult login;
    Route want;
  } cases[] = {
      {"/", {"img=1"}, kAsk, Route::kChallenge},
      {"/", {"img=1"}, kFailed, Route::kChallenge},
      {"/", {"img=1"}, kPass, Route::kLiveFrame},
      {"/rules", {"IMG=2"}, kPass, Route::kLiveFrame},  // any path, as without the setting
      {"/exit", {"img=2"}, kPass, Route::kLiveFrame},
      {"/", {"restartnow=1"}, kAsk, Route::kCameraRestart},  // unchanged
      {"/", {"img=1", "restartnow=1"}, kAsk, Route::kCameraRestart},
  };
  for (const Case& c : cases) {
    WebRequest request;
    request.params = c.params;
    std::string param_text = request.ParamText();
    // No path here has escapes, so the raw path serves as the decoded one. Every case is connected
    // and not local.
    RouteInput input{c.raw_path, c.raw_path, true, false, &c.params, param_text, c.login, true};
    EXPECT_EQ(RouteFor(input), c.want) << c.raw_path << " " << testing::PrintToString(c.params);
  }
}

// A missing cookie, or an authfd value of at most ten characters, asks for credentials before any
// password is looked at. An eleven-character value lets the credentials be checked. An empty user
// or password asks again. A wrong password, or the user name in another case, is a failed attempt.
// Only the first authfd cookie counts, and the cookie name must match in case.
TEST(Login, CookieDecidesWhetherCredentialsAreExamined) {
  // CheckLogin is given the stored digest, never the plain password, with "admin" as the expected
  // user.
  const std::string digest = util::PasswordDigest("secret");
  struct Case {
    const char* name;
    Cookies cookies;
    const char* user;
    const char* password;
    LoginResult want;
  } cases[] = {
      {"first visit", {}, "", "", LoginResult::kAskCredentials},
      {"sign-out cookie", {{"authfd", "0"}}, "admin", "secret", LoginResult::kAskCredentials},
      {"ten characters",
       {{"authfd", "1234567890"}},
       "admin",
       "secret",
       LoginResult::kAskCredentials},
      {"eleven characters", {{"authfd", "12345678901"}}, "admin", "secret", LoginResult::kPassed},
      {"no credentials", {{"authfd", "3883740000000"}}, "", "", LoginResult::kAskCredentials},
      {"no password", {{"authfd", "3883740000000"}}, "admin", "", LoginResult::kAskCredentials},
      {"wrong password",
       {{"authfd", "3883740000000"}},
       "admin",
       "wrong",
       LoginResult::kFailedAttempt},
      {"user in other case",
       {{"authfd", "3883740000000"}},
       "Admin",
       "secret",
       LoginResult::kFailedAttempt},
      {"first authfd counts",
       {{"authfd", "0"}, {"authfd", "3883740000000"}},
       "admin",
       "secret",
       LoginResult::kAskCredentials},
      {"first authfd counts (long)",
       {{"authfd", "3883740000000"}, {"authfd", "0"}},
       "admin",
       "secret",
       LoginResult::kPassed},
      {"cookie name is case-sensitive",
       {{"AUTHFD", "3883740000000"}},
       "admin",
       "secret",
       LoginResult::kAskCredentials},
  };
  for (const Case& c : cases) {
    // The arguments are, in order: cookies, the given user, the given password, the expected user
    // and the stored digest.
    EXPECT_EQ(CheckLogin(c.cookies, c.user, c.password, "admin", digest), c.want) << c.name;
  }
}

TEST(Login, PasswordDigestUsesTheEightBitText) {
  // The digest of "пароль" is taken over its Windows-1251 bytes.
  const std::string digest = util::Md5Hex("\xEF\xE0\xF0\xEE\xEB\xFC", true);
  // The password arrives as UTF-8 text, but the digest was made from single-byte text. Passing
  // therefore means CheckLogin digests the eight-bit form of the password.
  EXPECT_EQ(CheckLogin({{"authfd", "3883740000000"}}, "admin", "пароль", "admin", digest),
            LoginResult::kPassed);
}

}  // namespace
}  // namespace kestrin::web
