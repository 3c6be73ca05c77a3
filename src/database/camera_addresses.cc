#include "database/camera_addresses.h"

namespace kestrin::database {

std::array<std::string, service::kCameraCount> CameraAddresses(const std::vector<CameraRow>& rows,
                                                               const service::CameraRange& range) {
  std::array<std::string, service::kCameraCount> addresses;
  for (const CameraRow& row : rows) {
    const std::optional<int> worker = range.WorkerOf(row.id);
    if (worker && *worker >= 0 && *worker < service::kCameraCount) {
      addresses[static_cast<size_t>(*worker)] = row.url;
    }
  }
  return addresses;
}

}  // namespace kestrin::database
