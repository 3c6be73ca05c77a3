#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "camera/frame_store.h"

namespace kestrin::web {

// Keeps the live frame ("img") from exhausting the machine when many clients
// ask at once: at most a fixed number of pictures are copied and encoded at
// the same time, and the requests for one camera share an encode:
// - a request that comes while a picture of its camera is being encoded
//   waits for that encode and gets its JPEG;
// - a request that finds the camera's picture unchanged since an encode whose
//   JPEG is still being sent gets that JPEG, without copying the picture;
// - a request that can neither share nor get its turn within the wait gets
//   kBusy.
// A JPEG is kept only while a reply holds it. Safe to call from any thread.
class LiveFrameGate {
 public:
  // One picture of a camera: its id in the camera's frame store, its size
  // and its four-byte pixels (see camera::FrameStore).
  struct Picture {
    camera::PictureId id;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
  };
  // Takes the camera's current picture into `picture` as FrameStore::TakeFrame
  // does: with `kept` equal to the current id, kUnchanged and no copy.
  using Take = std::function<camera::FrameTake(const std::optional<camera::PictureId>& kept,
                                               Picture& picture)>;
  // Encodes `picture` into `jpeg`; false on failure.
  using Encode = std::function<bool(const Picture& picture, std::string& jpeg)>;

  enum class Outcome {
    kJpeg,       // `jpeg` holds the picture
    kNoPicture,  // the camera has delivered no picture yet
    kFailed,     // the picture could not be copied or encoded
    kBusy,       // no turn within the wait
  };
  struct Result {
    Outcome outcome = Outcome::kBusy;
    std::shared_ptr<const std::string> jpeg;
  };

  // At most `encodes` takes and encodes at once; a request waits at most
  // `wait` for its turn or for the encode it shares.
  LiveFrameGate(size_t encodes, std::chrono::milliseconds wait, Encode encode);
  LiveFrameGate(const LiveFrameGate&) = delete;
  LiveFrameGate& operator=(const LiveFrameGate&) = delete;

  // The live frame of camera `camera` (any number naming one picture
  // source), taken with `take` when it is this request's turn.
  Result Get(int camera, const Take& take);

  // The gate of the service's live frames: two encodes, a wait of two
  // seconds, JPEG quality 100.
  static LiveFrameGate& Service();

 private:
  struct Camera {
    bool running = false;                 // a take or encode of this camera runs
    uint64_t finished = 0;                // encodes ended so far
    Outcome outcome = Outcome::kFailed;   // of the last one ended
    std::optional<camera::PictureId> id;  // the picture of `jpeg`
    uint32_t width = 0;
    uint32_t height = 0;
    std::weak_ptr<const std::string> jpeg;  // of the last one, while a reply holds it
  };

  const size_t encodes_;
  const std::chrono::milliseconds wait_;
  const Encode encode_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t running_ = 0;             // guarded by mutex_
  std::map<int, Camera> cameras_;  // guarded by mutex_
};

}  // namespace kestrin::web
