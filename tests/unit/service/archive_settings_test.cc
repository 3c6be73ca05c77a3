/*
 * Tests the archive settings. ParseArchiveLimit accepts only plain decimal digits that fit an
 * int32, every SetLimit or SetPath changes the revision, and ReviewArchiveChange decides which
 * requested folder and limit to take, given those in force. The review asks an ArchiveProbe whose
 * three callbacks say whether a path is a folder, what a test write returns and how large its disk
 * is. FakeProbe answers these from the kFolders table, while the last test runs the default probe
 * on a real temporary folder. Each review result carries the values taken, one refusal per field,
 * and the figures compared.
 */
#include "service/archive_settings.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>

namespace kestrin::service {
namespace {

TEST(ArchiveSettingsTest, LimitIsAWholeNumberOfDecimalDigits) {
  // Leading zeros are accepted, so "0004" is 4. Signs, including "-0", spaces, exponents, hex and
  // decimal points are rejected. 2147483648 is one above INT32_MAX, so it has no value.
  const std::pair<const char*, std::optional<int32_t>> cases[] = {
      {"0", 0},
      {"4", 4},
      {"0004", 4},
      {"2147483647", INT32_MAX},
      {"2147483648", std::nullopt},
      {"1e99", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
      {"-5", std::nullopt},
      {"-0", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"4.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseArchiveLimit(text), expected) << text;
}

TEST(ArchiveSettingsTest, EverySetOfFolderOrLimitChangesTheRevision) {
  ArchiveSettings archive;
  // Only inequality is checked, so the revision need not step by exactly one.
  const uint64_t start = archive.Revision();
  archive.SetLimit(5);
  EXPECT_NE(archive.Revision(), start);
  const uint64_t after_limit = archive.Revision();
  archive.SetPath("/srv/photos");
  EXPECT_NE(archive.Revision(), after_limit);
}

// Folders of a made-up machine: their test-write result and disk size.
struct FakeFolder {
  // write_error is the errno the test write returns, with 0 for success. disk_mb is empty where
  // the size cannot be found.
  int write_error;
  std::optional<int64_t> disk_mb;
};
// /file has disk and write figures but is not reported as a folder. /proc returns ENOENT from its
// test write, the same code the real probe gives it.
const std::map<std::string, FakeFolder> kFolders = {
    {"/big", {0, 1000}},
    {"/small", {0, 5}},
    {"/srv/a..b", {0, 1000}},
    {"/ro", {EROFS, 1000}},
    {"/proc", {ENOENT, 0}},
    {"/file", {0, 1000}},
    {"/unknown", {0, std::nullopt}},
};

ArchiveProbe FakeProbe() {
  ArchiveProbe probe;
  probe.is_folder = [](const std::string& path) {
    return kFolders.contains(path) && path != "/file";
  };
  probe.test_write = [](const std::string& folder) {
    auto it = kFolders.find(folder);
    // Paths not in the table fail their test write with ENOENT, like a missing folder.
    return it == kFolders.end() ? ENOENT : it->second.write_error;
  };
  probe.disk_size_mb = [](const std::string& path) -> std::optional<int64_t> {
    auto it = kFolders.find(path);
    return it == kFolders.end() ? std::nullopt : it->second.disk_mb;
  };
  return probe;
}

TEST(ArchiveSettingsTest, ReviewTakesOnlyFoldersAndLimitsTheCleanerCanKeep) {
  // folder and limit are the request, where no folder or empty limit text means that field is not
  // being changed. taken_folder and taken_limit are what the review accepts, and the two refusals
  // say why a field was declined.
  struct Case {
    std::optional<std::string> folder;
    const char* limit;
    std::optional<std::string> taken_folder;
    std::optional<int32_t> taken_limit;
    FolderRefusal folder_refusal;
    LimitRefusal limit_refusal;
  };
  using F = FolderRefusal;
  using L = LimitRefusal;
  const std::optional<std::string> none;
  // In force: folder /big (1000 MB), limit 10.
  const Case cases[] = {
      {none, "", none, std::nullopt, F::kNone, L::kNone},
      {"/big", "10", none, std::nullopt, F::kNone, L::kNone},  // unchanged: not checked
      {"..", "", none, std::nullopt, F::kNotAbsolute, L::kNone},
      {"images/../..", "", none, std::nullopt, F::kNotAbsolute, L::kNone},
      {"", "", none, std::nullopt, F::kNotAbsolute, L::kNone},  // "/" without its "/"
      {"/big/../etc", "", none, std::nullopt, F::kClimbs, L::kNone},
      {"/big/..", "", none, std::nullopt, F::kClimbs, L::kNone},
      {"/srv/a..b", "", "/srv/a..b", std::nullopt, F::kNone, L::kNone},
      {"/srv/a..b", "10", "/srv/a..b", std::nullopt, F::kNone, L::kNone},  // as browsers send
      {"/proc", "", none, std::nullopt, F::kNotWritable, L::kNone},
      {"/missing", "", none, std::nullopt, F::kNoFolder, L::kNone},
      {"/file", "", none, std::nullopt, F::kNoFolder, L::kNone},
      {"/ro", "", none, std::nullopt, F::kNotWritable, L::kNone},
      {none, "999", none, 999, F::kNone, L::kNone},
      {none, "0", none, 0, F::kNone, L::kNone},
      {none, "1000", none, std::nullopt, F::kNone, L::kNotBelowDisk},
      {none, "2147483647", none, std::nullopt, F::kNone, L::kNotBelowDisk},
      {none, "abc", none, std::nullopt, F::kNone, L::kNotWholeNumber},
      {none, "1e99", none, std::nullopt, F::kNone, L::kNotWholeNumber},
      {none, "2147483648", none, std::nullopt, F::kNone, L::kNotBelowDisk},
      {none, "99999999999999999999", none, std::nullopt, F::kNone, L::kNotBelowDisk},
      {none, "0x10", none, std::nullopt, F::kNone, L::kNotWholeNumber},
      {none, "-5", none, std::nullopt, F::kNone, L::kNotWholeNumber},
      // A smaller disk: the limit in force afterwards must stay below its size.
      {"/small", "", none, std::nullopt, F::kDiskBelowLimit, L::kNone},
      {"/small", "10", none, std::nullopt, F::kDiskBelowLimit, L::kNone},
      {"/small", "4", "/small", 4, F::kNone, L::kNone},
      {"/small", "0", "/small", 0, F::kNone, L::kNone},
      {"/small", "abc", none, std::nullopt, F::kDiskBelowLimit, L::kNotWholeNumber},
      {"/small", "5", none, 5, F::kDiskBelowLimit, L::kNone},  // 5 fits /big
      {"/small", "2000", none, std::nullopt, F::kDiskBelowLimit, L::kNotBelowDisk},
      {"/ro", "4", none, 4, F::kNotWritable, L::kNone},
      {"/unknown", "0", "/unknown", 0, F::kNone, L::kNone},
      {"/unknown", "", none, std::nullopt, F::kDiskBelowLimit, L::kNone},
  };
  // Each field is judged against the limit in force afterwards. With "/small" (5 MB): "4" takes
  // both values. "5" refuses the folder because 5 is not below 5, yet takes the limit, since 5
  // fits /big. An absent limit keeps 10, which refuses the folder. "/unknown" takes 0 but cannot
  // be checked against 10. A digit string too large for int32 is refused as kNotBelowDisk, not
  // kNotWholeNumber. "/srv/a..b" is taken, since ".." inside a name does not climb.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.value_or("<none>") + " / " + c.limit);
    // Every case uses the same folder in force, /big, and limit in force, 10.
    ArchiveChange change = ReviewArchiveChange(c.folder, c.limit, "/big", 10, FakeProbe());
    EXPECT_EQ(change.folder, c.taken_folder);
    EXPECT_EQ(change.limit, c.taken_limit);
    EXPECT_EQ(change.folder_refusal, c.folder_refusal);
    EXPECT_EQ(change.limit_refusal, c.limit_refusal);
  }
}

TEST(ArchiveSettingsTest, ReviewReportsTheFiguresItCompared) {
  // A folder refused for its disk reports that disk's size (5) and the limit it was compared with
  // (10). A limit refused reports the archive disk's size (1000) instead.
  ArchiveChange change = ReviewArchiveChange(std::string("/small"), "", "/big", 10, FakeProbe());
  EXPECT_EQ(change.folder_disk_mb, 5);
  EXPECT_EQ(change.limit_in_force, 10);

  change = ReviewArchiveChange(std::nullopt, "1000", "/big", 10, FakeProbe());
  EXPECT_EQ(change.archive_disk_mb, 1000);
  EXPECT_EQ(change.limit_in_force, 10);

  change = ReviewArchiveChange(std::string("/ro"), "", "/big", 10, FakeProbe());
  EXPECT_EQ(change.write_error, EROFS);

  // Without an archive folder no limit above 0 can be checked.
  change = ReviewArchiveChange(std::nullopt, "5", "", 0, FakeProbe());
  EXPECT_EQ(change.limit_refusal, LimitRefusal::kDiskUnknown);
  // With no archive folder, a limit of 0 is still taken even though 7 is in force, because 0 needs
  // no disk size.
  EXPECT_EQ(ReviewArchiveChange(std::nullopt, "0", "", 7, FakeProbe()).limit, 0);
}

TEST(ArchiveSettingsTest, RealProbeWritesIntoAFolderAndLeavesNothing) {
  namespace fs = std::filesystem;
  const test_support::TempFolder temp("kestrin-archive-settings-");
  const fs::path& dir = temp.path();
  fs::create_directories(dir / "locked");
  // A default-constructed ArchiveProbe runs its callbacks on the real file system.
  ArchiveProbe probe;
  // The test write leaves the folder as it found it. Only the empty "locked" subfolder remains, so
  // the entry count is 1.
  EXPECT_EQ(probe.test_write(dir.string()), 0);
  EXPECT_TRUE(fs::is_empty(dir / "locked"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_EQ(probe.test_write((dir / "missing").string()), ENOENT);
  EXPECT_EQ(probe.test_write("/proc"), ENOENT);
  std::ofstream((dir / "file").string()) << "x";
  // A regular file in place of the folder gives ENOTDIR.
  EXPECT_EQ(probe.test_write((dir / "file").string()), ENOTDIR);
  EXPECT_TRUE(probe.is_folder(dir.string()));
  EXPECT_FALSE(probe.is_folder((dir / "file").string()));
  // A real folder's disk size is positive, and a missing path has no size.
  EXPECT_GT(probe.disk_size_mb(dir.string()).value_or(0), 0);
  EXPECT_EQ(probe.disk_size_mb((dir / "missing").string()), std::nullopt);
}

}  // namespace
}  // namespace kestrin::service
