#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct AVCodecParserContext;
struct AVCodecContext;

namespace kestrin::camera {

// A picture size read from a stream's headers.
struct PictureDimensions {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PictureDimensions&) const = default;
};

// The size the frame header (SOF) of the JPEG picture `bytes` announces,
// found by walking its segments from the start marker; nullopt when `bytes`
// is no JPEG picture or ends before its frame header.
std::optional<PictureDimensions> JpegFrameSize(std::span<const uint8_t> bytes);

// The log line of a camera whose pictures are refused: width x height is
// more than `max_pixels`. Empty when the size is allowed (max_pixels <= 0:
// any size).
std::string OversizeReason(uint32_t width, uint32_t height, int64_t max_pixels);

// Reads the picture size from the headers of a compressed stream before any
// decoder sees it: the frame header of each JPEG picture, or for other
// codings FFmpeg's parser of the codec (H.264 and H.265 sequence parameter
// sets, MPEG video sequence headers), which allocates nothing of the
// picture's size.
class HeaderSizeProbe {
 public:
  // `codec_id`: FFmpeg's AVCodecID of the stream.
  explicit HeaderSizeProbe(int codec_id);
  ~HeaderSizeProbe();
  HeaderSizeProbe(const HeaderSizeProbe&) = delete;
  HeaderSizeProbe& operator=(const HeaderSizeProbe&) = delete;

  // The size announced by `piece` (a picture, or for H.264 and H.265 whole
  // NAL units in Annex B form; a parser keeps the parameter sets of earlier
  // pieces), if it announces one.
  std::optional<PictureDimensions> Read(std::span<const uint8_t> piece);

  // Whether the stream is JPEG pictures, every one announcing its size.
  bool jpeg() const { return jpeg_; }

 private:
  const bool jpeg_;
  AVCodecParserContext* parser_ = nullptr;
  AVCodecContext* context_ = nullptr;
};

}  // namespace kestrin::camera
