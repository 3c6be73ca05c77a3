/*
 * Reads picture sizes from compressed headers without decoding: JPEG by walking segment markers up
 * to the first frame header, other codecs by running FFmpeg's parser over the piece and reading
 * the size it records. HeaderSizeProbe chooses the route once from the codec id; if the parser or
 * its context cannot be set up, Read returns nullopt for every piece. OversizeReason turns a size
 * over the pixel limit into a log message.
 */
#include "camera/picture_header.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <climits>

#include <fmt/format.h>

namespace kestrin::camera {

namespace {

// Frame header markers: every SOFn but DHT (C4), JPG (C8) and DAC (CC).
bool IsFrameHeader(uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

}  // namespace

std::optional<PictureDimensions> JpegFrameSize(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
  size_t at = 2;
  // Each step needs the marker's two bytes and, for most markers, the two length bytes after them.
  while (at + 4 <= bytes.size()) {
    if (bytes[at] != 0xFF) return std::nullopt;
    const uint8_t marker = bytes[at + 1];
    // A second 0xFF is padding, so the walk moves one byte and reads the marker again.
    if (marker == 0xFF) {  // fill byte before a marker
      ++at;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;  // markers without a length
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame header before the data
    // The big-endian length counts its own two bytes: a segment at offset 2 with length 16 sends
    // the walk to offset 20.
    const size_t length = (size_t{bytes[at + 2]} << 8) | bytes[at + 3];
    if (length < 2) return std::nullopt;
    if (IsFrameHeader(marker)) {
      // Length, precision, height, width.
      if (length < 7 || at + 9 > bytes.size()) return std::nullopt;
      const uint32_t height = (uint32_t{bytes[at + 5]} << 8) | bytes[at + 6];
      const uint32_t width = (uint32_t{bytes[at + 7]} << 8) | bytes[at + 8];
      return PictureDimensions{width, height};
    }
    at += 2 + length;
  }
  return std::nullopt;
}

std::string OversizeReason(uint32_t width, uint32_t height, int64_t max_pixels) {
  // The 64-bit product cannot overflow for any pair of 32-bit sizes.
  if (max_pixels <= 0 || uint64_t{width} * height <= static_cast<uint64_t>(max_pixels)) return {};
  return fmt::format("размер кадра {}x{} больше допустимого ({} точек)", width, height, max_pixels);
}

HeaderSizeProbe::HeaderSizeProbe(int codec_id)
    : jpeg_(codec_id == AV_CODEC_ID_MJPEG || codec_id == AV_CODEC_ID_JPEGLS) {
  if (jpeg_) return;
  parser_ = av_parser_init(codec_id);
  if (parser_ == nullptr) return;
  // Every piece is handed over whole: the parser only reads its headers.
  parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  context_ = avcodec_alloc_context3(nullptr);
  // Without a context the parser cannot be run, so it is closed and Read returns nullopt from then
  // on.
  if (context_ == nullptr) {
    av_parser_close(parser_);
    parser_ = nullptr;
  }
}

HeaderSizeProbe::~HeaderSizeProbe() {
  if (parser_ != nullptr) av_parser_close(parser_);
  avcodec_free_context(&context_);
}

std::optional<PictureDimensions> HeaderSizeProbe::Read(std::span<const uint8_t> piece) {
  if (jpeg_) return JpegFrameSize(piece);
  // av_parser_parse2 takes an int length, so larger pieces are refused rather than truncated.
  if (parser_ == nullptr || piece.empty() || piece.size() > static_cast<size_t>(INT_MAX)) {
    return std::nullopt;
  }
  // The parser's own fields are cleared so a size left from an earlier piece is not taken as this
  // one's.
  parser_->width = 0;
  parser_->height = 0;
  const uint8_t* data = piece.data();
  int left = static_cast<int>(piece.size());
  while (left > 0) {
    uint8_t* out = nullptr;
    int out_size = 0;
    const int used = av_parser_parse2(parser_, context_, &out, &out_size, data, left,
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    // A return of zero or less means the parser took nothing more, and looping would not advance.
    if (used <= 0) break;
    data += used;
    left -= used;
  }
  // The MPEG video parsers report the size through the context.
  int width = parser_->width > 0 ? parser_->width : context_->width;
  int height = parser_->height > 0 ? parser_->height : context_->height;
  // The larger of display and coded size is reported: 1920x1080 with a coded height of 1088 gives
  // 1920x1088.
  if (parser_->coded_width > width) width = parser_->coded_width;
  if (parser_->coded_height > height) height = parser_->coded_height;
  if (width <= 0 || height <= 0) return std::nullopt;
  return PictureDimensions{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
}

}  // namespace kestrin::camera
