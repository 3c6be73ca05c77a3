/*
 * Implements the gate's turn-taking. Get first works under the mutex: it either waits for the
 * camera's running encode and shares its result, or claims one of the encode slots and notes the
 * last JPEG if a reply still holds it. Outside the lock it calls the take callback, then reuses
 * the kept JPEG when the picture is unchanged or encodes a fresh copy. Back under the lock it
 * records the outcome, bumps the camera's finished counter and frees the slot. One condition
 * variable wakes both sharers and slot waiters.
 */
#include "web/live_frame_gate.h"

#include "archive/jpeg_encoder.h"

namespace kestrin::web {
namespace {

constexpr size_t kServiceEncodes = 2;
constexpr std::chrono::milliseconds kServiceWait{2000};
constexpr int kLiveFrameQuality = 100;

}  // namespace

LiveFrameGate::LiveFrameGate(size_t encodes, std::chrono::milliseconds wait, Encode encode)
    : encodes_(encodes), wait_(wait), encode_(std::move(encode)) {}

LiveFrameGate& LiveFrameGate::Service() {
  // The function-local static is built once, on the first call, with thread-safe initialisation
  // from the language; its encoder turns the four-byte BGRX pixels into a JPEG byte vector and
  // copies that into the string.
  static LiveFrameGate gate(
      kServiceEncodes, kServiceWait, [](const Picture& picture, std::string& jpeg) {
        std::vector<uint8_t> bytes;
        if (!archive::EncodeJpeg(picture.pixels.data(), archive::PixelLayout::kBgrx, picture.width,
                                 picture.height, kLiveFrameQuality, bytes)) {
          return false;
        }
        jpeg.assign(bytes.begin(), bytes.end());
        return true;
      });
  return gate;
}

LiveFrameGate::Result LiveFrameGate::Get(int camera, const Take& take) {
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  std::optional<camera::PictureId> kept;
  std::shared_ptr<const std::string> kept_jpeg;
  Picture picture;
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      Camera& state = cameras_[camera];
      if (state.running) {
        // Share the encode that runs.
        const uint64_t seen = state.finished;
        // Waits until finished moves past the value seen now, so the request takes the end of the
        // encode that was running when it arrived; a timeout returns the default Result, whose
        // outcome is kBusy.
        if (!changed_.wait_until(lock, deadline, [&] { return state.finished != seen; })) {
          return {};
        }
        if (state.outcome != Outcome::kJpeg) return {state.outcome, nullptr};
        // The weak pointer resolves only while some reply still holds the JPEG; when none does,
        // the loop starts over.
        if (auto jpeg = state.jpeg.lock()) return {Outcome::kJpeg, std::move(jpeg)};
        continue;  // already sent and gone: a turn of its own
      }
      if (running_ < encodes_) {
        ++running_;
        state.running = true;
        // Locking the weak pointer keeps the last JPEG alive through the take, so a kUnchanged
        // answer can reuse it; with no live JPEG, kept stays empty and take has to copy.
        kept_jpeg = state.jpeg.lock();
        if (kept_jpeg) {
          kept = state.id;
          picture.width = state.width;
          picture.height = state.height;
        }
        break;
      }
      // Wakes when a slot frees or another request starts on this camera; in the second case the
      // next loop pass shares that encode.
      if (!changed_.wait_until(lock, deadline,
                               [&] { return running_ < encodes_ || cameras_[camera].running; })) {
        return {};
      }
    }
  }

  Result result;
  std::optional<camera::PictureId> taken;
  // Saved before take, so a kUnchanged answer whose size differs from the kept one (kept 640x480,
  // reported 800x600) gives kFailed instead of the kept JPEG.
  const uint32_t kept_width = picture.width;
  const uint32_t kept_height = picture.height;
  switch (take(kept, picture)) {
    case camera::FrameTake::kUnchanged:
      if (picture.width == kept_width && picture.height == kept_height) {
        result = {Outcome::kJpeg, kept_jpeg};
        break;
      }
      result.outcome = Outcome::kFailed;
      break;
    case camera::FrameTake::kCopied: {
      auto jpeg = std::make_shared<std::string>();
      if (encode_(picture, *jpeg)) {
        result = {Outcome::kJpeg, std::move(jpeg)};
        // Only a fresh encode sets taken, so reused, failed and missing takes leave the camera's
        // previous id, size and JPEG in place.
        taken = picture.id;
      } else {
        result.outcome = Outcome::kFailed;
      }
      break;
    }
    case camera::FrameTake::kNotYet:
      result.outcome = Outcome::kNoPicture;
      break;
    case camera::FrameTake::kMissing:
      result.outcome = Outcome::kFailed;
      break;
  }
  picture.pixels = {};  // the copy goes before the next turn starts

  {
    std::lock_guard lock(mutex_);
    Camera& state = cameras_[camera];
    state.running = false;
    // finished and outcome change together under the lock, so a sharer that sees the new count
    // reads this request's outcome.
    ++state.finished;
    state.outcome = result.outcome;
    if (taken) {
      state.id = taken;
      state.width = picture.width;
      state.height = picture.height;
      state.jpeg = result.jpeg;
    }
    --running_;
  }
  // notify_all, after the lock is released, because sharers of this camera and requests waiting
  // for any slot wait on the same condition variable.
  changed_.notify_all();
  return result;
}

}  // namespace kestrin::web
