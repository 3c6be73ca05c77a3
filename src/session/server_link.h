#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "database/camera_addresses.h"
#include "database/database.h"
#include "database/database_worker.h"
#include "events/event_queue.h"
#include "platform/main_loop.h"
#include "service/archive_settings.h"
#include "service/main_log.h"
#include "service/metrics.h"
#include "service/service_facts.h"
#include "service/session.h"
#include "service/settings_file.h"
#include "transport/websocket_client.h"

namespace kestrin::session {

// The link to the access-control server: the Watchdog timer that opens,
// supervises and closes the session, and the session handlers that log in,
// learn the database location and queue the server's events.
//
// The timer ticks and the handlers all run on the main thread, one at a time,
// so the session state they share (ws_client, the connection host) needs no
// lock; what other threads see of the session goes through service::Session.
//
// There is one connection at a time: a new attempt first abandons the one
// before it, whatever state that one is in, and the handlers ignore every
// event of a connection other than the current one. The database work (the
// camera refresh and the check of the rules table) runs on a worker of its
// own and hands its results back to the main thread, so an unreachable or
// silent database server never holds up the timer or the session.
class ServerLink {
 public:
  // Gives camera worker `index` (0..8) a new stream address; does nothing
  // while that worker does not exist. Worker i takes the FB_IPC row of camera
  // number first + i of the service's range (ServiceFacts::cameras).
  using SetCameraUrl = std::function<void(int index, const std::string& url)>;

  // Everything passed in must outlive the link.
  // What the link uses of the service: the session it keeps, the settings
  // file it writes the accepted login to, the archive (no folder: events are
  // not queued), the log, the link metrics, the cipher key and the camera
  // range, and the server's port. All must outlive the link.
  struct Services {
    service::Session& session;
    service::SettingsFile& settings;
    const service::ArchiveSettings& archive;
    service::ServiceLog& log;
    service::Metrics& metrics;
    const service::ServiceFacts& facts;
    int server_port;
  };

  ServerLink(Services services, platform::MainLoop& loop, events::EventQueue& queue,
             database::Database& database, SetCameraUrl set_camera_url);
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;
  // Disables the link if that has not been done.
  ~ServerLink();

  // Enables the Watchdog; the first tick follows after 100 ms. Any thread.
  void Enable();

  // Disables the Watchdog, closes the session with 1000 "bye" and waits (up to
  // a few seconds) until every connection this link made has ended, so that
  // no handler runs afterwards. Not on the main thread.
  void Disable();

  // Sets the Watchdog's interval: the settings page asks for 100 ms after new
  // credentials so that the next tick comes at once. Any thread.
  void SetWatchdogInterval(std::chrono::milliseconds interval);

  // The tick handler; main thread.
  void WatchdogTimer();

  // Session handlers; main thread. OnEventClientRead gets whole messages (the
  // transport joins fragments) and ping and pong frames; a message longer
  // than kMaxMessageBytes is counted in the metrics and dropped unread, as a
  // sign of life.
  void OnEventClientOpen(transport::TWebSocketCustomConnection& aSender);
  void OnEventClientRead(transport::TWebSocketCustomConnection& aSender, bool aFinal, bool aRes1,
                         bool aRes2, bool aRes3, int32_t aCode, const std::string& aData);
  void OnEventClientClose(transport::TWebSocketCustomConnection& aSender, int32_t aCloseCode,
                          const std::string& aCloseReason, bool aClosedByPeer);

 private:
  void Connect(const std::string& host);
  void CloseSilentSession();
  void RefreshCameras();
  void ApplyCameraAddresses(const std::array<std::string, service::kCameraCount>& addresses);
  void OnWelcome(transport::TWebSocketCustomConnection& sender, platform::DateTime arrival);
  void OnDatabaseAnswer(const std::string& text);
  void FinishSetUp(const std::string& error, const database::DatabaseLocation& location);

  Services services_;
  platform::MainLoop& loop_;
  events::EventQueue& queue_;
  database::Database& database_;
  SetCameraUrl set_camera_url_;
  platform::MainLoopTimer watchdog_;

  // Main thread only.
  transport::ConnectionHandle ws_client;
  std::string connection_host_;                           // the address ws_client was opened to
  std::vector<transport::ConnectionHandle> connections_;  // every one not yet ended
  bool disabled_ = false;

  // Last member: stopped first, before anything its results would touch.
  database::DatabaseWorker worker_;
};

}  // namespace kestrin::session
