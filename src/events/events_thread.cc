/*
 * Runs the event loop: queued messages are matched against the photo rules kept in memory, and a
 * SaveJob goes to a frame saver for each match. Run alternates between Take, Process and Reload,
 * and rules_ and last_reload_ are touched only on that thread. Everything outside is reached
 * through the hooks; the constructor fills in defaults for some of them, but load_rules,
 * camera_status and record_save must be supplied.
 */
#include "events/events_thread.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "archive/photo_naming.h"

namespace kestrin::events {

platform::DateTime ReloadNeededMark() {
  // ReloadDue compares the absolute gap with kReloadSeconds, so this fixed past date makes the
  // next idle turn reload.
  return platform::MakeLocalDateTime(2021, 1, 1);
}

TEventsThread::TEventsThread(EventQueue& queue, const service::ArchiveSettings& archive,
                             const service::Session& session, service::Metrics& metrics,
                             EventsThreadHooks hooks)
    : queue_(queue),
      archive_(archive),
      session_(session),
      metrics_(metrics),
      hooks_(std::move(hooks)),
      last_reload_(ReloadNeededMark()) {
  if (!hooks_.start_saver)
    hooks_.start_saver = [](archive::SaveJob job) { archive::TSaveThread::Start(std::move(job)); };
  if (!hooks_.now) hooks_.now = [] { return platform::Now(); };
  if (!hooks_.prebuffer) hooks_.prebuffer = [] { return std::chrono::milliseconds(3000); };
  if (!hooks_.camera_range) hooks_.camera_range = [] { return service::CameraRange{}; };
}

void TEventsThread::Start() {
  thread_.Start([this](std::stop_token stop) { Run(stop); });
}

void TEventsThread::Stop() {
  thread_.Stop();
}

void TEventsThread::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (hooks_.turn) hooks_.turn(stop);
    size_t count = 0;
    std::chrono::steady_clock::time_point arrived;
    std::optional<std::string> item = queue_.Take(&count, &arrived);
    // The command only resets the mark. The reload itself waits for a turn that finds the queue
    // empty, because queued events are taken first.
    if (item && *item == kUpdateCommand) {
      last_reload_ = ReloadNeededMark();
      continue;
    }
    // Without rules, an event falls through to the reload branch and is dropped.
    if (item && !rules_.empty()) {
      try {
        Process(*item, arrived);
      } catch (const std::exception&) {
        // A failure ends the processing of this item only.
      }
      // count is the queue length before Take, so 1 means the queue is now empty. With a backlog,
      // the next item is taken without a pause.
      if (count == 1) queue_.WaitFor(stop, kPause);
      continue;
    }
    if (ReloadDue()) {
      Reload();
      // The time is stamped even when Reload did nothing or failed, so a failing database is
      // retried only after kReloadSeconds.
      last_reload_ = hooks_.now();
    } else {
      queue_.WaitFor(stop, kPause);
    }
  }
}

bool TEventsThread::ReloadDue() const {
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(hooks_.now() - last_reload_);
  // The absolute value also makes a clock set back by over a minute count as due. The cast
  // truncates, so 60.9 seconds gives 60, which is not yet due.
  return std::abs(elapsed.count()) > kReloadSeconds;
}

void TEventsThread::Reload() {
  if (!session_.DatabaseKnown()) return;
  std::optional<std::vector<Rule>> rules;
  try {
    rules = hooks_.load_rules();
  } catch (const std::exception&) {
    // Treated like a database that cannot be read: the rules stay in force.
  }
  // A nullopt result or an exception keeps the old rules. An empty vector replaces them, and
  // events are then dropped until rules arrive.
  if (rules) rules_ = std::move(*rules);
}

int32_t TEventsThread::DelayOf(const Rule& rule, const camera::CameraStatus& camera) const {
  if (rule.delay >= 0) return std::min(rule.delay, kMaxDelay);
  if (!camera.frames || !camera.frames->supplier()) return 0;
  // Both values are negative here, and max keeps the one nearer zero. For example, a delay of
  // -5000 with a 3000 ms prebuffer gives -3000.
  return std::max(rule.delay, -static_cast<int32_t>(hooks_.prebuffer().count()));
}

void TEventsThread::Process(const std::string& item,
                            std::chrono::steady_clock::time_point arrived) {
  std::optional<Event> event = ParseEvent(item);
  // The controller becomes part of the file name: never one that leaves the archive.
  if (!event || !archive::IsSafeNamePart(event->controller)) return;
  const Rule* rule = FindRule(rules_, event->controller, event->event_code);
  if (!rule) return;
  metrics_.EventMatched();
  // A camera of another service's range: that service takes the photo.
  const std::optional<int> worker = hooks_.camera_range().WorkerOf(rule->camera);
  if (!worker) return;
  const int index = *worker;

  std::optional<camera::CameraStatus> camera = hooks_.camera_status(index);
  if (!camera || !camera->active) return;

  std::string archive_path = archive_.Path();
  if (archive_path.empty()) return;  // no archive: nothing is saved

  const bool single = rule->multi_frame == 0;
  archive::SaveJob job;
  job.filename = archive::MakePhotoPath(
      archive_path, archive::MakePhotoName(event->controller, event->time, archive_.NameFormat()),
      single ? archive::kSingleFrameKind : archive::kMultiFrameKind);
  job.sdelay = DelayOf(*rule, *camera);
  job.arrived = arrived;
  job.quality = rule->quality;
  // A multi-frame rule asks for five frames per unit of multi_frame, so a multi_frame of 2 gives
  // 10 frames.
  job.framecnt = single ? 1 : static_cast<uint8_t>(5 * rule->multi_frame);
  job.width = static_cast<int32_t>(camera->v_width);
  job.height = static_cast<int32_t>(camera->v_height);
  job.frames = camera->frames;
  job.buff_idx = index;
  hooks_.start_saver(std::move(job));

  // The save is recorded as soon as the saver has been started, not once the file has been
  // written.
  hooks_.record_save(index, archive::MakeLastFileName(event->controller, event->time));
}

}  // namespace kestrin::events
