/*
 * Exercises WebHandler end to end through IdHTTPServer1CommandGet: sign-in challenges and cookies,
 * the status page, the server connection form, saving archive and camera settings, refusal of
 * changes from foreign pages, and throttled camera restarts. The fixture builds a ServiceState
 * over a fresh temporary home folder and wires every WebContext callback to a member vector, so
 * each test can read back exactly what the handler asked for. FakeDatabase stands behind
 * open_database, records each statement and can be told to fail on opening or on one statement.
 * Tests set shared state such as the session, archive limit or cameras_ first, then call
 * MakeHandler and send requests.
 */
#include "web/request_handler.h"
#include "service/service_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "service/archive_settings.h"
#include "support/temp_folder.h"
#include "util/digests.h"

namespace kestrin::web {
namespace {

using std::chrono::milliseconds;

// A database connection that records its statements and can fail on one.
struct FakeDatabase {
  // One recorded call: the SQL text with its bound parameters. Query records through Execute as
  // well, so the list holds both kinds in call order.
  struct Statement {
    std::string sql;
    std::vector<SqlParam> params;
  };
  // Kept in call order; tests compare the exact sequence of SQL texts against what the handler
  // should issue.
  std::vector<Statement> statements;
  std::string open_error;  // non-empty: opening fails with this text
  std::string fail_on;     // a statement text that throws
  // Counts destroyed connections; a save expects exactly 1, including when a statement throws
  // midway.
  int closed = 0;

  // Holds a reference to its FakeDatabase, so the database must outlive every connection; the
  // fixture's db_ member does.
  class Connection : public DatabaseConnection {
   public:
    explicit Connection(FakeDatabase& db) : db_(db) {}
    ~Connection() override { ++db_.closed; }
    void Execute(const std::string& sql, const std::vector<SqlParam>& params) override {
      // The throw comes before push_back, so the failing statement never appears in statements.
      if (sql == db_.fail_on) throw std::runtime_error("statement failed: " + sql);
      db_.statements.push_back({sql, params});
    }
    std::vector<SqlRow> Query(const std::string& sql,
                              const std::vector<SqlParam>& params) override {
      // Delegating to Execute means queries are recorded and can fail like any other statement; no
      // rows are ever returned.
      Execute(sql, params);
      return {};
    }

   private:
    FakeDatabase& db_;
  };
};

// Each test gets its own temporary home with an images folder, and every callback records into a
// member instead of acting, so assertions see the handler's requests without any real cameras,
// database or sleeping.
class WebHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must exist because the archive path points at it; the status page then shows free
    // space, and a refused folder change can be checked against this path.
    std::filesystem::create_directories(home_ / "images");
    service::ServiceConfig config;
    config.home = home_;
    state_ = std::make_unique<service::ServiceState>(config);
    state_->archive().SetPath((home_ / "images").string());
    state_->session().SetCredentials("127.0.0.1", "", "");
  }

  // Builds a new handler on each call; login backoff is read from the handler itself, so tests
  // that follow it across requests keep one handler. The lambdas capture this, so the fixture must
  // outlive the handler.
  WebHandler MakeHandler() {
    WebContext context;
    context.services.emplace(WebServices{state_->session(), state_->archive(), state_->settings(),
                                         state_->log(), state_->metrics(), state_->facts()});
    context.set_watchdog_interval = [this](milliseconds interval) {
      watchdog_intervals_.push_back(interval);
    };
    // Workers 2 to 8 get nullopt, so their blocks on the status page come from the empty-block
    // path; cameras_ is read at request time, so fields set before a request are seen.
    context.read_camera = [this](int index) -> std::optional<CameraStatus> {
      if (index >= 2) return std::nullopt;  // only workers 0 and 1 exist
      return cameras_[index];
    };
    context.set_camera_url = [this](int index, const std::string& url) {
      camera_urls_.emplace_back(index, url);
    };
    // On failure the error text goes into the out-parameter and nullptr is returned; each
    // successful open yields a fresh connection counted in closed when destroyed.
    context.open_database = [this](std::string& error) -> std::unique_ptr<DatabaseConnection> {
      if (!db_.open_error.empty()) {
        error = db_.open_error;
        return nullptr;
      }
      return std::make_unique<FakeDatabase::Connection>(db_);
    };
    context.queue_event = [this](std::string item) { queued_.push_back(std::move(item)); };
    context.restart_camera = [this](int index) { restarts_.push_back(index); };
    // The pause function only records durations, keeping tests fast while letting them check
    // pauses such as the 10000 ms one for server data.
    return WebHandler(context, [this](milliseconds d) { pauses_.push_back(d); });
  }

