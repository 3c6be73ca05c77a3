#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "archive/save_thread.h"
#include "archive/shared_pictures.h"
#include "service/camera_range.h"
#include "util/task_pool.h"
#include "util/timer_queue.h"

namespace kestrin::archive {

// The saving side: runs every frame saver of the process on a few threads,
// however many events come, and shares pictures between savers.
//
// Each job gives the file TSaveThread describes (name, format, failures) with
// its timing: the first picture is that of `sdelay` ms after the job's
// arrival (Submit when unset), each further one 200 ms after the previous one.
// Sharing changes no byte: a job's file is the one it would get alone.
// What differs is where the work runs:
//   - a timer thread waits the delays and the 200 ms steps;
//   - the encoder pool (one thread per core) takes the pictures out of the
//     frame stores, ahead of anything else, and encodes them; savers asking
//     for the same camera's picture at the same moment share one copy and one
//     encode per quality (SharedPictures);
//   - each camera (buff_idx) has a writer thread of its own that creates,
//     writes and closes that camera's files, so a slow disk write holds up
//     neither the encoders nor the other cameras' photos.
//
// At most `max_savers` savers are under way at once (each holds its job and a
// timer entry until its delay has passed, at most a minute): a job handed
// over beyond that is skipped, and the skip report installed is told.
class SaveService {
 public:
  // The number of pictures written, or -1 when the file could not be created
  // or written whole, or the job was skipped (0: no picture could be taken,
  // and no file was created).
  using Done = std::function<void(int pictures)>;
  // Called with the number of jobs skipped since the previous call, at the
  // first skip and then at most once per kSkipReportPeriod (at the first skip
  // after it).
  using SkipReport = std::function<void(int64_t skipped)>;

  static constexpr size_t kMaxSavers = 10000;
  static constexpr std::chrono::seconds kSkipReportPeriod{60};

  // `encoders` threads encode (0: one per core).
  explicit SaveService(size_t encoders = 0, size_t max_savers = kMaxSavers);
  SaveService(const SaveService&) = delete;
  SaveService& operator=(const SaveService&) = delete;
  // Ends every saver: one still waiting for its delay or its next picture ends
  // now, its file closed with the pictures written so far (never created when
  // it had none); pictures being encoded or written are finished first. Each
  // saver's `done` is called.
  ~SaveService();

  // The process's saving side, used by TSaveThread::Start. Never destroyed:
  // like a saver thread, it is not waited for when the service stops.
  static SaveService& Instance();

  // Hands the job over and returns at once; `done` (optional) is called on
  // one of the saving side's threads when the saver has ended, or on the
  // calling thread with -1 when the job is skipped.
  void Submit(SaveJob job, Done done = nullptr);

  // Installs the skip report (null: none). Once this returns, the previous
  // one is not called any more. Any thread.
  void SetSkipReport(SkipReport report);

  // Savers under way.
  size_t savers() const { return savers_.load(); }

  // Pictures copied out of frame stores and encoded so far.
  uint64_t copies() const { return pictures_.copies(); }
  uint64_t encodes() const { return pictures_.encodes(); }

  // One writer per camera worker; jobs of other indices share the last.
  static constexpr size_t kWriters = static_cast<size_t>(service::kCameraCount);

 private:
  class Saver;

  void Take(const std::shared_ptr<Saver>& saver);
  // Takes the saver's next picture at its moment, or at once when that is
  // not after `now`.
  void TakeAt(const std::shared_ptr<Saver>& saver, util::TimerQueue::Clock::time_point now);
  void Write(const std::shared_ptr<Saver>& saver, const SharedPictures::Jpeg& jpeg);
  util::TaskPool& WriterOf(const Saver& saver);

  // Counts a skipped job and reports when the period has passed.
  void Skipped();

  // Declared first: the savers that end while the members below go count
  // down last.
  const size_t max_savers_;
  std::atomic<size_t> savers_{0};
  std::mutex report_mutex_;
  SkipReport report_;                                              // guarded by report_mutex_
  int64_t skipped_ = 0;                                            // guarded by report_mutex_
  std::optional<std::chrono::steady_clock::time_point> reported_;  // guarded by report_mutex_

  // The destructor stops the timer first (no more pictures come due); then
  // the encoders and after them the writers finish what they were given.
  util::TimerQueue timer_;
  std::mutex writers_mutex_;
  std::array<std::unique_ptr<util::TaskPool>, kWriters> writers_;  // made on first use
  SharedPictures pictures_;
  util::TaskPool encoders_;
};

}  // namespace kestrin::archive
