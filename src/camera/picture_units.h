#pragma once

#include <cstdint>
#include <span>

namespace kestrin::camera {

// The coding of a camera's video stream, as far as finding its pictures in
// the compressed bytes needs it.
enum class VideoCoding {
  kH264,
  kHevc,
  kMpegVideo,  // MPEG-1 and MPEG-2 video
  kMpeg4,      // MPEG-4 part 2
  kIntraOnly,  // every picture stands alone (MJPEG and the like)
};

// What a piece of a compressed stream (one picture, or for H.264 and H.265
// whole NAL units of one, in Annex B form) holds.
struct UnitSummary {
  bool picture_data = false;   // coded picture data (a slice; for other codings, a picture)
  bool picture_start = false;  // the beginning of a picture (its first slice)
  bool random_access = false;  // that beginning can be decoded without earlier pictures
};

// Reads the NAL unit headers (H.264, H.265: the first slice of a picture has
// first_mb_in_slice 0 / first_slice_segment_in_pic_flag set; IDR slices, and
// for H.265 IRAP slices, begin a picture that needs no earlier one) or the
// picture headers (MPEG video: picture_coding_type I; MPEG-4: an I VOP) of
// `bytes`. Every piece of an intra-only stream is a random access picture.
UnitSummary DescribeUnits(std::span<const uint8_t> bytes, VideoCoding coding);

}  // namespace kestrin::camera
