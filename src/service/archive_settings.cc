/*
 * Decides which archive folder and free-space limit a settings form may put in force.
 * ReviewArchiveChange checks an offered folder with CheckFolder and parses an offered limit with
 * ParseArchiveLimit. It then tries pairs of values with Fits, and every file-system question goes
 * through the ArchiveProbe. DiskSizeMb is the probe's default disk measure.
 */
#include "service/archive_settings.h"

#include "platform/file_system.h"
#include "util/text.h"

namespace kestrin::service {
namespace {

// Checks run cheapest first: the text, then each part between slashes, then the file system;
// `error` is written only when the test write runs. Example: "/a/../b" splits into "", "a", "..",
// "b" and is refused as kClimbs, while "/a/...b" passes the loop.
FolderRefusal CheckFolder(const std::string& folder, const ArchiveProbe& probe, int* error) {
  if (folder.empty() || folder.front() != '/') return FolderRefusal::kNotAbsolute;
  for (size_t begin = 0; begin <= folder.size();) {
    size_t end = folder.find('/', begin);
    if (end == std::string::npos) end = folder.size();
    if (std::string_view(folder).substr(begin, end - begin) == "..") return FolderRefusal::kClimbs;
    begin = end + 1;
  }
  if (!probe.is_folder(folder)) return FolderRefusal::kNoFolder;
  *error = probe.test_write(folder);
  if (*error != 0) return FolderRefusal::kNotWritable;
  return FolderRefusal::kNone;
}

// Whether the cleaner can keep `limit` MB free on the disk of `folder`.
bool Fits(int32_t limit, const std::string& folder, const ArchiveProbe& probe) {
  // A limit of 0 or below never needs a disk size. Otherwise the disk must be measured and
  // strictly larger: a limit of 500 on a 500 MB disk does not fit.
  if (limit <= 0) return true;
  const std::optional<int64_t> disk = probe.disk_size_mb(folder);
  return disk && limit < *disk;
}

}  // namespace

std::optional<int64_t> DiskSizeMb(const std::string& path) {
  const std::optional<uint64_t> bytes = platform::DiskBytes(path);
  if (!bytes) return std::nullopt;
  // Whole MB, rounded down: 1572864 bytes give 1.
  return static_cast<int64_t>(*bytes / 1048576);
}

std::optional<int32_t> ParseArchiveLimit(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return util::ParseDecimal(text, {.blanks = false, .plus = false});
}

ArchiveChange ReviewArchiveChange(const std::optional<std::string>& folder, std::string_view limit,
                                  const std::string& current_folder, int32_t current_limit,
                                  const ArchiveProbe& probe) {
  ArchiveChange change;
  std::optional<std::string> new_folder;
  if (folder && *folder != current_folder) {
    change.folder_refusal = CheckFolder(*folder, probe, &change.write_error);
    if (change.folder_refusal == FolderRefusal::kNone) new_folder = *folder;
  }
  std::optional<int32_t> new_limit;
  // Text equal to the limit in force is no change, but "050" against 50 still counts as offered
  // and parses to 50.
  const bool limit_offered = !limit.empty() && limit != std::to_string(current_limit);
  if (limit_offered) {
    new_limit = ParseArchiveLimit(limit);
    if (!new_limit) change.limit_refusal = LimitRefusal::kNotWholeNumber;
  }

  // The first pair that fits: both new values, the new folder with the old
  // limit, the old folder with the new limit; else neither.
  if (new_folder && new_limit && Fits(*new_limit, *new_folder, probe)) {
    change.folder = new_folder;
    change.limit = new_limit;
  } else if (new_folder && Fits(current_limit, *new_folder, probe)) {
    change.folder = new_folder;
  } else if (new_limit && Fits(*new_limit, current_folder, probe)) {
    change.limit = new_limit;
  }
  change.limit_in_force = change.limit.value_or(current_limit);
  if (new_folder && !change.folder) {
    change.folder_refusal = FolderRefusal::kDiskBelowLimit;
    change.folder_disk_mb = probe.disk_size_mb(*new_folder);
  }
  const std::string& folder_in_force = change.folder ? *change.folder : current_folder;
  // Digits beyond the 32-bit range make a number above any disk.
  const bool too_long = limit_offered && !new_limit &&
                        limit.find_first_not_of("0123456789") == std::string_view::npos;
  // Two cases are refused against the disk of the folder in force afterwards: a parsed limit left
  // out of every fitting pair, and digits-only text too long to parse. This replaces any
  // kNotWholeNumber set above.
  if ((new_limit && !change.limit) || too_long) {
    change.limit_refusal = probe.disk_size_mb(folder_in_force) ? LimitRefusal::kNotBelowDisk
                                                               : LimitRefusal::kDiskUnknown;
  }
  if (change.limit_refusal != LimitRefusal::kNone) {
    change.archive_disk_mb = probe.disk_size_mb(folder_in_force);
  }
  return change;
}

}  // namespace kestrin::service
