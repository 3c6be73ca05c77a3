/*
 * Serves every web request. IdHTTPServer1CommandGet takes one session snapshot, runs the login
 * test, picks a single Route with RouteFor, and answers 403 to any state-changing route that
 * FromOwnOrigin rejects. It then dispatches to the page builders in this file or to the frame,
 * demo and rules helpers. State kept across requests lives in login_backoff_ (failed logins per
 * peer address) and camera_restarts_ (restarts per camera). ApplyServerSettings stores new server
 * credentials and always pauses before redirecting. SaveSettings first applies and persists
 * archive changes, then saves camera URLs through a private database connection.
 */
#include "web/request_handler.h"

#include <filesystem>

#include <fmt/format.h>

#include "service/archive_settings.h"
#include "service/settings_file.h"
#include "util/digests.h"
#include "web/demo_event.h"
#include "web/favicon.h"
#include "web/frame_viewer.h"
#include "web/page.h"
#include "web/parameters.h"
#include "web/request_origin.h"
#include "web/rules_editor.h"
#include "web/status_page.h"

namespace kestrin::web {
namespace {

using std::chrono::milliseconds;

// ApplyServerSettings waits this long through pause_ before redirecting home, whether or not new
// credentials were stored.
constexpr milliseconds kServerSettingsPause{10000};
// After new credentials, the watchdog interval is set to this value so the next supervision pass
// comes almost at once.
constexpr milliseconds kWatchdogAtOnce{100};
// The window given to camera_restarts_: within any 5000 ms, each camera is restarted at most once.
constexpr milliseconds kCameraRestartInterval{5000};

}  // namespace

WebHandler::WebHandler(WebContext context, Pause pause)
    : context_(std::move(context)),
      pause_(std::move(pause)),
      camera_restarts_(kCameraRestartInterval) {}

WebResponse WebHandler::IdHTTPServer1CommandGet(const WebRequest& request) {
  // Every request decides from one copy of the session, taken at its start.
  const service::SessionSnapshot session = context_.services->session.Snapshot();
  // Computed once, so routing, ChangesState and the rules editor all test the same parameter text.
  const std::string param_text = request.ParamText();

  RouteInput input;
  input.raw_path = request.raw_path;
  input.decoded_path = request.decoded_path;
  input.server_connect = session.server_connect;
  // This only matters while not connected: RouteFor then sends clients on other machines to
  // kLocalOnly.
  input.local_client = IsLocalClient(request.peer_address, request.local_address);
  input.params = &request.params;
  input.param_text = param_text;
  input.frames_need_login = context_.frames_need_login;
  // While not connected, credentials are never examined. RouteFor returns from its unconnected
  // branch before it looks at login.
  input.login = session.server_connect
                    ? CheckLogin(request.cookies, request.basic_user, request.basic_password,
                                 session.server_login, session.server_pass)
                    : LoginResult::kAskCredentials;

  // A passed login clears this peer's failed-attempt record. Failed attempts are counted only in
  // LoginChallenge.
  if (input.login == LoginResult::kPassed) login_backoff_.Passed(request.peer_address);

  const Route route = RouteFor(input);
  // A change comes only from the service's own pages: the "authfd" cookie is
  // SameSite=Strict, so another site's page gets the challenge above, and a
  // page of the same site on another port or host name is refused here.
  if (ChangesState(route, param_text) &&
      !FromOwnOrigin({request.fetch_site, request.origin, request.referer, request.host})) {
    // The refusal is plain text without the page frame, so a foreign page learns nothing from it.
    WebResponse refused = WebResponse::PlainText("ошибка");
    refused.status = 403;
    return refused;
  }

  switch (route) {
    case Route::kFavicon:
      return WebResponse::Picture("image/png", std::string(FaviconPng()));
    case Route::kStylesheet:
      return WebResponse::Picture("text/css", std::string(kStylesheet));
    case Route::kRedirectHome:
      return WebResponse::Redirect("/");
    case Route::kLocalOnly:
      return WebResponse::Page("<p>Доступ разрешен только с локального компьютера</p>");
    case Route::kApplyServerSettings:
      return ApplyServerSettings(request);
    case Route::kServerForm:
      return WebResponse::Page(ServerFormBody(session.server_ip, session.server_login));
    case Route::kChallenge:
      // The login result decides between a delayed challenge with no cookie and a challenge that
      // sets a new cookie.
      return LoginChallenge(input.login, request.peer_address);
    case Route::kSignOut: {
      WebResponse response = WebResponse::Page("<p>Сеанс завершен</p>");
      // "0" is only one character. CheckLogin needs a cookie longer than 10 characters, so the
      // next request gets kAskCredentials and a fresh cookie.
      response.cookies.emplace_back("authfd", "0");
      return response;
    }
    case Route::kSaveSettings:
      return SaveSettings(request, session);
    case Route::kStatusPage:
      return StatusPage();
    case Route::kLiveFrame:
      // "img" is present, because RouteFor picked this route by that name. The empty fallback is
      // never used here.
      return LiveFrameReply(ParamByName(request.params, "img").value_or(""), context_.read_camera,
                            context_.services->facts.cameras());
    case Route::kCameraRestart:
      return CameraRestart(request);
    case Route::kSavedFrame:
      return SavedFrameReply(request.params, context_.services->archive.Path(),
                             context_.services->archive.NameFormat());
    case Route::kDemoEvent:
      return DemoEventReply(request.params, session.db_path, context_);
    case Route::kRules:
      return RulesEditor(context_).Handle(request.params, param_text, session.db_path);
  }
  // Reached only when route holds a value outside the enumeration.
  return WebResponse::Redirect("/");
}

WebResponse WebHandler::CameraRestart(const WebRequest& request) {
  // A value that CameraNumber cannot map into the range uses up no rate-limit slot. It is passed
  // on as it is, with the restart callback.
  const std::string value = ParamByName(request.params, "restartnow").value_or("");
  const service::CameraRange range = context_.services->facts.cameras();
  std::optional<int> camera = CameraNumber(value, range);
  // Allow takes the camera's slot for the interval. A repeat within 5000 ms gets the same reply
  // but a null callback, so nothing restarts.
  if (camera && !camera_restarts_.Allow(*camera)) {
    return CameraRestartReply(value, nullptr, range);  // the same answer, no restart
  }
  return CameraRestartReply(value, context_.restart_camera, range);
}

WebResponse WebHandler::LoginChallenge(LoginResult login, const std::string& peer_address) {
  // For a wrong password, the metric counts it and the backoff supplies the delay. No cookie is
  // set, so the browser keeps its current one and retries.
  if (login == LoginResult::kFailedAttempt) {
    if (context_.services) context_.services->metrics.WebLoginFailed();
    WebResponse response = WebResponse::Challenge();
    response.delay = login_backoff_.Failed(peer_address);
    return response;
  }
  WebResponse response = WebResponse::Challenge();
  // A new authfd cookie. Its value must stay longer than 10 characters, or CheckLogin would never
  // examine the credentials sent with it.
  response.cookies.emplace_back("authfd", std::to_string(MillisSince1900Now()));
  return response;
}

WebResponse WebHandler::ApplyServerSettings(const WebRequest& request) {
  ServerSettings settings = ParseServerSettings(request.params);
  // All three fields must be non-empty to store anything. Otherwise the request only pauses and
  // redirects.
  if (!settings.ip.empty() && !settings.login.empty() && !settings.password.empty()) {
    // Only the digest is kept. CheckLogin compares PasswordDigest(password) with this stored
    // value.
    std::string digest = util::PasswordDigest(settings.password);
    context_.services->session.SetCredentials(settings.ip, settings.login, digest);
    // The next supervision pass tries the new data at once.
    if (context_.set_watchdog_interval) context_.set_watchdog_interval(kWatchdogAtOnce);
  }
  // This blocks the request thread for up to kServerSettingsPause, even when nothing was stored.
  pause_(kServerSettingsPause);
  return WebResponse::Redirect("/");
}

// Takes its own session snapshot, separate from the one taken for the request, so the page shows
// the latest message.
WebResponse WebHandler::StatusPage(std::vector<std::string> notices) {
  const WebServices& services = *context_.services;
  StatusSnapshot snapshot;
  snapshot.program_version = services.facts.program_version();
  snapshot.vlc_version = services.facts.vlc_version();
  snapshot.service_started = services.facts.service_started();
  const service::SessionSnapshot session = services.session.Snapshot();
  snapshot.session_started = session.session_started;
  snapshot.last_message = session.last_message;
  snapshot.archive_path = services.archive.Path();
  snapshot.free_space = FreeSpaceOf(snapshot.archive_path);
  snapshot.archive_limit = services.archive.Limit();
  snapshot.range = services.facts.cameras();
  for (int i = 0; i < snapshot.range.count(); ++i) {
    // With no camera reader, every camera entry keeps its default value.
    if (!context_.read_camera) break;
    if (std::optional<CameraStatus> camera = context_.read_camera(i)) {
      // Entries are filled by position i. A camera whose reader returns nothing keeps its default
      // entry.
      snapshot.cameras[static_cast<size_t>(i)] = std::move(*camera);
    }
  }
  snapshot.form_mark = MillisSince1900Now();
  snapshot.notices = std::move(notices);
  return WebResponse::Page(StatusPageBody(snapshot));
}

WebResponse WebHandler::SaveSettings(const WebRequest& request,
                                     const service::SessionSnapshot& session) {
  const WebServices& services = *context_.services;
  const service::CameraRange range = services.facts.cameras();
  const SettingsForm form = ParseSettingsForm(request.params, range);

  std::optional<std::string> folder;
  // An empty folder field means no folder change is asked for, so nullopt is passed instead of a
  // normalized empty path.
  if (!form.folder.empty()) folder = NormalizeArchiveFolder(form.folder);
  // The review decides which of the folder and the limit take effect. Each accepted value is
  // applied in memory and also written under section "main".
  const service::ArchiveChange change = service::ReviewArchiveChange(
      folder, form.limit, services.archive.Path(), services.archive.Limit());
  if (change.limit) {
    services.archive.SetLimit(*change.limit);
    services.settings.Write("main", "archlimit", std::to_string(*change.limit));
  }
  if (change.folder) {
    services.archive.SetPath(*change.folder);
    services.settings.Write("main", "arch", *change.folder);
  }
  // A refused value keeps the one in force; the page says why.
  const std::vector<std::string> notices = ArchiveRefusalNotices(change, form);
  // If nothing was refused, the reply redirects home. Otherwise it re-renders the status page with
  // the refusal notices on top.
  auto done = [&] { return notices.empty() ? WebResponse::Redirect("/") : StatusPage(notices); };

  // Without a database path, the archive changes stand but the camera URLs are neither saved nor
  // applied.
  if (session.db_path.empty()) return done();

  // This default message stays only if open_database is missing or does not replace it.
  std::string error = "database layer unavailable";
  std::unique_ptr<DatabaseConnection> db;
  if (context_.open_database) db = context_.open_database(error);
  // When the database cannot be opened, the archive changes already applied are kept. The page
  // shows the notices followed by the database error.
  if (!db) return WebResponse::Page(NoticeParagraphs(notices) + DatabaseErrorBody(error));

  // Position i maps to the stored camera number range.NumberOf(i). Each URL goes to the database
  // first, then to the running camera.
  for (int i = 0; i < range.count(); ++i) {
    const std::string& url = form.urls[static_cast<size_t>(i)];
    database::SaveCameraAddress(*db, range.NumberOf(i), url);
    if (context_.set_camera_url) context_.set_camera_url(i, url);
  }
  db.reset();  // closes the connection under the database lock
  return done();
}

}  // namespace kestrin::web
