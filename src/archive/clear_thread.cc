#include "archive/clear_thread.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "archive/photo_naming.h"
#include "platform/archive_file.h"
#include "platform/file_system.h"

namespace kestrin::archive {
namespace {

constexpr auto kSleepStep = std::chrono::milliseconds(100);

struct Candidate {
  platform::ModificationTime modified;
  std::string name;
  std::string path;
};

bool Older(const Candidate& a, const Candidate& b) {
  return a.modified < b.modified;
}

// Every regular file directly in the folder named as this service names
// photos, oldest first. Symbolic links, folders, pipes and devices are no
// photos: they are left in place, and what a link points to is never touched.
std::vector<Candidate> ListCandidates(const std::string& folder) {
  std::vector<Candidate> candidates;
  for (const std::string& name : platform::ListFolder(folder)) {
    if (!IsPhotoFileName(name)) continue;
    std::optional<platform::ModificationTime> modified =
        platform::RegularFileModified(folder, name);
    if (!modified) continue;
    candidates.push_back({*modified, name, folder + "/" + name});
  }
  std::sort(candidates.begin(), candidates.end(), Older);
  return candidates;
}

}  // namespace

int64_t FreeSpaceMb(const std::string& path) {
  return static_cast<int64_t>(platform::FreeBytes(path).value_or(0) / 1048576);
}

int PruneArchive(const std::string& archive_path, int32_t archive_limit,
                 const CleanupFileSystem& file_system, std::stop_token stop) {
  const auto& free_space_mb = file_system.free_space_mb;
  if (archive_limit <= 0 || archive_path.empty()) return 0;
  if (archive_path.front() != '/') return 0;
  if (free_space_mb(archive_path) >= archive_limit) return 0;
  // A floor the disk cannot reach would take every photo at every check.
  if (file_system.disk_size_mb(archive_path) <= archive_limit) return 0;

  int deleted = 0;
  for (const Candidate& candidate : ListCandidates(archive_path)) {
    if (stop.stop_requested()) break;
    // Savers register the path as they build it.
    const std::string_view stem =
        std::string_view(candidate.name).substr(0, candidate.name.size() - 4);
    if (file_system.held(archive_path, candidate.name, ArchiveFilePath(archive_path, stem)))
      continue;
    if (!file_system.remove_file(candidate.path)) continue;
    ++deleted;
    if (free_space_mb(archive_path) >= archive_limit) break;
  }
  return deleted;
}

TClearThread::TClearThread(const service::ArchiveSettings& archive,
                           std::chrono::milliseconds interval, CleanupFileSystem file_system)
    : archive_(archive), interval_(interval), file_system_(std::move(file_system)) {}

void TClearThread::Start() {
  // Changes from here on count, even before the thread runs.
  const uint64_t revision = archive_.Revision();
  thread_.Start([this, revision](std::stop_token stop) { Run(stop, revision); });
}

void TClearThread::Stop() {
  thread_.Stop();
}

void TClearThread::Run(std::stop_token stop, uint64_t revision) {
  auto last_check = std::chrono::steady_clock::now();
  const auto check_due = [&] {
    return std::chrono::steady_clock::now() - last_check >= interval_ ||
           archive_.Revision() != revision;
  };
  while (!stop.stop_requested() && util::SleepUntil(stop, kSleepStep, check_due)) {
    last_check = std::chrono::steady_clock::now();
    revision = archive_.Revision();
    PruneArchive(archive_.Path(), archive_.Limit(), file_system_, stop);
  }
}

}  // namespace kestrin::archive
