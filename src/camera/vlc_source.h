#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "camera/camera_source.h"
#include "camera/vlc_library.h"

namespace kestrin::camera {

// Sources that open addresses through libVLC (files, HTTP MJPEG, UDP and the
// rest libVLC opens here). The maker holds one libVLC instance for its whole
// life: libVLC loads its plug-ins when the first instance is created and
// unloads them when the last is released, losing some memory each time, so
// the instance made for every connection then costs nothing lasting.
// The libVLC instance options for a connection to `url`: "--no-audio", and
// for HTTP and HTTPS addresses (MJPEG cameras) a network caching of
// kHttpCachingMs instead of libVLC's 1000 ms. libVLC shows each picture that
// long after it arrived, so with its default every photo of an MJPEG camera
// showed the door about 1.2 s before the event. Other addresses keep the
// default: with less caching a UDP MPEG-TS stream went on decoding but stopped
// showing new pictures, leaving the frame store on one old picture.
std::vector<std::string> VlcInstanceOptions(std::string_view url);
inline constexpr int kHttpCachingMs = 100;

//
// A stream whose pictures have more than `max_pixels` pixels is refused as
// soon as libVLC reports their size, before the frame store's buffer is made
// (libVLC's decoder has then decoded a picture or two of that size).
// libVLC's error messages go to standard error (the journal) as
// "libvlc: [camera] module type error: text", at most one line per kind of
// message and camera a minute (LogLimiter).
class VlcSourceMaker : public SourceMaker {
 public:
  // `vlc` must be filled in (libVLC loaded) and outlive the maker; `camera`
  // is the worker's index (0..8), named in libVLC's lines.
  VlcSourceMaker(const camera::VlcApi& vlc, int camera, int64_t max_pixels);
  ~VlcSourceMaker() override;

  std::unique_ptr<CameraSource> Make(const std::string& url, FrameStore& store) override;

  struct Extras;  // libVLC functions beyond the loading list

 private:
  const camera::VlcApi& vlc_;
  const int64_t max_pixels_;
  std::unique_ptr<Extras> extras_;
  libvlc_instance_t* anchor_ = nullptr;
};

}  // namespace kestrin::camera
