/*
 * Checks the picture stamp, a 32-bit value drawn as blocks along the bottom of a BGR picture,
 * which must read back both from raw pixels (ReadStamp, given the bytes per pixel) and after JPEG
 * encoding (ReadJpegStamp). The helpers build a camsim test picture, stamp it, encode it and view
 * the bytes as a string_view. PaintBlock overwrites one stamp block to damage it. The tests cover
 * many sizes and both quality extremes, a 4-byte pixel layout, damaged blocks that must read as no
 * value, and pictures with no stamp or too small to hold one.
 */
#include "picture_stamp.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "archive/jpeg_encoder.h"
#include "test_picture.h"

namespace kestrin::camsim {
namespace {

// Every DrawTestPicture call in this file gets this same colour, so pictures differ only by size
// and frame number.
constexpr Rgb kPatch{0x20, 0x60, 0xC0};

// camsim's picture number `frame` of `width` x `height` stamped with `stamp`.
std::vector<uint8_t> StampedPicture(uint32_t width, uint32_t height, uint64_t frame,
                                    uint32_t stamp) {
  std::vector<uint8_t> bgr;
  // DrawStamp writes into the buffer DrawTestPicture has just filled, so the order of these two
  // calls matters.
  DrawTestPicture(width, height, frame, kPatch, bgr);
  DrawStamp(bgr.data(), width, height, stamp);
  return bgr;
}

std::vector<uint8_t> Jpeg(const std::vector<uint8_t>& bgr, uint32_t width, uint32_t height,
                          int quality) {
  std::vector<uint8_t> jpeg;
  // A failed encode is recorded as a test failure, but whatever jpeg holds is still returned, so
  // the stamp check that follows fails as well.
  EXPECT_TRUE(
      archive::EncodeJpeg(bgr.data(), archive::PixelLayout::kBgr, width, height, quality, jpeg));
  return jpeg;
}

std::string_view View(const std::vector<uint8_t>& bytes) {
  // No copy is made: the view points into bytes, so the vector must outlive it. When the vector is
  // a temporary, it lives to the end of the full expression, which covers the ReadJpegStamp call.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Fills block `column` of block row `row` with `value` in every channel.
void PaintBlock(std::vector<uint8_t>& bgr, uint32_t width, uint32_t height, uint32_t row,
                uint32_t column, uint8_t value) {
  // The stamp takes the bottom kStampRows block rows, each StampRowHeight(height) pixels tall, so
  // row r starts (kStampRows - r) block heights above the bottom edge.
  const uint32_t row_height = StampRowHeight(height);
  const uint32_t top = height - kStampRows * row_height + row * row_height;
  for (uint32_t y = top; y < top + row_height; ++y) {
    // Multiplying before dividing makes column c end exactly where c + 1 begins, and makes the
    // last column end at width, so rounding leaves no pixel out.
    for (uint32_t x = column * width / kStampColumns; x < (column + 1) * width / kStampColumns;
         ++x) {
      // The pixel index is computed in size_t. All three channels get the same value, so 0, 255
      // and 128 give black, white and grey.
      for (int c = 0; c < 3; ++c) bgr[(static_cast<size_t>(y) * width + x) * 3 + c] = value;
    }
  }
}

TEST(PictureStampTest, SurvivesJpegAtLowestAndHighestQuality) {
  struct Size {
    uint32_t width, height;
  };
  // Sizes run from 320x240 to 1920x1080, and each is encoded at qualities 10 and 100.
  const Size sizes[] = {{320, 240}, {352, 288}, {640, 360}, {1280, 720}, {1920, 1080}};
  // The values are all zeros, all ones, 0x80000001 and its complement 0x7FFFFFFE, a mixed pattern,
  // and a live MonotonicStampNow value.
  const uint32_t stamps[] = {0,          0xFFFFFFFF, 0x80000001,
                             0x7FFFFFFE, 0x5A5AC3A5, MonotonicStampNow()};
  for (const Size size : sizes) {
    for (const int quality : {10, 100}) {
      for (size_t i = 0; i < std::size(stamps); ++i) {
        // A different frame each time moves camsim's bar through the stamp's columns.
        const auto bgr = StampedPicture(size.width, size.height, i * 7, stamps[i]);
        const auto jpeg = Jpeg(bgr, size.width, size.height, quality);
        // The failure message names the size, quality and stamp, so a failing combination can be
        // found among the loops.
        EXPECT_EQ(ReadJpegStamp(View(jpeg)), stamps[i])
            << size.width << "x" << size.height << " q" << quality << " stamp " << stamps[i];
      }
    }
  }
}

TEST(PictureStampTest, ReadsTheServicesFrameLayout) {
  constexpr uint32_t kWidth = 640, kHeight = 360;
  const auto bgr = StampedPicture(kWidth, kHeight, 3, 123456789);
  std::vector<uint8_t> bgrx;
  // Each 3-byte BGR pixel becomes 4 bytes, with a non-zero fourth byte.
  for (size_t i = 0; i < bgr.size(); i += 3) {
    bgrx.insert(bgrx.end(), {bgr[i], bgr[i + 1], bgr[i + 2], 0x5A});
  }
  // The last argument is the pixel step of 4, and the 0x5A filler must not change the value read.
  EXPECT_EQ(ReadStamp(bgrx.data(), kWidth, kHeight, 4), 123456789u);
}

TEST(PictureStampTest, DamagedStampIsNoTime) {
  constexpr uint32_t kWidth = 640, kHeight = 360;
  constexpr uint32_t kStamp = 0x12345678;
  struct Damage {
    const char* what;
    uint32_t row, column;
    uint8_t value;
  };
  // Bit 31 of 0x12345678 is 0 (black in row 0, white in row 1); bit 3 (row 2,
  // column 12) is 1.
  const Damage damages[] = {
      {"a value block flipped", 0, 0, 255},
      {"a complement block flipped", 1, 0, 0},
      {"a low-half block flipped", 2, 12, 0},
      {"a block grey", 3, 7, 128},
  };
  for (const Damage& damage : damages) {
    auto bgr = StampedPicture(kWidth, kHeight, 0, kStamp);
    // Asserting a good read first means that any nullopt below comes only from the one painted
    // block.
    ASSERT_EQ(ReadStamp(bgr.data(), kWidth, kHeight, 3), kStamp);
    // As the comment above says, the first two cases flip bit 31 in its value row and in its
    // complement row, the third flips bit 3, and the last paints a block grey, neither black nor
    // white.
    PaintBlock(bgr, kWidth, kHeight, damage.row, damage.column, damage.value);
    EXPECT_EQ(ReadStamp(bgr.data(), kWidth, kHeight, 3), std::nullopt) << damage.what;
    // The same damage must also be refused after JPEG at quality 90.
    EXPECT_EQ(ReadJpegStamp(View(Jpeg(bgr, kWidth, kHeight, 90))), std::nullopt) << damage.what;
  }
}

TEST(PictureStampTest, NoStampNoTime) {
  std::vector<uint8_t> bgr;
  DrawTestPicture(640, 360, 5, kPatch, bgr);
  // A picture with no stamp drawn reads as no value, and so do bytes that are not a JPEG and empty
  // input.
  EXPECT_EQ(ReadStamp(bgr.data(), 640, 360, 3), std::nullopt);
  EXPECT_EQ(ReadJpegStamp("not a picture"), std::nullopt);
  EXPECT_EQ(ReadJpegStamp(""), std::nullopt);

  // Too small to carry one: drawing leaves the picture alone.
  DrawTestPicture(96, 64, 5, kPatch, bgr);
  // A copy taken before drawing proves that DrawStamp changed no byte.
  const auto before = bgr;
  DrawStamp(bgr.data(), 96, 64, 42);
  EXPECT_EQ(bgr, before);
  EXPECT_EQ(ReadStamp(bgr.data(), 96, 64, 3), std::nullopt);
}

}  // namespace
}  // namespace kestrin::camsim