  void LogIn() {
    // Reuses the current server_ip so signing in does not disturb the address other checks compare
    // against.
    state_->session().SetCredentials(Session().server_ip, "admin", util::PasswordDigest("secret"));
    state_->session().MarkWelcomed(platform::Now(), platform::Now());
  }
  // A copy of the session at this moment; call it again after each request to see changed values.
  service::SessionSnapshot Session() const { return state_->session().Snapshot(); }

  // A request from another machine with a valid sign-in.
  WebRequest Authorized(std::string path, std::vector<std::string> params = {}) {
    WebRequest request;
    // Raw and decoded paths are equal, so the handler has no percent-escape redirect to make.
    request.raw_path = request.decoded_path = std::move(path);
    request.params = std::move(params);
    // Thirteen digits, the same form as the cookie the handler issues; "0" is treated as signed
    // out.
    request.cookies = {{"authfd", "3883740000000"}};
    request.basic_user = "admin";
    request.basic_password = "secret";
    // Peer and local addresses differ, so this client counts as remote.
    request.peer_address = "10.0.0.9";
    request.local_address = "10.0.0.1";
    return request;
  }

  // A missing file reads as an empty string, so a search in it gives npos.
  std::string Settings() {
    std::ifstream in(home_ / "vs_settings.ini", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // True when the settings file holds exactly this line.
  bool SettingsLine(const std::string& line) {
    std::istringstream in(Settings());
    for (std::string l; std::getline(in, l);) {
      // Drops a trailing carriage return so lines written with CRLF still compare equal.
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (l == line) return true;
    }
    return false;
  }

  test_support::TempFolder temp_{"kestrin-web-"};
  // Valid only because temp_ is declared first; members initialize in declaration order.
  const std::filesystem::path home_ = temp_.path();
  std::unique_ptr<service::ServiceState> state_;
  std::vector<milliseconds> watchdog_intervals_;
  std::vector<milliseconds> pauses_;
  CameraStatus cameras_[2];
  std::vector<std::pair<int, std::string>> camera_urls_;
  std::vector<std::string> queued_;
  std::vector<int> restarts_;
  FakeDatabase db_;
};

std::string Cookie(const WebResponse& r, const std::string& name) {
  for (const auto& [n, v] : r.cookies) {
    if (n == name) return v;
  }
  return "<none>";
}

TEST_F(WebHandlerTest, LoginChallengeCookiesAndPauses) {
  LogIn();
  WebHandler handler = MakeHandler();

  // First visit: a 13-digit cookie and a challenge at once.
  WebRequest request = Authorized("/");
  // No cookie at all stands for a first visit.
  request.cookies.clear();
  WebResponse r = handler.IdHTTPServer1CommandGet(request);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.realm, "Access control");
  EXPECT_EQ(Cookie(r, "authfd").size(), 13u);
  EXPECT_TRUE(pauses_.empty());

  // Correct credentials with the sign-out cookie: a new cookie, no pause.
  request.cookies = {{"authfd", "0"}};
  r = handler.IdHTTPServer1CommandGet(request);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Cookie(r, "authfd").size(), 13u);
  EXPECT_TRUE(pauses_.empty());

