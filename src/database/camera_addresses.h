#pragma once

#include <array>
#include <string>
#include <vector>

#include "service/camera_range.h"

namespace kestrin::database {

// One row of the camera table FB_IPC.
struct CameraRow {
  int id = 0;
  std::string url;
};

// The addresses of camera workers 0..8 from the rows in the order returned:
// worker i takes the row of ID `range.first + i`. IDs outside the range are
// ignored (other services' cameras), a later row with the same ID replaces an
// earlier one, and a worker without a row, or beyond the range's count, gets
// an empty address.
std::array<std::string, service::kCameraCount> CameraAddresses(
    const std::vector<CameraRow>& rows, const service::CameraRange& range = {});

}  // namespace kestrin::database
