// Feeds bytes through the MPEG-TS picture reader as a camera's UDP datagrams
// would come. The first byte picks the piece size: below 128 whole packets
// (1 to 8, 7 being what cameras send), else 1 to 128 bytes, cutting packets
// anywhere.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "camera/ts_pictures.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestrin::camera::TsPictures;
  if (size == 0) return 0;
  const size_t piece = data[0] < 128 ? 188 * (1 + data[0] % 8) : 1 + (data[0] - 128);
  TsPictures reader;
  std::vector<std::vector<uint8_t>> pictures;
  for (size_t at = 1; at < size; at += piece) {
    reader.Add({data + at, std::min(piece, size - at)}, pictures);
  }
  for (const std::vector<uint8_t>& picture : pictures) {
    FUZZ_CHECK(!picture.empty());
    FUZZ_CHECK(picture.size() < size);  // payload only, never more than came
  }
  const uint8_t type = reader.stream_type();
  FUZZ_CHECK(type == 0 || type == 0x01 || type == 0x02 || type == 0x10 || type == 0x1B ||
             type == 0x24);
  return 0;
}