  // Wrong password: the challenge, held for 3 s by the server, no cookie;
  // the handler's thread does not pause. The address's next connections wait.
  request = Authorized("/");
  request.basic_password = "wrong";
  r = handler.IdHTTPServer1CommandGet(request);
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(r.cookies.empty());
  // The 3 s hold travels on the response for the server to apply, which is why pauses_ stays
  // empty.
  EXPECT_EQ(r.delay, milliseconds(3000));
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(handler.login_backoff().Admit(request.peer_address).kind,
            LoginBackoff::Admission::kWait);

  // Correct credentials: the status page, and the address is let in again.
  r = handler.IdHTTPServer1CommandGet(Authorized("/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.delay, milliseconds(0));
  // A successful sign-in from the same address clears its backoff.
  EXPECT_EQ(handler.login_backoff().Admit(request.peer_address).kind,
            LoginBackoff::Admission::kNow);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<h3>Видеосервер "), std::string::npos);

  // Sign-out.
  r = handler.IdHTTPServer1CommandGet(Authorized("/exit"));
  // Sign-out sets the same "0" value that the second request above was refused with.
  EXPECT_EQ(Cookie(r, "authfd"), "0");
  EXPECT_NE(r.body.find("<body><p>Сеанс завершен</p></body>"), std::string::npos);
}

TEST_F(WebHandlerTest, StatusPageShowsExistingWorkersAndEmptyBlocksForTheRest) {
  LogIn();
  cameras_[0].active = true;
  cameras_[0].url = "udp://@:5000";
  cameras_[0].v_width = 320;
  cameras_[0].v_height = 240;
  // The angle brackets here must come back escaped in the input's value.
  cameras_[1].url = "http://other/<b>";
  WebResponse r = MakeHandler().IdHTTPServer1CommandGet(Authorized("/"));
  EXPECT_NE(r.body.find("value=\"udp://@:5000\"><br>Размер: 320x240"), std::string::npos);
  EXPECT_NE(r.body.find("value=\"http://other/&lt;b&gt;\"><br></td>"), std::string::npos);
  // The ninth camera block is empty because read_camera knows only two workers.
  EXPECT_NE(r.body.find("id=\"url9\" value=\"\"><br></td>"), std::string::npos);
  // The archive folder is real, so its free space is shown.
  EXPECT_NE(r.body.find(" MB свободно на диске "), std::string::npos);
}

// No sign-in is set up: the connection form is gated on the client being local, not on
// credentials.
TEST_F(WebHandlerTest, ServerConnectionFormOnlyForTheLocalMachine) {
  WebHandler handler = MakeHandler();
  WebRequest request;
  request.raw_path = request.decoded_path = "/";
  request.peer_address = "10.0.0.9";
  request.local_address = "10.0.0.1";
  WebResponse r = handler.IdHTTPServer1CommandGet(request);
  EXPECT_NE(r.body.find("<body><p>Доступ разрешен только с локального компьютера</p>"),
            std::string::npos);

  request.peer_address = "::ffff:10.0.0.1";
  r = handler.IdHTTPServer1CommandGet(request);
  EXPECT_NE(r.body.find("name=\"server_ip\" id=\"server_ip\" value=\"127.0.0.1\""),
            std::string::npos);
}

TEST_F(WebHandlerTest, ApplyingServerConnectionData) {
  WebHandler handler = MakeHandler();
  WebRequest request;
  request.raw_path = request.decoded_path = "/";
  request.peer_address = request.local_address = "127.0.0.1";

  // A field missing: nothing changes, still the 10 s pause and the redirect.
  request.params = {"server_ip=10.0.0.5", "server_login=admin", "server_pass="};
  WebResponse r = handler.IdHTTPServer1CommandGet(request);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location, "/");
  // The pause is taken even though the empty password refused the change, so a refused attempt
  // costs as much time as an accepted one.
  EXPECT_EQ(pauses_, std::vector<milliseconds>{milliseconds(10000)});
  EXPECT_TRUE(watchdog_intervals_.empty());
  EXPECT_EQ(Session().server_ip, "127.0.0.1");
  EXPECT_EQ(Session().server_pass, "");

  request.params = {"server_ip=10.0.0.5", "server_login=admin", "server_pass=пароль"};
  r = handler.IdHTTPServer1CommandGet(request);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(Session().server_ip, "10.0.0.5");
  EXPECT_EQ(Session().server_login, "admin");
  EXPECT_EQ(Session().server_pass, util::Md5Hex("\xEF\xE0\xF0\xEE\xEB\xFC", true));
  // Applying new server data sets the watchdog to 100 ms once; pauses_ holds one entry per
  // request, hence two.
  EXPECT_EQ(watchdog_intervals_, std::vector<milliseconds>{milliseconds(100)});
  EXPECT_EQ(pauses_.size(), 2u);
  // Only in memory: the connect section is written after the server's welcome.
  EXPECT_EQ(Settings().find("[connect]"), std::string::npos);
}

TEST_F(WebHandlerTest, SavingSettingsWritesArchiveAndCameras) {
  LogIn();
  // A non-empty database path makes the handler open a connection for the camera addresses.
  state_->session().SetDatabase("/db");
  std::filesystem::create_directories(home_ / "new photos");
  WebResponse r = MakeHandler().IdHTTPServer1CommandGet(
      Authorized("/anything", {"apath=" + (home_ / "new photos").string() + "/", "rewrite=250",
                               "url1=udp://@:1234", "url3=http://cam/x", "c_handle=1"}));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location, "/");
  EXPECT_EQ(state_->archive().Path(), (home_ / "new photos").string());
  EXPECT_EQ(state_->archive().Limit(), 250);
  EXPECT_TRUE(SettingsLine("arch=" + (home_ / "new photos").string()));
  EXPECT_TRUE(SettingsLine("archlimit=250"));

