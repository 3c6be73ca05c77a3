/*
 * Checks DescribeUnits, which tells from a piece of stream in a given coding whether it holds
 * picture data, begins a picture and is a random access point. It reads the unit type after a
 * start code and the leading bits of the slice or picture header. One table covers H.264, H.265,
 * MPEG-2, MPEG-4 and intra-only codings.
 */
#include "camera/picture_units.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrin::camera {
namespace {

struct Case {
  const char* name;
  VideoCoding coding;
  std::vector<uint8_t> bytes;
  UnitSummary expected;
};

TEST(PictureUnitsTest, FindsPictureStartsAndRandomAccessPoints) {
  // In H.264 the unit type is header & 0x1F, so 0x65 is 5 (IDR) and 0x41 is 1. A next byte with
  // its top bit set, such as 0x88, means first_mb_in_slice is 0 and the slice begins a picture,
  // while 0x40 does not. In H.265 the type is (header >> 1) & 0x3F: 0x26 is 19, 0x2A is 21, 0x02
  // is 1 and 0x40 is 32. The third byte's top bit is the first-segment flag. In MPEG-2, 0x0F gives
  // coding type 1 and 0x17 gives 2. In MPEG-4, the top two bits of 0x10 and 0x50 give 0 and 1. Per
  // the "sps with i picture" case, a type-1 slice that follows SPS and PPS in the same piece is
  // still expected to be random access.
  const Case cases[] = {
      // H.264: NAL header, then the slice header's first byte (first_mb_in_slice
      // 0 is the bit 1).
      {"h264 idr, first slice", VideoCoding::kH264, {0, 0, 0, 1, 0x65, 0x88}, {true, true, true}},
      {"h264 idr, later slice", VideoCoding::kH264, {0, 0, 1, 0x65, 0x40}, {true, false, false}},
      {"h264 p picture", VideoCoding::kH264, {0, 0, 0, 1, 0x41, 0x9A}, {true, true, false}},
      {"h264 sps pps only",
       VideoCoding::kH264,
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE},
       {false, false, false}},
      {"h264 sps pps idr",
       VideoCoding::kH264,
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0xB8},
       {true, true, true}},
      {"h264 sps with i picture",
       VideoCoding::kH264,
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x41, 0x80},
       {true, true, true}},
      // H.265: two header bytes, then first_slice_segment_in_pic_flag.
      {"hevc idr", VideoCoding::kHevc, {0, 0, 0, 1, 0x26, 0x01, 0xAF}, {true, true, true}},
      {"hevc cra", VideoCoding::kHevc, {0, 0, 1, 0x2A, 0x01, 0x80}, {true, true, true}},
      {"hevc trail", VideoCoding::kHevc, {0, 0, 1, 0x02, 0x01, 0xD0}, {true, true, false}},
      {"hevc later segment", VideoCoding::kHevc, {0, 0, 1, 0x02, 0x01, 0x10}, {true, false, false}},
      {"hevc vps", VideoCoding::kHevc, {0, 0, 0, 1, 0x40, 0x01, 0x0C}, {false, false, false}},
      // MPEG-2: picture_coding_type in the picture header.
      {"mpeg2 i", VideoCoding::kMpegVideo, {0, 0, 1, 0x00, 0x00, 0x0F, 0xFF}, {true, true, true}},
      {"mpeg2 p", VideoCoding::kMpegVideo, {0, 0, 1, 0x00, 0x00, 0x17, 0xFF}, {true, true, false}},
      // MPEG-4: vop_coding_type in the VOP header.
      {"mpeg4 i", VideoCoding::kMpeg4, {0, 0, 1, 0xB6, 0x10}, {true, true, true}},
      {"mpeg4 p", VideoCoding::kMpeg4, {0, 0, 1, 0xB6, 0x50}, {true, true, false}},
      {"mjpeg", VideoCoding::kIntraOnly, {0xFF, 0xD8, 0xFF}, {true, true, true}},
      {"empty", VideoCoding::kIntraOnly, {}, {false, false, false}},
      {"cut short", VideoCoding::kH264, {0, 0, 1, 0x65}, {false, false, false}},
  };
  // The three fields are compared separately, so a failure names both the field and the case.
  for (const Case& c : cases) {
    const UnitSummary got = DescribeUnits(c.bytes, c.coding);
    EXPECT_EQ(got.picture_data, c.expected.picture_data) << c.name;
    EXPECT_EQ(got.picture_start, c.expected.picture_start) << c.name;
    EXPECT_EQ(got.random_access, c.expected.random_access) << c.name;
  }
}

}  // namespace
}  // namespace kestrin::camera
