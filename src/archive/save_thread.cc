/*
 * Times a job's first picture and passes every started saver to the shared saving service.
 */
#include "archive/save_thread.h"

#include <chrono>
#include <utility>

#include "archive/save_service.h"

namespace kestrin::archive {

std::chrono::steady_clock::time_point FirstPictureMoment(
    const SaveJob& job, std::chrono::steady_clock::time_point now) {
  // An unset arrival counts from `now`: sdelay -200 gives now minus 200 ms.
  const auto arrived = job.arrived == std::chrono::steady_clock::time_point{} ? now : job.arrived;
  return arrived + std::chrono::milliseconds(job.sdelay);
}

void TSaveThread::Start(SaveJob job) {
  SaveService::Instance().Submit(std::move(job));
}

}  // namespace kestrin::archive