  // Nine deletes, an insert after each non-empty address, every worker told.
  std::vector<std::string> sql;
  for (const auto& s : db_.statements) sql.push_back(s.sql);
  EXPECT_EQ(sql,
            (std::vector<std::string>{
                "DELETE FROM FB_IPC WHERE ID=1", "INSERT INTO FB_IPC (ID,URL) VALUES (:id,:url)",
                "DELETE FROM FB_IPC WHERE ID=2", "DELETE FROM FB_IPC WHERE ID=3",
                "INSERT INTO FB_IPC (ID,URL) VALUES (:id,:url)", "DELETE FROM FB_IPC WHERE ID=4",
                "DELETE FROM FB_IPC WHERE ID=5", "DELETE FROM FB_IPC WHERE ID=6",
                "DELETE FROM FB_IPC WHERE ID=7", "DELETE FROM FB_IPC WHERE ID=8",
                "DELETE FROM FB_IPC WHERE ID=9"}));
  // Index 4 is the second insert: delete 1, insert 1, delete 2, delete 3, insert 3.
  const auto& insert = db_.statements[4].params;
  ASSERT_EQ(insert.size(), 2u);
  EXPECT_EQ(insert[0].name, "id");
  // The database id is one-based (camera 3), while camera_urls_ indices are zero-based (worker 2).
  EXPECT_EQ(std::get<int64_t>(insert[0].value), 3);
  EXPECT_EQ(insert[1].name, "url");
  EXPECT_EQ(std::get<std::string>(insert[1].value), "http://cam/x");
  // Every one of the nine workers is told its address, empty ones included.
  ASSERT_EQ(camera_urls_.size(), 9u);
  EXPECT_EQ(camera_urls_[0], (std::pair<int, std::string>{0, "udp://@:1234"}));
  EXPECT_EQ(camera_urls_[1], (std::pair<int, std::string>{1, ""}));
  EXPECT_EQ(camera_urls_[2], (std::pair<int, std::string>{2, "http://cam/x"}));
  // One connection serves the whole save and is closed after it.
  EXPECT_EQ(db_.closed, 1);
}

