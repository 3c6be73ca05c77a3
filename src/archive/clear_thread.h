#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "platform/archive_file.h"
#include "platform/file_system.h"
#include "service/archive_settings.h"
#include "util/stoppable_thread.h"

namespace kestrin::archive {

// Free space, in whole MB, of the file system that holds `path`, as available
// to this process's user. 0 when it cannot be measured.
int64_t FreeSpaceMb(const std::string& path);

// What the cleaner asks of the file system besides listing the folder.
struct CleanupFileSystem {
  std::function<int64_t(const std::string& path)> free_space_mb = FreeSpaceMb;
  // The size of the disk, in whole MB; 0 when it cannot be measured.
  std::function<int64_t(const std::string& path)> disk_size_mb = [](const std::string& path) {
    return service::DiskSizeMb(path).value_or(0);
  };
  std::function<bool(const std::string& path)> remove_file = platform::RemoveFile;
  // Whether a writer holds the photo `name` of `folder` (its path `path`);
  // held photos are not deleted.
  std::function<bool(const std::string& folder, const std::string& name, const std::string& path)>
      held = [](const std::string& folder, const std::string& name, const std::string& path) {
        return platform::ArchiveFileHeld(folder, name, path);
      };
};

// One check of the archive: when the free space is below `archive_limit` MB,
// deletes the oldest photo files (regular files directly in the folder whose
// names IsPhotoFileName accepts, oldest modification time first) one by one
// until the free space is at or above the limit again, measured after every
// deletion. Nothing happens for a limit of 0 or less, for an archive folder
// that is not an absolute path, or for a limit at or above the size of the
// disk, which no deletion could reach. Files that a writer holds (this
// service's savers or another service's, when several share the folder) or
// that cannot be deleted (another service's cleaner took them first) are
// skipped; a stop request ends the pass between files. Returns the number of
// files deleted.
int PruneArchive(const std::string& archive_path, int32_t archive_limit,
                 const CleanupFileSystem& file_system, std::stop_token stop = {});

// The archive cleaner: checks the archive once a minute (the first check a
// minute after Start) with the archive folder and limit current at that time,
// and at once after either of them has been changed.
class TClearThread {
 public:
  // `archive` must outlive the cleaner.
  explicit TClearThread(const service::ArchiveSettings& archive,
                        std::chrono::milliseconds interval = std::chrono::seconds(60),
                        CleanupFileSystem file_system = {});
  TClearThread(const TClearThread&) = delete;
  TClearThread& operator=(const TClearThread&) = delete;

  void Start();
  // Requests the end and waits for it; a running pass ends after its current
  // file. Destroying the cleaner stops it too.
  void Stop();

 private:
  // `revision`: that of the archive settings when Start was called.
  void Run(std::stop_token stop, uint64_t revision);

  const service::ArchiveSettings& archive_;
  std::chrono::milliseconds interval_;
  CleanupFileSystem file_system_;
  util::StoppableThread thread_;  // last: stopped before the fields above go
};

}  // namespace kestrin::archive
