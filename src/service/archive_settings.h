#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/archive_file.h"
#include "platform/file_system.h"

namespace kestrin::service {

// The photo archive as the settings page, the picture server, the cleaner and
// the event thread see it: the folder, the free-space limit and the naming
// format. The settings page replaces values while the others read them; every
// read returns a whole value. Any thread. Shared by reference; its mutex
// makes it neither copyable nor movable.
class ArchiveSettings {
 public:
  // The folder, without a trailing separator; empty: no photos are saved.
  std::string Path() const { return Read(path_); }
  void SetPath(std::string path) { Write(path_, std::move(path)); }

  // The free space, in MB, below which the cleaner deletes the oldest photos.
  int32_t Limit() const { return Read(limit_); }
  void SetLimit(int32_t limit) { Write(limit_, limit); }

  // The naming format of photo files (photo_naming.h).
  int32_t NameFormat() const { return Read(name_format_); }
  void SetNameFormat(int32_t format) { Write(name_format_, format); }

  // A number that changes with every SetPath and SetLimit: a reader that
  // remembers it sees when the folder or the limit has been set since.
  uint64_t Revision() const { return Read(revision_); }

 private:
  template <typename T>
  T Read(const T& field) const {
    std::lock_guard lock(mutex_);
    return field;
  }
  template <typename T>
  void Write(T& field, T value) {
    std::lock_guard lock(mutex_);
    field = std::move(value);
    ++revision_;
  }

  mutable std::mutex mutex_;
  std::string path_;
  int32_t limit_ = 0;
  int32_t name_format_ = 0;
  uint64_t revision_ = 0;
};

// The size, in whole MB, of the disk (file system) that holds `path`;
// nothing when it cannot be measured.
std::optional<int64_t> DiskSizeMb(const std::string& path);

// A limit as an administrator types it: a whole number of MB from 0 to
// 2147483647 in decimal digits only (no sign, no blanks, no exponent, no
// "0x"). Nothing for anything else.
std::optional<int32_t> ParseArchiveLimit(std::string_view text);

// Why the settings page keeps the old archive folder.
enum class FolderRefusal {
  kNone,
  kNotAbsolute,     // does not begin with "/"
  kClimbs,          // has a ".." part
  kNoFolder,        // no such folder
  kNotWritable,     // the test write failed
  kDiskBelowLimit,  // its disk is not larger than the limit in force
};

// Why the settings page keeps the old limit.
enum class LimitRefusal {
  kNone,
  kNotWholeNumber,  // not decimal digits only
  kDiskUnknown,     // above 0, but the archive's disk size cannot be measured
  kNotBelowDisk,    // at or above the size of the archive's disk (digits above
                    // 2147483647 too)
};

// What the settings page asks of the file system about an offered folder.
struct ArchiveProbe {
  std::function<bool(const std::string& path)> is_folder = platform::IsFolder;
  // 0 when a file can be written into the folder, else the errno.
  std::function<int(const std::string& folder)> test_write = platform::TestWriteInFolder;
  std::function<std::optional<int64_t>(const std::string& path)> disk_size_mb = DiskSizeMb;
};

// The outcome of a settings form for the archive.
struct ArchiveChange {
  std::optional<std::string> folder;  // a new folder to take and store
  std::optional<int32_t> limit;       // a new limit to take and store

  FolderRefusal folder_refusal = FolderRefusal::kNone;
  int write_error = 0;                    // kNotWritable: the errno of the test write
  std::optional<int64_t> folder_disk_mb;  // kDiskBelowLimit: the refused folder's disk
  int32_t limit_in_force = 0;             // the limit in force afterwards

  LimitRefusal limit_refusal = LimitRefusal::kNone;
  // With a limit refusal: the disk of the folder in force afterwards.
  std::optional<int64_t> archive_disk_mb;
};

// Reviews the archive fields of a settings form against the values in
// force. `folder` is the offered folder (nothing: the field was empty),
// `limit` the offered text (empty: not offered); a value equal to the one
// in force is no change and is not checked. A folder must be absolute, have
// no ".." part and take a test write; a limit must be a whole number, and
// above 0 it must stay below the size of the disk of the folder in force
// afterwards. When the two new values do not fit together the new folder
// wins. A refused value leaves the one in force.
ArchiveChange ReviewArchiveChange(const std::optional<std::string>& folder, std::string_view limit,
                                  const std::string& current_folder, int32_t current_limit,
                                  const ArchiveProbe& probe = {});

}  // namespace kestrin::service
