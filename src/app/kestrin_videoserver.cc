/*
 * Brings the video service up and down. The constructor builds the camera workers and the server
 * link. ServiceStart loads the libraries and settings and starts every worker, and ServiceStop
 * takes them down so that each component's callers are stopped before it. The web context,
 * event-thread hooks, server link and save-service skip report reach back through lambdas that
 * capture this, so each is stopped or cleared before the object goes. Savers instead hold the
 * metrics through a shared pointer because they may finish later. Every index-taking path goes
 * through Camera, which maps anything outside the array to nullptr.
 */
#include "app/kestrin_videoserver.h"

#include <fmt/format.h>

#include "archive/save_service.h"
#include "database/database_adapter.h"
#include "database/database_rules.h"
#include "platform/file_system.h"
#include "platform/local_time.h"
#include "platform/machine_id.h"
#include "platform/systemd.h"
#include "service/startup.h"
#include "service/version.h"

namespace kestrin::app {

TKestrinVideoserver::TKestrinVideoserver(service::ServiceConfig config, platform::MainLoop& loop)
    : loop_(loop), state_(std::move(config)) {
  // Every slot of cameras_ gets a worker whose index is its array position, whether or not the
  // camera range uses it; RefreshMetrics and StatusText dereference the slots without a null
  // check.
  for (int i = 0; i < service::kCameraCount; ++i) {
    cameras_[i] = std::make_unique<camera::TVLCThread>(
        i, vlc_.api(),
        camera::TVLCThread::Services{state_.log(), state_.shared_metrics(), state_.facts()});
  }
  // URL changes from the link go through SetCameraUrl, so an index outside the array does nothing
  // instead of indexing cameras_.
  server_link_ = std::make_unique<session::ServerLink>(
      session::ServerLink::Services{state_.session(), state_.settings(), state_.archive(),
                                    state_.log(), state_.metrics(), state_.facts(),
                                    state_.config().server_port},
      loop_, event_queue_, database_,
      [this](int index, const std::string& url) { SetCameraUrl(index, url); });
}

TKestrinVideoserver::~TKestrinVideoserver() {
  // The skip report set in ServiceStart captures this, and the SaveService singleton outlives the
  // service, so it is cleared here as well as at stop.
  archive::SaveService::Instance().SetSkipReport(nullptr);
}

camera::TVLCThread* TKestrinVideoserver::Camera(int index) {
  // With kCameraCount slots, -1 or kCameraCount gives nullptr, and every caller treats nullptr as
  // "no such camera".
  return index >= 0 && index < service::kCameraCount ? cameras_[index].get() : nullptr;
}

void TKestrinVideoserver::SetCameraUrl(int index, const std::string& url) {
  if (camera::TVLCThread* camera = Camera(index)) camera->SetUrl(url);
}

std::optional<camera::CameraStatus> TKestrinVideoserver::CameraStatusOf(int index) {
  if (camera::TVLCThread* camera = Camera(index)) return camera->Status();
  return std::nullopt;
}

bool TKestrinVideoserver::ServiceStart() {
  state_.facts().set_program_version(
      fmt::format("{}.{}.{}", KESTRIN_VERSION_MAJOR, KESTRIN_VERSION_MINOR, KESTRIN_VERSION_PATCH));
  state_.facts().set_service_started(platform::Now());
  state_.session().Reset();

  // The event thread is running before the settings are read; its prebuffer hook returns the
  // VideoOptions default held in prebuffer_ms_ until the value from the settings is stored further
  // down.
  events_thread_ = std::make_unique<events::TEventsThread>(
      event_queue_, state_.archive(), state_.session(), state_.metrics(), MakeEventsThreadHooks());
  events_thread_->Start();
  // The saving side outlives the service: the report is taken back at stop.
  archive::SaveService::Instance().SetSkipReport([this](int64_t skipped) {
    state_.TryLog(fmt::format("снимок пропущен: ожидают сохранения {} снимков (пропущено: {})",
                              archive::SaveService::kMaxSavers, skipped));
  });

  state_.log().MainLog("Запуск службы");

  // Both libraries load before any camera starts, and failing either ends the start. The VLC
  // version is read only after a successful load because reading it calls into the library.
  if (!service::LoadDatabaseClient(state_.config().home, state_.log(), database_client_))
    return false;
  if (!vlc_.LoadVlc(state_.config().vlc_dir, state_.log())) return false;
  state_.facts().set_vlc_version(vlc_.api().get_version());

  state_.facts().set_sekey(platform::ReadMachineKey());
  service::ReadSettings(state_);
  const service::OperationsSettings operations = service::ReadOperationsSettings(state_.settings());
  // A range that cannot be read fails the start: a guess could photograph
  // another service's cameras or none.
  const std::string range_text = state_.settings().Read("main", "cameras", "");
  const service::CameraRangeReading range = service::ParseCameraRange(range_text);
  // Any fault ParseCameraRange reports is logged together with the text as read and refuses the
  // start.
  if (range.fault != service::CameraRangeFault::kNone) {
    state_.log().MainLog(service::CameraRangeRefusal(range_text, range.fault));
    return false;
  }
  // The range is published in facts before the cameras start; the camera_range hook and StatusText
  // read it from there.
  state_.facts().set_cameras(range.range);
  state_.metrics().SetCameraRange(range.range);
  // A certificate that does not load fails the start: the administration is
  // never served in clear text when HTTPS was asked for.
  web::WebContext web_context = MakeWebContext();
  web_context.frames_need_login = operations.frames_need_login;
  IdHTTPServer1 = std::make_unique<web::WebServer>(std::move(web_context));
  if (operations.https()) {
    // An empty string means success. A missing certificate or key path becomes an error without
    // calling UseTls; otherwise the error text is whatever UseTls returns.
    std::string error =
        operations.certificate_file.empty() || operations.key_file.empty()
            ? std::string("web/certfile and web/keyfile must both be set")
            : IdHTTPServer1->UseTls(operations.certificate_file, operations.key_file);
    if (!error.empty()) {
      state_.log().MainLog("ОШИБКА: HTTPS не настроен: " + error);
      return false;
    }
  }

  // Reached only after the range and HTTPS checks pass, so a refused start never enables the
  // server link.
  server_link_->Enable();
  state_.facts().set_video(operations.video);
  prebuffer_ms_ = operations.video.prebuffer_ms;
  for (auto& camera : cameras_) camera->Start();
  // Unlike a bad range or certificate, a web or picture server that fails to start is only logged,
  // and the start still succeeds.
  if (const int port = state_.config().web_port; IdHTTPServer1->Start(port)) {
    state_.log().MainLog(fmt::format("Вебсервер(порт {}) запущен", port));
  } else {
    state_.log().MainLog(fmt::format("ОШИБКА: Вебсервер(порт {}) не запущен", port));
  }
  pic_server_ = std::make_unique<picserver::PicServer>(
      picserver::PicServer::Services{state_.archive(), state_.log(), state_.metrics()});
  if (!pic_server_->Start(state_.config().picture_port)) {
    state_.log().MainLog(
        fmt::format("ОШИБКА: Сервер фотографий(порт {}) не запущен", state_.config().picture_port));
  }
  clear_thread_ = MakeClearThread();
  clear_thread_->Start();

  StartMetrics(operations);
  // Started last, once everything it reports on exists: it watches the heartbeat the event thread
  // beats and takes its text from StatusText.
  keep_alive_ = std::make_unique<KeepAlive>(loop_, event_heartbeat_, platform::WatchdogTimeout(),
                                            [this] { return StatusText(); });
  keep_alive_->Start();
  return true;
}

events::EventsThreadHooks TKestrinVideoserver::MakeEventsThreadHooks() {
  events::EventsThreadHooks hooks;
  hooks.load_rules = [this] { return database::LoadRules(database_); };
  hooks.prebuffer = [this] { return std::chrono::milliseconds(prebuffer_ms_.load()); };
  hooks.camera_range = [this] { return state_.facts().cameras(); };
  hooks.camera_status = [this](int index) { return CameraStatusOf(index); };
  hooks.record_save = [this](int index, const std::string& lastfilename) {
    if (camera::TVLCThread* camera = Camera(index)) camera->RecordSave(lastfilename);
  };
  // Savers may outlive the service object: they hold the metrics themselves.
  hooks.start_saver = [metrics = state_.shared_metrics()](archive::SaveJob job) {
    metrics->SaverStarted();
    // The duration passed to SaverEnded runs from submission to the completion callback, so it
    // includes any time the job spends inside SaveService as well as the save itself.
    const auto matched = std::chrono::steady_clock::now();
    archive::SaveService::Instance().Submit(std::move(job), [metrics, matched](int pictures) {
      // A saver counts as successful only when it produced at least one picture.
      metrics->SaverEnded(pictures > 0, std::chrono::steady_clock::now() - matched);
    });
  };
  hooks.turn = [this](std::stop_token stop) {
    // Every turn refreshes the heartbeat that gates the keep-alives and hands the thread's stop
    // token to the hang diagnostic.
    event_heartbeat_.Beat();
    hang_diagnostic_.EventThreadTurn(stop);
  };
  return hooks;
}

std::unique_ptr<archive::TClearThread> TKestrinVideoserver::MakeClearThread() {
  archive::CleanupFileSystem file_system;
  file_system.remove_file = [metrics = state_.shared_metrics()](const std::string& path) {
    // The size is read before removal because it cannot be read afterwards. Bytes are counted only
    // when the size was known and the removal succeeded.
    const std::optional<int64_t> size = platform::EntrySize(path);
    if (!platform::RemoveFile(path)) return false;
    if (size) metrics->ArchiveBytesRemoved(*size);
    return true;
  };
  // With this 60-second interval, pruning is checked once a minute or sooner when the archive
  // settings change revision.
  return std::make_unique<archive::TClearThread>(state_.archive(), std::chrono::seconds(60),
                                                 std::move(file_system));
}

void TKestrinVideoserver::StartMetrics(const service::OperationsSettings& settings) {
  if (!settings.metrics_enabled()) return;
  // Installed before the endpoint starts; if the start fails it is removed again, so no refresh
  // hook is left pointing into this object.
  state_.metrics().SetRefresh([this](service::Metrics& metrics) { RefreshMetrics(metrics); });
  std::string error = metrics_endpoint_.Start(settings.metrics_address, settings.metrics_port);
  if (error.empty()) {
    state_.log().MainLog(fmt::format("Метрики(порт {}) запущены", settings.metrics_port));
  } else {
    state_.metrics().SetRefresh(nullptr);
    state_.log().MainLog(
        fmt::format("ОШИБКА: Метрики(порт {}) не запущены: {}", settings.metrics_port, error));
  }
}

void TKestrinVideoserver::RefreshMetrics(service::Metrics& metrics) {
  const int count = state_.facts().cameras().count();
  // Only workers 0 to count-1 are reported, where count is the size of the published camera range.
  for (int i = 0; i < count; ++i) metrics.SetCameraStreaming(i, cameras_[i]->Status().active);
  const std::string archive = state_.archive().Path();
  // When the archive path is empty or FreeBytes gives nothing, the free-space gauge keeps its
  // previous value.
  if (const std::optional<uint64_t> free =
          archive.empty() ? std::nullopt : platform::FreeBytes(archive)) {
    metrics.SetArchiveFreeBytes(static_cast<int64_t>(*free));
  }
  const service::SessionSnapshot session = state_.session().Snapshot();
  metrics.SetLinkState(session.server_connect, !session.db_path.empty());
}

std::string TKestrinVideoserver::StatusText() {
  int streaming = 0;
  // Every worker is counted, including those outside the range.
  for (auto& camera : cameras_) streaming += camera->Status().active ? 1 : 0;
  const service::CameraRange range = state_.facts().cameras();
  std::string line = StatusLine(streaming, state_.metrics().PhotosToday());
  if (!range.IsDefault()) line += ", cameras " + range.Text();
  return line;
}

web::WebContext TKestrinVideoserver::MakeWebContext() {
  // Each hook captures this. ServiceStop stops the web server before the cameras and the event
  // thread, so no request reaches them through these hooks afterwards.
  web::WebContext context;
  context.services.emplace(web::WebServices{state_.session(), state_.archive(), state_.settings(),
                                            state_.log(), state_.metrics(), state_.facts()});
  context.set_watchdog_interval = [this](std::chrono::milliseconds interval) {
    server_link_->SetWatchdogInterval(interval);
  };
  context.read_camera = [this](int index) { return CameraStatusOf(index); };
  context.set_camera_url = [this](int index, const std::string& url) { SetCameraUrl(index, url); };
  context.restart_camera = [this](int index) {
    if (camera::TVLCThread* camera = Camera(index)) camera->RequestRestart();
  };
  context.open_database = database::DatabaseOpener(database_);
  // Web requests feed the same queue that the event thread and the server link were given.
  context.queue_event = [this](std::string item) { event_queue_.Put(std::move(item)); };
  return context;
}

void TKestrinVideoserver::ServiceStop() {
  // The keep-alives end first: what follows takes the event thread down.
  if (keep_alive_) keep_alive_->Stop();
  // The endpoint and its refresh hook go before any camera stops, because RefreshMetrics reads
  // every worker's status.
  metrics_endpoint_.Stop();
  state_.metrics().SetRefresh(nullptr);
  // Only pointers created in ServiceStart are checked for null; server_link_ exists from
  // construction.
  if (pic_server_) pic_server_->Stop();
  server_link_->Disable();
  // The web server stops before anything it uses is released.
  if (IdHTTPServer1) IdHTTPServer1->Stop();
  for (auto& camera : cameras_) camera->Stop();
  // The event thread stops after the cameras and before the cleaner. The heartbeat it beats
  // outlives it, and the keep-alives that read the heartbeat were already stopped.
  if (events_thread_) events_thread_->Stop();
  if (clear_thread_) clear_thread_->Stop();
  // Cleared only after the event thread, which submits saves, has stopped.
  archive::SaveService::Instance().SetSkipReport(nullptr);
  state_.log().MainLog("Остановка службы");
}

}  // namespace kestrin::app
