#pragma once

#include <memory>
#include <string>

#include "camera/camera_source.h"

namespace kestrin::camera {

// Sources that open network camera addresses through libavformat: RTSP
// (H.264 and H.265 cameras, interleaved over TCP), HTTP (MJPEG; the format is
// probed) and UDP (MPEG-TS, read by TsPictures). No input buffering and no
// stream information probing.
//
// The source's reader thread keeps the compressed stream of the last
// `prebuffer` in a PacketRing, each piece stamped with its arrival, and
// decodes nothing: a DemandDecoder, set on the frame store as its supplier,
// decodes the picture current at the moment a saver or the web interface asks
// for, and converts just that one. The picture size comes from decoding the
// stream's first key picture once. A stream whose key pictures come more than
// 250 pieces apart has its decoder follow it, so that no demand decodes for
// long. With
// VideoSettings::continuous the reader has the decoder follow the stream
// instead (conversion still happens only when asked). Each piece is stamped
// as soon as it is whole: H.264 from RTSP bypasses libavformat's parser (see
// NalAssembler), and TsPictures hands a picture on with its last transport
// packet.
//
// The stream ends (IsPlaying turns false) when it fails, changes its picture
// size, or outgrows the ring's bound (logged on standard error).
//
// Credentials in the address ("rtsp://user:password@host/..."; percent-encode
// characters such as '@', ':' or '/') are used for Basic and Digest
// authentication. A network read or connect waits at most kNetworkTimeoutUs;
// destroying a source interrupts whatever it waits for at once.
class FfmpegSourceMaker : public SourceMaker {
 public:
  // Sources of camera worker `camera` (0..8: FFmpeg's lines name it).
  FfmpegSourceMaker(int camera, const VideoSettings& settings);
  std::unique_ptr<CameraSource> Make(const std::string& url, FrameStore& store) override;

  static constexpr int64_t kNetworkTimeoutUs = 3'000'000;

 private:
  const int camera_;
  const VideoSettings settings_;
};

}  // namespace kestrin::camera
