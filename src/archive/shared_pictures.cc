/*
 * Shares frame copies and JPEG encodes among one process's savers, with one slot per frame store.
 * Request copies the picture current at the asked moment under the slot's mutex, unless the slot's
 * newest still serves, and then joins, reuses or starts that quality's encode. RunEncode publishes
 * the JPEG to all waiters and hands copy buffers back once no encode needs them.
 */
#include "archive/shared_pictures.h"

#include <algorithm>
#include <optional>

#include "archive/jpeg_encoder.h"

namespace kestrin::archive {

SharedPictures::SharedPictures(Runner run_encode) : run_encode_(std::move(run_encode)) {}

std::shared_ptr<SharedPictures::Slot> SharedPictures::SlotOf(
    const std::shared_ptr<camera::FrameStore>& store) {
  std::lock_guard lock(slots_mutex_);
  auto it = slots_.find(store.get());
  // A slot whose store has gone may be found at a new store's address.
  if (it != slots_.end() && it->second->store.lock() == store) return it->second;
  // Slots of destroyed stores are dropped only here, when a new slot is made.
  std::erase_if(slots_, [](const auto& entry) { return entry.second->store.expired(); });
  auto slot = std::make_shared<Slot>();
  slot->store = store;
  slots_[store.get()] = slot;
  return slot;
}

SharedPictures::Asked SharedPictures::Request(const std::shared_ptr<camera::FrameStore>& store,
                                              std::chrono::steady_clock::time_point at,
                                              uint32_t width, uint32_t height, int quality,
                                              JpegReady ready) {
  if (!store) return Asked::kMissing;
  const std::shared_ptr<Slot> slot = SlotOf(store);
  std::unique_lock lock(slot->mutex);
  slot->on_demand = store->supplier() != nullptr;
  const std::shared_ptr<Picture> latest = slot->latest;
  std::optional<camera::PictureId> kept;
  // The newest picture is offered as kept only when its size matches and it can still serve this
  // quality: its frame is still held, or this quality's encode exists.
  if (latest && latest->width == width && latest->height == height &&
      (!latest->frame.empty() || latest->HasEncode(quality))) {
    kept = latest->id;
  }

  std::vector<uint8_t> buffer = store->TakeCopyBuffer();
  camera::PictureId id;
  // kUnchanged means the current picture is still `kept`; kCopied means a new one was written into
  // `buffer`.
  const camera::FrameTake take = store->TakeFrameAt(at, width, height, kept, id, buffer);
  std::shared_ptr<Picture> picture;
  if (take == camera::FrameTake::kUnchanged) {
    picture = latest;
  } else {
    // A newer picture, or none (the camera was dropped, resized or reconnected): the newest
    // is no longer shared, and its copy goes back once no encode needs it.
    if (latest) {
      latest->superseded = true;
      // With an encode still running, RunEncode returns the frame when the last one ends.
      if (latest->encoding == 0) store->ReturnCopyBuffer(std::move(latest->frame));
    }
    slot->latest = nullptr;
    if (take == camera::FrameTake::kCopied) {
      ++copies_;
      picture = std::make_shared<Picture>();
      picture->id = id;
      picture->width = width;
      picture->height = height;
      picture->frame.swap(buffer);
      slot->latest = picture;
    }
  }
  store->ReturnCopyBuffer(std::move(buffer));  // when it was not used
  if (!picture) return take == camera::FrameTake::kNotYet ? Asked::kNotYet : Asked::kMissing;

  auto encode = std::find_if(picture->encodes.begin(), picture->encodes.end(),
                             [quality](const Encode& e) { return e.quality == quality; });
  // A running encode of this quality takes `ready` as one more waiter; a finished one is handed
  // over at once.
  if (encode != picture->encodes.end()) {
    if (!encode->done) {
      encode->waiting.push_back(std::move(ready));
      return Asked::kJpeg;
    }
    Jpeg jpeg = encode->jpeg;
    // Unlocked first, so that `ready` may call Request again without blocking on the slot's mutex.
    lock.unlock();
    ready(std::move(jpeg));
    return Asked::kJpeg;
  }
  Encode& added = picture->encodes.emplace_back();
  added.quality = quality;
  added.waiting.push_back(std::move(ready));
  // Counted before unlocking, so a superseding request sees a running encode and leaves the frame
  // for RunEncode to return.
  ++picture->encoding;
  ++encodes_;
  lock.unlock();
  // Slot and picture are captured by value, which keeps the frame alive while the encode runs.
  run_encode_([this, slot, picture, quality] { RunEncode(slot, picture, quality); });
  return Asked::kJpeg;
}

void SharedPictures::RunEncode(const std::shared_ptr<Slot>& slot,
                               const std::shared_ptr<Picture>& picture, int quality) {
  std::vector<uint8_t> out;
  const bool ok = EncodeJpeg(picture->frame.data(), PixelLayout::kBgrx, picture->width,
                             picture->height, quality, out);
  const Jpeg jpeg = ok ? std::make_shared<const std::vector<uint8_t>>(std::move(out)) : nullptr;
  std::vector<JpegReady> waiting;
  std::vector<uint8_t> spare;
  {
    std::lock_guard lock(slot->mutex);
    for (Encode& encode : picture->encodes) {
      if (encode.quality != quality) continue;
      encode.done = true;
      encode.jpeg = jpeg;
      waiting.swap(encode.waiting);
    }
    // A camera that decodes on demand converts its picture again cheaply:
    // its copy is not kept past the encodes (its JPEGs are).
    if (--picture->encoding == 0 && (picture->superseded || slot->on_demand)) {
      spare.swap(picture->frame);
    }
  }
  if (const std::shared_ptr<camera::FrameStore> store = slot->store.lock()) {
    store->ReturnCopyBuffer(std::move(spare));
  }
  // Called outside the lock; a null jpeg tells every waiter that the encode failed.
  for (JpegReady& ready : waiting) ready(jpeg);
}

}  // namespace kestrin::archive