TEST_F(WebHandlerTest, SavingSettingsEdgeCases) {
  LogIn();
  const std::string images = (home_ / "images").string();
  WebHandler handler = MakeHandler();

  // A limit that is no whole number and a missing folder are refused with
  // the status page and a message each; the old values stay, in memory and
  // in the file. Without a database the addresses are ignored.
  state_->archive().SetLimit(7);
  WebResponse r = handler.IdHTTPServer1CommandGet(
      Authorized("/", {"rewrite=abc", "apath=/no/such/folder", "url1=x", "c_handle=1"}));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<p><strong>Путь к фотоархиву не изменен: папка «/no/such/folder» не "
                        "найдена</strong></p>"),
            std::string::npos);
  EXPECT_NE(r.body.find("<p><strong>Предел перезаписи архива не изменен: «abc» — не целое "
                        "число; укажите целое число MB от 0 до "),
            std::string::npos);
  // The form still shows the old limit 7 after the refusal.
  EXPECT_NE(r.body.find("name=\"rewrite\" id=\"rewrite\" min=\"0\" max=\"1000000\" value=\"7\">"),
            std::string::npos);
  EXPECT_LT(r.body.find("Главная"), r.body.find("не изменен"));  // the menu line first
  EXPECT_EQ(state_->archive().Limit(), 7);
  EXPECT_EQ(state_->archive().Path(), images);
  // Nothing was accepted, so no settings file is written at all.
  EXPECT_FALSE(std::filesystem::exists(home_ / "vs_settings.ini"));
  EXPECT_TRUE(db_.statements.empty());
  EXPECT_TRUE(camera_urls_.empty());

  // What a message quotes is escaped.
  r = handler.IdHTTPServer1CommandGet(Authorized("/", {"rewrite=<b>", "c_handle=1"}));
  EXPECT_NE(r.body.find("«&lt;b&gt;» — не целое число"), std::string::npos);
  EXPECT_EQ(r.body.find("<b>"), std::string::npos);

  // A limit at or above the archive disk's size is refused; one below it is
  // taken; an unchanged limit is not written again.
  const int64_t disk = service::DiskSizeMb(images).value();
  r = handler.IdHTTPServer1CommandGet(
      Authorized("/", {"rewrite=" + std::to_string(disk), "c_handle=1"}));
  EXPECT_NE(r.body.find(fmt::format("<p><strong>Предел перезаписи архива не изменен: {} MB не "
                                    "меньше размера диска фотоархива ({} MB); укажите целое "
                                    "число MB от 0 до {} (0 отключает перезапись)</strong></p>",
                                    disk, disk, disk - 1)),
            std::string::npos);
  EXPECT_EQ(state_->archive().Limit(), 7);
  r = handler.IdHTTPServer1CommandGet(
      Authorized("/", {"rewrite=" + std::to_string(disk - 1), "c_handle=1"}));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(state_->archive().Limit(), disk - 1);
  EXPECT_TRUE(SettingsLine("archlimit=" + std::to_string(disk - 1)));
  // The change from disk-1 to 0 writes the file; after it is removed, the same 0 is sent again.
  handler.IdHTTPServer1CommandGet(Authorized("/", {"rewrite=0", "c_handle=1"}));
  std::filesystem::remove(home_ / "vs_settings.ini");
  handler.IdHTTPServer1CommandGet(Authorized("/", {"rewrite=0", "c_handle=1"}));
  // An unchanged limit does not recreate the file.
  EXPECT_FALSE(std::filesystem::exists(home_ / "vs_settings.ini"));

  // The database cannot be opened: the error page, escaped; the folder change stays.
  state_->session().SetDatabase("/db");
  db_.open_error = "unavailable <host>";
  std::filesystem::create_directories(home_ / "other");
  r = handler.IdHTTPServer1CommandGet(
      Authorized("/", {"apath=" + (home_ / "other").string(), "c_handle=1"}));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(
      r.body.find(
          "<body><p><strong>Ошибка подключения к БД: unavailable &lt;host&gt;</strong></p></body>"),
      std::string::npos);
  // Unlike the refusal messages, the database error page has no menu line.
  EXPECT_EQ(r.body.find("Главная"), std::string::npos);  // no menu line
  // The folder change is applied before the database is tried, so it survives the failure.
  EXPECT_EQ(state_->archive().Path(), (home_ / "other").string());

  // A failing statement propagates (the server answers 500); the cameras
  // before it are already updated and the connection is closed.
  db_.open_error.clear();
  // Failing at camera 3's delete means workers 0 and 1 were already told; the connection is still
  // closed while the exception unwinds.
  db_.fail_on = "DELETE FROM FB_IPC WHERE ID=3";
  EXPECT_THROW(handler.IdHTTPServer1CommandGet(Authorized("/", {"url1=a", "url2=b", "c_handle=1"})),
               std::runtime_error);
  EXPECT_EQ(camera_urls_.size(), 2u);
  EXPECT_EQ(db_.closed, 1);
}

