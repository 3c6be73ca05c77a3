/*
 * Checks how a picture's size is read from coded data before any decoder runs. JpegFrameSize walks
 * JPEG segments to the frame header. OversizeReason gives a message when width × height exceeds a
 * pixel bound. HeaderSizeProbe reads the first packet of H.264, MPEG-2 and MJPEG streams encoded
 * here with FFmpeg. Real JPEGs come from archive::EncodeJpeg and are then patched or cut to build
 * the malformed cases.
 */
#include "camera/picture_header.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "archive/jpeg_encoder.h"

namespace kestrin::camera {
namespace {

std::vector<uint8_t> Jpeg(uint32_t width, uint32_t height) {
  // Every byte is 128, at 4 bytes per pixel, matching PixelLayout::kBgrx.
  const std::vector<uint8_t> pixels(size_t{width} * height * 4, 128);
  std::vector<uint8_t> jpeg;
  EXPECT_TRUE(
      archive::EncodeJpeg(pixels.data(), archive::PixelLayout::kBgrx, width, height, 80, jpeg));
  return jpeg;
}

// `jpeg` with its frame header announcing `width` x `height`.
std::vector<uint8_t> Announcing(std::vector<uint8_t> jpeg, uint16_t width, uint16_t height) {
  // Segments start after the 2-byte start marker. Each is 0xFF, a marker byte and a big-endian
  // length that counts its own two bytes. In a frame header, bytes 5–6 hold the height and 7–8 the
  // width, which is why at + 9 must fit.
  for (size_t at = 2; at + 9 <= jpeg.size();) {
    const uint8_t marker = jpeg[at + 1];
    // 0xC0 and 0xC2 are the baseline and progressive frame header markers.
    if (marker == 0xC0 || marker == 0xC2) {
      jpeg[at + 5] = static_cast<uint8_t>(height >> 8);
      jpeg[at + 6] = static_cast<uint8_t>(height);
      jpeg[at + 7] = static_cast<uint8_t>(width >> 8);
      jpeg[at + 8] = static_cast<uint8_t>(width);
      return jpeg;
    }
    // For example, a segment at offset 2 with length 16 moves the walk to 2 + 2 + 16 = 20.
    at += 2 + ((size_t{jpeg[at + 2]} << 8) | jpeg[at + 3]);
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// The first `size` bytes of `bytes`.
std::vector<uint8_t> Cut(const std::vector<uint8_t>& bytes, size_t size) {
  // The cut is clamped, so a size past the end copies everything.
  return {bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(std::min(size, bytes.size()))};
}

// Returns 0 when there is no baseline frame header; a real header is never at 0, since the walk
// starts at 2.
size_t FrameHeaderAt(const std::vector<uint8_t>& jpeg) {
  for (size_t at = 2; at + 4 <= jpeg.size();) {
    if (jpeg[at + 1] == 0xC0) return at;
    at += 2 + ((size_t{jpeg[at + 2]} << 8) | jpeg[at + 3]);
  }
  return 0;
}

TEST(PictureHeaderTest, JpegFrameSizeComesFromTheFrameHeader) {
  const std::vector<uint8_t> real = Jpeg(160, 120);
  const size_t header = FrameHeaderAt(real);
  // Requires at least one segment ahead of the frame header, so that the fill bytes inserted at
  // offset 2 come before a marker.
  ASSERT_GT(header, 2u);
  std::vector<uint8_t> filled = real;  // fill bytes before a marker are allowed
  filled.insert(filled.begin() + 2, {0xFF, 0xFF});
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::optional<PictureDimensions> size;
  };
  // Cutting at header + 9 keeps the width's last byte at header + 8, but cutting at header + 8
  // loses it. A 16000 × 16000 announcement is read as it stands, since bounding the size is
  // OversizeReason's job.
  const Case cases[] = {
      {"a real picture", real, PictureDimensions{160, 120}},
      {"a huge announcement", Announcing(real, 16000, 16000), PictureDimensions{16000, 16000}},
      {"only the headers", Cut(real, header + 9), PictureDimensions{160, 120}},
      {"cut inside the frame header", Cut(real, header + 8), std::nullopt},
      {"cut before the frame header", Cut(real, header), std::nullopt},
      {"fill bytes", filled, PictureDimensions{160, 120}},
      {"no start marker", std::vector<uint8_t>(real.begin() + 2, real.end()), std::nullopt},
      {"garbage after the start marker", {0xFF, 0xD8, 0x12, 0x34, 0x56, 0x78}, std::nullopt},
      {"a zero segment length", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00, 0xFF, 0xC0}, std::nullopt},
      {"scan before any frame header", {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(JpegFrameSize(c.bytes), c.size);
  }
}

TEST(PictureHeaderTest, OversizeReasonNamesTheSizeAndTheBound) {
  EXPECT_EQ(OversizeReason(16000, 16000, 33554432),
            "размер кадра 16000x16000 больше допустимого (33554432 точек)");
  // 8192 × 4096 is exactly 33554432, which is allowed. With 8193 × 4096 = 33558528 it is over the
  // bound.
  EXPECT_EQ(OversizeReason(8192, 4096, 33554432), "");  // exactly the bound
  EXPECT_NE(OversizeReason(8193, 4096, 33554432), "");
  // A bound of 0 means no limit, whatever the size.
  EXPECT_EQ(OversizeReason(65535, 65535, 0), "");                   // no bound
  // In 32 bits, 0xFFFFFFFF squared wraps to 1, which would pass the bound. The test expects a
  // non-empty reason here.
  EXPECT_NE(OversizeReason(0xFFFFFFFF, 0xFFFFFFFF, 33554432), "");  // no overflow
}

// A few pictures of `width` x `height` encoded by FFmpeg's `encoder`, as the
// stream's pieces (Annex B for H.264).
std::vector<std::vector<uint8_t>> Encoded(const char* encoder, int width, int height) {
  std::vector<std::vector<uint8_t>> pieces;
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
  // If this FFmpeg build lacks the encoder, the list stays empty and the test fails at its
  // ASSERT_FALSE.
  if (codec == nullptr) return pieces;
  const AVPixelFormat format =
      std::string(encoder) == "mjpeg" ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = width;
  context->height = height;
  context->pix_fmt = format;
  context->time_base = AVRational{1, 10};
  context->gop_size = 10;
  // Without B-frames, packets leave in the order the frames are sent.
  context->max_b_frames = 0;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  frame->width = width;
  frame->height = height;
  frame->format = format;
  if (avcodec_open2(context, codec, nullptr) == 0 && av_frame_get_buffer(frame, 0) == 0) {
    // Passes 0 to 2 send a frame; pass 3 sends null, which drains the encoder.
    for (int i = 0; i <= 3; ++i) {
      // The encoder may still refer to the last frame's buffer, so the buffer is made writable
      // before it is overwritten.
      av_frame_make_writable(frame);
      for (int plane = 0; plane < 3; ++plane) {
        // In 4:2:0 the two chroma planes are half the height and half the width of the luma plane.
        // Values wrap as uint8_t.
        for (int y = 0; y < (plane == 0 ? height : height / 2); ++y) {
          std::fill_n(frame->data[plane] + y * frame->linesize[plane],
                      plane == 0 ? width : width / 2, static_cast<uint8_t>(40 * i + y));
        }
      }
      frame->pts = i;
      avcodec_send_frame(context, i < 3 ? frame : nullptr);
      while (avcodec_receive_packet(context, packet) == 0) {
        // The bytes are copied out because av_packet_unref releases the packet's data.
        pieces.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
      }
    }
  }
  // These are freed on every path, including when opening the encoder failed.
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
  return pieces;
}

// The probe reads the size before any decoder runs: from each JPEG picture,
// and through FFmpeg's parsers from the sequence headers of other codings.
TEST(PictureHeaderTest, ProbeReadsTheSizeOfEveryCoding) {
  struct Case {
    const char* encoder;
    AVCodecID codec;
  };
  for (const Case& c :
       {Case{"libx264", AV_CODEC_ID_H264}, Case{"mpeg2video", AV_CODEC_ID_MPEG2VIDEO},
        Case{"mjpeg", AV_CODEC_ID_MJPEG}}) {
    SCOPED_TRACE(c.encoder);
    const std::vector<std::vector<uint8_t>> pieces = Encoded(c.encoder, 352, 288);
    ASSERT_FALSE(pieces.empty());
    HeaderSizeProbe probe(c.codec);
    // Only the MJPEG probe reads pictures as JPEG.
    EXPECT_EQ(probe.jpeg(), c.codec == AV_CODEC_ID_MJPEG);
    // Only the first packet is read. It must yield the size with no decoder involved.
    EXPECT_EQ(probe.Read(pieces.front()), (PictureDimensions{352, 288}));
  }
  HeaderSizeProbe probe(AV_CODEC_ID_H264);
  const std::vector<uint8_t> garbage(1000, 0x55);
  // Bytes of 0x55 contain no zero byte, so there is no start code and no size.
  EXPECT_EQ(probe.Read(garbage), std::nullopt);
  EXPECT_EQ(probe.Read({}), std::nullopt);
}

}  // namespace
}  // namespace kestrin::camera
