/*
 * Decodes an in-memory JPEG with libjpeg into RGB rows for tests to inspect. libjpeg errors jump
 * back to a setjmp point in Decode, which frees the decompressor and reports failure instead of
 * letting libjpeg end the process.
 */
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include <jpeglib.h>

namespace kestrin::test_support {

// A decoded JPEG: RGB pixels, top row first.
struct DecodedJpeg {
  bool ok = false;
  uint32_t width = 0;
  uint32_t height = 0;
  bool progressive = false;
  std::vector<uint8_t> rgb;

  // Red, green, blue of pixel (x, y).
  const uint8_t* At(uint32_t x, uint32_t y) const { return &rgb[(size_t{y} * width + x) * 3]; }
};

namespace detail {
// base must stay the first member. libjpeg hands back a pointer to it, and JumpOnError casts that
// pointer to the whole struct to reach jump.
struct JumpingErrors {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};
inline void JumpOnError(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JumpingErrors*>(info->err)->jump, 1);
}
inline void Quiet(j_common_ptr) {}

inline bool Decode(const uint8_t* data, size_t size, DecodedJpeg* out) {
  jpeg_decompress_struct info;
  JumpingErrors errors;
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = JumpOnError;
  errors.base.output_message = Quiet;
  // setjmp returns 0 now, and returns non-zero when a later libjpeg call fails and JumpOnError
  // jumps back here.
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  // Forcing RGB output makes every pixel three bytes, which the buffer size and row offsets rely
  // on. For 4 by 2 pixels that is 24 bytes, with row 1 starting at byte 12.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  out->width = info.output_width;
  out->height = info.output_height;
  out->progressive = info.progressive_mode;
  out->rgb.resize(size_t{out->width} * out->height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out->rgb.data() + size_t{info.output_scanline} * out->width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}
}  // namespace detail

// Decodes `jpeg`; ok is false when it is not a readable JPEG.
inline DecodedJpeg DecodeJpeg(std::string_view jpeg) {
  DecodedJpeg out;
  // Empty input is reported unreadable without reaching libjpeg.
  out.ok = !jpeg.empty() &&
           detail::Decode(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), &out);
  return out;
}

}  // namespace kestrin::test_support