TEST_F(WebHandlerTest, StaticResourcesAndRedirectsBeforeWelcome) {
  WebHandler handler = MakeHandler();
  WebRequest request;
  request.peer_address = "10.0.0.9";
  request.local_address = "10.0.0.1";
  // No LogIn here: static resources are served before the server's welcome and without
  // credentials.
  request.raw_path = request.decoded_path = "/main.css";
  WebResponse r = handler.IdHTTPServer1CommandGet(request);
  EXPECT_EQ(r.content_type, "text/css");
  EXPECT_EQ(r.body.size(), 576u);

  request.raw_path = request.decoded_path = "/favicon.ico";
  r = handler.IdHTTPServer1CommandGet(request);
  EXPECT_EQ(r.content_type, "image/png");

  // The raw path differs from its decoded form, which is answered with a redirect to "/" instead
  // of the file.
  request.raw_path = "/main%2Ecss";
  request.decoded_path = "/main.css";
  r = handler.IdHTTPServer1CommandGet(request);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location, "/");
}

}  // namespace
}  // namespace kestrin::web

namespace kestrin::web {
namespace {

// Every change request, crossed with every foreign source, must get 403 and leave every recorder
// and setting untouched.
TEST_F(WebHandlerTest, ChangesComeOnlyFromTheServicesOwnPages) {
  struct Change {
    const char* name;
    bool logged_in;
    std::string path;
    std::vector<std::string> params;
  } changes[] = {
      {"settings form", true, "/", {"rewrite=77", "c_handle=1"}},
      {"settings form elsewhere", true, "/x", {"c_handle=1", "apath=/tmp"}},
      {"rule delete", true, "/rules/", {"delrule=1638000000000"}},
      {"rule save", true, "/rules", {"dvs=0012A3B4C5D61", "event=1", "cam=1", "s_handle=1"}},
      {"demo event", true, "/demotest/", {"ruleid=1638000000000"}},
      {"server connection", false, "/", {"server_ip=a", "server_login=b", "server_pass=c"}},
  };
  struct Source {
    const char* fetch_site;
    const char* origin;
    const char* referer;
  } foreign[] = {
      {"cross-site", "", ""},
      {"same-site", "", ""},  // another port or host name of the same site
      {"", "http://127.0.0.1:9999", ""},
      {"", "null", ""},
      {"", "", "http://localhost:8035/"},
  };
  for (const Change& change : changes) {
    for (const Source& source : foreign) {
      LogIn();
      // The server connection change is tested signed out and from the local machine, the state in
      // which that form applies.
      if (!change.logged_in) state_->session().MarkEnded();
      state_->session().SetDatabase("/db");
      state_->archive().SetLimit(5);
      WebHandler handler = MakeHandler();
      WebRequest request = Authorized(change.path, change.params);
      if (!change.logged_in) request.peer_address = request.local_address = "127.0.0.1";
      request.fetch_site = source.fetch_site;
      request.origin = source.origin;
      request.referer = source.referer;
      // Against this host the origin differs only by port and the referer only by host name; both
      // count as foreign.
      request.host = "127.0.0.1:8035";
      WebResponse r = handler.IdHTTPServer1CommandGet(request);
      const std::string what = std::string(change.name) + " from '" + source.fetch_site +
                               source.origin + source.referer + "'";
      EXPECT_EQ(r.status, 403) << what;
      EXPECT_EQ(r.body, "ошибка") << what;
      EXPECT_TRUE(db_.statements.empty() && camera_urls_.empty() && queued_.empty() &&
                  pauses_.empty() && watchdog_intervals_.empty())
          << what;
      EXPECT_EQ(state_->archive().Limit(), 5) << what;
      EXPECT_EQ(Session().server_ip, "127.0.0.1") << what;
    }
  }
}

// Own sources are same-origin, a user-typed "none", a matching Origin, and a request with no such
// headers at all.
TEST_F(WebHandlerTest, OwnPagesChangeAndForeignPagesStillView) {
  LogIn();
  state_->session().SetDatabase("/db");
  WebHandler handler = MakeHandler();
  struct Source {
    const char* fetch_site;
    const char* origin;
  } own[] = {{"same-origin", ""}, {"none", ""}, {"", "http://127.0.0.1:8035"}, {"", ""}};
  for (const Source& source : own) {
    WebRequest request = Authorized("/", {"url1=rtsp://cam", "c_handle=1"});
    request.fetch_site = source.fetch_site;
    request.origin = source.origin;
    request.host = "127.0.0.1:8035";
    // The handler is reused across sources, so the recorder is cleared to count each save's nine
    // updates alone.
    camera_urls_.clear();
    WebResponse r = handler.IdHTTPServer1CommandGet(request);
    EXPECT_EQ(r.status, 302) << source.fetch_site << source.origin;
    EXPECT_EQ(camera_urls_.size(), 9u) << source.fetch_site << source.origin;
  }

  // Pages that change nothing are served whoever links to them.
  for (auto [path, params] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"/", {}}, {"/rules", {"editrule=1638000000000"}}, {"/getsaveframe", {"dvs=1"}}}) {
    WebRequest request = Authorized(path, params);
    request.fetch_site = "same-site";
    EXPECT_NE(handler.IdHTTPServer1CommandGet(request).status, 403) << path;
  }
}

