/*
 * Keeps one camera's newest picture behind a frame mutex that any thread may release, and hands
 * readers copies of it, either raw BGRX or converted to three-byte BGR. Readers bring a width and
 * height read elsewhere and recheck the buffer's size under the mutex, because the buffer may have
 * shrunk since. When an on-demand supplier is set, TakeFrameAt and CopyCurrentFrame ask it
 * instead, naming its pictures by the stream count captured in SetSupplier. A small pool of spare
 * copy buffers, under its own mutex, lets savers reuse memory that is already mapped.
 */
#include "camera/frame_store.h"

#include <cstring>

namespace kestrin::camera {

// The inner std::mutex is held only while testing and setting locked_, so the frame lock itself
// belongs to no thread and unlock may run elsewhere.
void FrameMutex::lock() {
  std::unique_lock guard(mutex_);
  released_.wait(guard, [this] { return !locked_; });
  locked_ = true;
}

bool FrameMutex::try_lock() {
  std::lock_guard guard(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void FrameMutex::unlock() {
  {
    std::lock_guard guard(mutex_);
    locked_ = false;
  }
  // Notifying after the inner mutex is released lets the woken waiter take it at once; one waiter
  // is enough because only one can set locked_.
  released_.notify_one();
}

namespace {

// Bytes of a width x height frame, or 0 when a size is zero.
size_t FrameBytes(uint32_t width, uint32_t height) {
  // Widening to size_t before multiplying keeps large sizes from wrapping: 65535 x 65535 x 4 does
  // not fit in 32 bits.
  return static_cast<size_t>(width) * height * kFrameBytesPerPixel;
}

}  // namespace

void ConvertFrameToPicture(const uint8_t* frame, uint32_t width, uint32_t height,
                           std::vector<uint8_t>& picture) {
  // Three bytes are written per pixel while the source advances four, so a 2 x 1 frame of 8 bytes
  // becomes a 6-byte picture.
  const size_t pixels = static_cast<size_t>(width) * height;
  picture.resize(pixels * kPictureBytesPerPixel);
  uint8_t* out = picture.data();
  for (size_t i = 0; i < pixels; ++i) {
    out[0] = frame[0];
    out[1] = frame[1];
    out[2] = frame[2];
    out += kPictureBytesPerPixel;
    frame += kFrameBytesPerPixel;
  }
}

bool FrameStore::CopyPicture(uint32_t width, uint32_t height, std::vector<uint8_t>& picture) const {
  const size_t bytes = FrameBytes(width, height);
  if (bytes == 0) return false;
  // Reserving before the lock lets the resize inside ConvertFrameToPicture run under the mutex
  // without allocating.
  picture.reserve(bytes / kFrameBytesPerPixel * kPictureBytesPerPixel);
  std::lock_guard lock(mutex_);
  // The buffer is checked only under the mutex, since the decoder may have resized it after the
  // sizes were read.
  if (buffer_.size() < bytes) return false;
  ConvertFrameToPicture(buffer_.data(), width, height, picture);
  return true;
}

bool FrameStore::CopyFrame(uint32_t width, uint32_t height, std::vector<uint8_t>& frame) const {
  const size_t bytes = FrameBytes(width, height);
  if (bytes == 0) return false;
  // Allocate outside the lock so the decoder waits for the copy alone.
  frame.resize(bytes);
  std::lock_guard lock(mutex_);
  if (buffer_.size() < bytes) return false;
  std::memcpy(frame.data(), buffer_.data(), bytes);
  return true;
}

bool FrameStore::CopyCurrentFrame(uint32_t width, uint32_t height,
                                  std::vector<uint8_t>& frame) const {
  // With a supplier the call passes no kept id, so every result but kCopied, including kNotYet,
  // reads as false.
  if (!supplier()) return CopyFrame(width, height, frame);
  PictureId id;
  return TakeFrameAt(PictureSupplier::Clock::now(), width, height, std::nullopt, id, frame) ==
         FrameTake::kCopied;
}

FrameTake FrameStore::TakeFrame(uint32_t width, uint32_t height,
                                const std::optional<PictureId>& kept, PictureId& id,
                                std::vector<uint8_t>& frame) const {
  const size_t bytes = FrameBytes(width, height);
  if (bytes == 0) return FrameTake::kMissing;
  // With a kept id, a first look under the mutex catches an unchanged picture before any
  // allocation is made.
  if (kept) {
    std::lock_guard lock(mutex_);
    if (buffer_.size() < bytes) return FrameTake::kMissing;
    if (decoded_frames_ == 0) return FrameTake::kNotYet;
    id = PictureId{streams_, decoded_frames_};
    if (id == *kept) return FrameTake::kUnchanged;
  }
  // Allocate outside the lock so the decoder waits for the copy alone. The
  // picture may change meanwhile: the copy names the one it took.
  frame.resize(bytes);
  std::lock_guard lock(mutex_);
  // The mutex was released for the resize, so the buffer and count are checked again before
  // copying.
  if (buffer_.size() < bytes) return FrameTake::kMissing;
  if (decoded_frames_ == 0) return FrameTake::kNotYet;
  // The id is read in the same locked section as the memcpy, so it names exactly the bytes copied.
  id = PictureId{streams_, decoded_frames_};
  std::memcpy(frame.data(), buffer_.data(), bytes);
  return FrameTake::kCopied;
}

FrameTake FrameStore::TakeFrameAt(PictureSupplier::Clock::time_point at, uint32_t width,
                                  uint32_t height, const std::optional<PictureId>& kept,
                                  PictureId& id, std::vector<uint8_t>& frame) const {
  std::shared_ptr<PictureSupplier> supplier;
  int64_t stream = 0;
  {
    std::lock_guard lock(supplier_mutex_);
    // Supplier and stream are copied under supplier_mutex_ and Take runs without it; the
    // shared_ptr keeps the supplier alive if SetSupplier replaces it meanwhile.
    supplier = supplier_;
    stream = supplier_stream_;
  }
  if (!supplier) return TakeFrame(width, height, kept, id, frame);
  // The size check is repeated here because the supplier path never reaches TakeFrame.
  if (FrameBytes(width, height) == 0) return FrameTake::kMissing;
  std::optional<int64_t> kept_number;
  // A kept id from another stream number is dropped, so the supplier decodes and copies rather
  // than reporting kUnchanged.
  if (kept && kept->stream == stream) kept_number = kept->number;
  int64_t number = 0;
  const FrameTake take = supplier->Take(at, width, height, kept_number, number, frame);
  id = PictureId{stream, number};
  return take;
}

void FrameStore::SetSupplier(std::shared_ptr<PictureSupplier> supplier) {
  int64_t stream;
  {
    std::lock_guard lock(mutex_);
    // The frame mutex is released before supplier_mutex_ is taken, so this method never holds
    // both.
    stream = streams_;
  }
  std::lock_guard lock(supplier_mutex_);
  supplier_ = std::move(supplier);
  supplier_stream_ = stream;
}

std::shared_ptr<PictureSupplier> FrameStore::supplier() const {
  std::lock_guard lock(supplier_mutex_);
  return supplier_;
}

std::vector<uint8_t> FrameStore::TakeCopyBuffer() {
  std::lock_guard lock(spares_mutex_);
  if (spares_.empty()) return {};
  std::vector<uint8_t> buffer = std::move(spares_.back());
  spares_.pop_back();
  return buffer;
}

void FrameStore::ReturnCopyBuffer(std::vector<uint8_t> buffer) {
  // A store whose pictures are decoded on demand keeps no spare frames
  // between photos that may be minutes apart.
  if (buffer.capacity() == 0 || supplier()) return;
  std::lock_guard lock(spares_mutex_);
  if (spares_.size() < kSpareCopies) spares_.push_back(std::move(buffer));
  // Otherwise `buffer` is freed on return, outside the lock.
}

void FrameStore::DropCopyBuffers() {
  // Declared before the lock, dropped is destroyed after it, so the spare buffers are freed
  // outside spares_mutex_.
  std::vector<std::vector<uint8_t>> dropped;
  std::lock_guard lock(spares_mutex_);
  dropped.swap(spares_);
}

}  // namespace kestrin::camera
