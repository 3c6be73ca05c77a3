#pragma once

#include <memory>
#include <string>

#include "capture/camera_source.h"

namespace kestrin::capture {

// Sources that open camera addresses through libavformat and libavcodec:
// RTSP (H.264 and H.265 cameras, interleaved over TCP) and, when the
// administrator chooses it, HTTP (MJPEG; the format is probed) and UDP
// (MPEG-TS, read by TsPictures). No input buffering, no stream information
// probing (the first picture comes within a frame interval or two of the
// first key frame), decoding on the source's own thread and conversion by
// swscale straight into the frame store. Each picture goes to the decoder as
// soon as it is whole, not when the next one begins: H.264 from RTSP bypasses
// libavformat's parser (see NalAssembler), and TsPictures hands a picture on
// with its last transport packet.
//
// Credentials in the address ("rtsp://user:password@host/..."; percent-encode
// characters such as '@', ':' or '/') are used for Basic and Digest
// authentication. A network read or connect waits at most kNetworkTimeoutUs;
// destroying a source interrupts whatever it waits for at once.
//
// FFmpeg's own error lines go to standard error with passwords masked.
class FfmpegSourceMaker : public SourceMaker {
 public:
  FfmpegSourceMaker();
  std::unique_ptr<CameraSource> Make(const std::string& url, FrameStore& store) override;

  static constexpr int64_t kNetworkTimeoutUs = 3'000'000;
};

}  // namespace kestrin::capture
