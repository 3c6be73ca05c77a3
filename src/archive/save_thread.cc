#include "archive/save_thread.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/block_writer.h"
#include "archive/jpeg_encoder.h"
#include "archive/multi_frame.h"
#include "archive/save_service.h"
#include "platform/file_registry.h"

namespace kestrin::archive {

namespace {

constexpr auto kPauseBetweenPictures = std::chrono::milliseconds(200);

}  // namespace

std::chrono::steady_clock::time_point FirstPictureMoment(
    const SaveJob& job, std::chrono::steady_clock::time_point now) {
  const auto arrived = job.arrived == std::chrono::steady_clock::time_point{} ? now : job.arrived;
  return arrived + std::chrono::milliseconds(job.sdelay);
}

void TSaveThread::Start(SaveJob job) {
  SaveService::Instance().Submit(std::move(job));
}

int TSaveThread::Run(const SaveJob& job) {
  auto moment = FirstPictureMoment(job, std::chrono::steady_clock::now());
  std::this_thread::sleep_until(moment);

  // A second saver of the same path, in this process or another, ends here.
  platform::WritingFileGuard registration(job.filename);
  if (!registration.acquired()) return -1;
  // Created with the first picture: a saver that takes none leaves no file.
  BlockWriter file;
  bool created = false;

  const bool multi = job.framecnt > 1;
  const uint32_t width = job.width > 0 ? static_cast<uint32_t>(job.width) : 0;
  const uint32_t height = job.height > 0 ? static_cast<uint32_t>(job.height) : 0;
  std::vector<uint8_t> frame = job.frames ? job.frames->TakeCopyBuffer() : std::vector<uint8_t>();
  std::vector<uint8_t> jpeg;
  int written = 0;
  auto waited = std::chrono::milliseconds(0);
  for (int i = 1; i <= job.framecnt; ++i) {
    if (!job.frames) break;
    camera::PictureId id;
    camera::FrameTake take =
        job.frames->TakeFrameAt(moment, width, height, std::nullopt, id, frame);
    while (take == camera::FrameTake::kNotYet && waited < kFirstPictureWait) {
      std::this_thread::sleep_for(kFirstPictureRetry);
      waited += kFirstPictureRetry;
      take = job.frames->TakeFrameAt(moment, width, height, std::nullopt, id, frame);
    }
    if (take != camera::FrameTake::kCopied) break;
    if (!EncodeJpeg(frame.data(), PixelLayout::kBgrx, width, height, job.quality, jpeg)) break;
    if (!created) {
      if (!file.Create(job.filename)) {
        job.frames->ReturnCopyBuffer(std::move(frame));
        return -1;
      }
      created = true;
    }
    if (multi) {
      const std::string head = MultiFrameRecordHead(static_cast<int64_t>(jpeg.size()));
      file.Write(head.data(), head.size());
    }
    file.Write(jpeg.data(), jpeg.size());
    if (file.failed()) break;
    ++written;
    if (i == job.framecnt) break;
    moment = job.frames->supplier() ? moment + kPauseBetweenPictures
                                    : std::chrono::steady_clock::now() + kPauseBetweenPictures;
    std::this_thread::sleep_until(moment);
  }
  if (job.frames) job.frames->ReturnCopyBuffer(std::move(frame));
  if (!file.Close()) return -1;
  return written;
}

}  // namespace kestrin::archive