TEST_F(WebHandlerTest, EachCameraRestartsAtMostOnceInFiveSeconds) {
  LogIn();
  WebHandler handler = MakeHandler();
  // The request carries no cookie, credentials or addresses.
  auto restart = [&](const std::string& value) {
    WebRequest request;
    request.raw_path = request.decoded_path = "/";
    request.params = {"restartnow=" + value};
    return handler.IdHTTPServer1CommandGet(request);
  };
  // Twenty quick requests for camera 1 are each answered "restart" but, per restarts_, produce one
  // restart of worker 0.
  for (int i = 0; i < 20; ++i) {
    WebResponse r = restart("1");
    EXPECT_EQ(r.body, "restart");  // every request is answered alike
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  }
  EXPECT_EQ(restart("3").body, "restart");
  EXPECT_EQ(restart("3").body, "restart");
  // Values outside 1 to 9, as with 0 and 10 here, get an empty body and restart nothing.
  EXPECT_EQ(restart("0").body, "");
  EXPECT_EQ(restart("10").body, "");
  // The value is one-based: "1" restarts worker 0 and "3" worker 2, each once despite repeats
  // within five seconds.
  EXPECT_EQ(restarts_, (std::vector<int>{0, 2}));
}

}  // namespace
}  // namespace kestrin::web
