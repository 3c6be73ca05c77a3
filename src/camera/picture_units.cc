#include "camera/picture_units.h"

namespace kestrin::camera {

namespace {

// Calls `unit(header_index)` for the byte after every 00 00 01 of `bytes`
// (four-byte start codes end alike) that has at least `after` bytes behind it.
template <typename Unit>
void ForEachStartCode(std::span<const uint8_t> bytes, size_t after, Unit unit) {
  for (size_t i = 0; i + 3 + after <= bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) unit(i + 3);
  }
}

// A picture that follows a sequence parameter set in the same piece also
// begins a run a decoder may start with (cameras that send I pictures with
// their parameter sets rather than IDR pictures).
void DescribeH264(std::span<const uint8_t> bytes, UnitSummary& summary) {
  bool parameters = false;
  ForEachStartCode(bytes, 2, [&](size_t at) {
    const int type = bytes[at] & 0x1F;
    if (type == 7) parameters = true;
    if (type < 1 || type > 5) return;
    summary.picture_data = true;
    // first_mb_in_slice is ue(v): the value 0 is the single bit 1.
    if ((bytes[at + 1] & 0x80) == 0) return;
    summary.picture_start = true;
    if (type == 5 || parameters) summary.random_access = true;
  });
}

void DescribeHevc(std::span<const uint8_t> bytes, UnitSummary& summary) {
  bool parameters = false;
  ForEachStartCode(bytes, 3, [&](size_t at) {
    const int type = (bytes[at] >> 1) & 0x3F;
    if (type == 33) parameters = true;
    if (type > 31) return;
    summary.picture_data = true;
    if ((bytes[at + 2] & 0x80) == 0) return;  // first_slice_segment_in_pic_flag
    summary.picture_start = true;
    if ((type >= 16 && type <= 23) || parameters) summary.random_access = true;
  });
}

void DescribeMpegVideo(std::span<const uint8_t> bytes, UnitSummary& summary) {
  ForEachStartCode(bytes, 3, [&](size_t at) {
    if (bytes[at] != 0x00) return;  // picture start code
    summary.picture_data = summary.picture_start = true;
    // temporal_reference (10 bits), then picture_coding_type (3 bits): 1 is I.
    if (((bytes[at + 2] >> 3) & 0x07) == 1) summary.random_access = true;
  });
}

void DescribeMpeg4(std::span<const uint8_t> bytes, UnitSummary& summary) {
  ForEachStartCode(bytes, 2, [&](size_t at) {
    if (bytes[at] != 0xB6) return;  // video object plane
    summary.picture_data = summary.picture_start = true;
    if ((bytes[at + 1] >> 6) == 0) summary.random_access = true;  // vop_coding_type I
  });
}

}  // namespace

UnitSummary DescribeUnits(std::span<const uint8_t> bytes, VideoCoding coding) {
  UnitSummary summary;
  switch (coding) {
    case VideoCoding::kH264:
      DescribeH264(bytes, summary);
      break;
    case VideoCoding::kHevc:
      DescribeHevc(bytes, summary);
      break;
    case VideoCoding::kMpegVideo:
      DescribeMpegVideo(bytes, summary);
      break;
    case VideoCoding::kMpeg4:
      DescribeMpeg4(bytes, summary);
      break;
    case VideoCoding::kIntraOnly:
      summary.picture_data = summary.picture_start = summary.random_access = !bytes.empty();
      break;
  }
  return summary;
}

}  // namespace kestrin::camera
