#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "camera/frame_store.h"

namespace kestrin::camera {

// How the sources of the camera workers treat streams: vs_settings.ini's
// [video] section (service::OperationsSettings) and the metrics' hook.
struct VideoSettings {
  // Network cameras (rtsp, rtsps, http, https, udp) through FFmpeg; false:
  // every address through libVLC.
  bool network_through_ffmpeg = true;
  // FFmpeg sources decode every picture as it comes instead of on demand.
  bool continuous = false;
  // How far back a photo may reach: the compressed stream kept.
  std::chrono::milliseconds prebuffer{3000};
  // Pictures of more pixels are refused (streams reconnect).
  int64_t max_pixels = int64_t{1} << 25;
  // The most compressed bytes one FFmpeg camera keeps; a stream that needs
  // more (key pictures too rare for the prebuffer) is dropped.
  size_t ring_limit = size_t{64} << 20;
  // Called with the time each photo's picture took to decode and convert.
  std::function<void(std::chrono::duration<double>)> decode_timer;
};

// Inner figures of a source, for the metrics.
struct SourceStats {
  int64_t decoded = 0;    // pictures decoded
  size_t ring_bytes = 0;  // compressed bytes kept
};

// What opens one camera stream for a camera worker and decodes it into the
// worker's FrameStore. The worker (TVLCThread) drives the connect / monitor /
// drop cycle; a source only answers its questions. One source serves one
// connection: the worker makes a new one for every attempt and destroys it
// when the stream is dropped or forgotten.
//
// All methods are called from the worker's thread; none blocks for long
// (opening and decoding run on the source's own threads).
//
// A source either decodes every picture into the frame store's buffer
// (libVLC), or keeps the compressed stream and sets a PictureSupplier on the
// store that decodes the pictures asked for (FFmpeg); then the worker leaves
// the buffer unallocated.
class CameraSource {
 public:
  virtual ~CameraSource() = default;

  // Starts opening `url` (UTF-8). False when the attempt cannot even begin.
  virtual bool Open(const std::string& url) = 0;
  // The stream's picture size once known (both nonzero); polled while probing.
  virtual bool PictureSize(uint32_t& width, uint32_t& height) = 0;
  // Stops writing into the frame store, so that the worker may resize its
  // buffer. Does nothing when nothing is written yet.
  virtual void Pause() = 0;
  // Writes every decoded picture of `width` x `height` into the frame store
  // (BGRX, the store's layout, under its frame mutex, counting each in
  // decoded_frames()); the worker has sized the buffer for it. Or, for a
  // source that does not write the buffer, sets its supplier on the store.
  virtual void Deliver(uint32_t width, uint32_t height) = 0;
  // Whether Deliver writes into the frame store's buffer.
  virtual bool WritesFrameBuffer() const { return true; }
  // Whether the stream still plays. After Deliver: false once it ended, failed
  // or changed its picture size.
  virtual bool IsPlaying() = 0;
  // Stops the stream whatever its state (a failed start).
  virtual void Stop() = 0;
  // Pictures received since the stream was opened by the source's own count,
  // or -1 when the store's decoded_frames() is the count.
  virtual int64_t DecodedCount() = 0;
  virtual SourceStats Stats() { return {}; }
  // Why the stream ended, when the source knows more than that it ended (a
  // stream too large for its ring, a changed picture size); else empty.
  // A source that refuses a stream before its size is reported (pictures of
  // more than VideoSettings::max_pixels) says why here at once: the worker
  // stops probing and counts the refusal as a drop.
  virtual std::string EndReason() { return {}; }
};

// Makes the sources of one worker thread. Made when the thread starts and
// destroyed when it ends, so it may hold what outlives single connections.
class SourceMaker {
 public:
  virtual ~SourceMaker() = default;
  // A source for `url`, writing into `store`; null when none can be made.
  virtual std::unique_ptr<CameraSource> Make(const std::string& url, FrameStore& store) = 0;
};

using SourceMakerFactory = std::function<std::unique_ptr<SourceMaker>()>;

}  // namespace kestrin::camera
