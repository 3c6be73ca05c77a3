#include "archive/clear_thread.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/photo_naming.h"
#include "platform/archive_file.h"
#include "platform/file_registry.h"
#include "support/temp_folder.h"

namespace kestrin::archive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An archive folder whose photo number i (0 = oldest) is a single-frame
// photo of an event i minutes after a fixed point, with a modification time
// i minutes after another. The files are created in an order unlike their
// age.
class CleanupTest : public testing::Test {
 protected:
  void MakePhotos(int count) {
    ASSERT_NE(count % 7, 0);
    auto base = fs::file_time_type::clock::now() - 10000min;
    for (int k = 0; k < count; ++k) {
      int i = (k * 7 + 3) % count;  // a permutation for counts prime to 7
      Touch(PhotoName(i), base + std::chrono::minutes(i));
    }
    photo_count_ = count;
  }

  static std::string PhotoName(int i) {
    platform::LocalFields t;
    t.year = 2021;
    t.month = 8;
    t.day = 12;
    t.hour = i / 60;
    t.minute = i % 60;
    return MakePhotoName("0012A3B4C5D6", t, 0) + kSingleFrameKind + ".jpg";
  }

  void Touch(const std::string& name, fs::file_time_type time) {
    fs::path path = archive_ / name;
    std::ofstream(path) << "x";
    fs::last_write_time(path, time);
  }

  // Indices of the photos still present.
  std::vector<int> Remaining() const {
    std::vector<int> left;
    for (int i = 0; i < photo_count_; ++i) {
      if (fs::exists(archive_ / PhotoName(i))) left.push_back(i);
    }
    return left;
  }

  // Free space that grows by 1 MB for every photo deleted, on a disk of a
  // million MB.
  CleanupFileSystem FreeMbPerPhoto(int64_t before_any_deletion) {
    CleanupFileSystem file_system;
    file_system.disk_size_mb = [](const std::string&) { return int64_t{1000000}; };
    file_system.free_space_mb = [this, before_any_deletion](const std::string& path) {
      EXPECT_EQ(path, archive_.string());
      ++measurements_;
      return before_any_deletion + photo_count_ - static_cast<int64_t>(Remaining().size());
    };
    return file_system;
  }

  static std::vector<int> Range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
  }

  test_support::TempFolder temp_{"cleanup-"};
  const fs::path archive_ = temp_.path();
  int photo_count_ = 0;
  int measurements_ = 0;
};

TEST_F(CleanupTest, NoPassWithoutLimitOrBelowIt) {
  MakePhotos(5);
  struct Case {
    int32_t limit;
    int64_t free_mb;
  };
  // Limit 0 or less never deletes; free space equal to the limit starts no pass.
  for (Case c : {Case{0, 0}, Case{-5, 0}, Case{100, 100}, Case{100, 5000}}) {
    EXPECT_EQ(PruneArchive(archive_.string(), c.limit, FreeMbPerPhoto(c.free_mb)), 0)
        << c.limit << " " << c.free_mb;
  }
  EXPECT_EQ(Remaining(), Range(0, 5));
}

TEST_F(CleanupTest, OnlyAbsoluteArchiveFolders) {
  MakePhotos(3);
  fs::path old_dir = fs::current_path();
  fs::current_path(archive_.parent_path());
  EXPECT_EQ(PruneArchive(archive_.filename().string(), 100, FreeMbPerPhoto(0)), 0);
  fs::current_path(old_dir);
  EXPECT_EQ(PruneArchive("", 100, FreeMbPerPhoto(0)), 0);
  EXPECT_EQ(Remaining(), Range(0, 3));
}

TEST_F(CleanupTest, StopsAsSoonAsTheFreeSpaceReachesTheLimit) {
  MakePhotos(30);
  // Twelve photos must go: after the 12th the free space equals the limit.
  EXPECT_EQ(PruneArchive(archive_.string(), 100, FreeMbPerPhoto(100 - 12)), 12);
  EXPECT_EQ(Remaining(), Range(12, 30));
  EXPECT_EQ(measurements_, 13);  // before the pass and after every deletion

  measurements_ = 0;
  EXPECT_EQ(PruneArchive(archive_.string(), 100, FreeMbPerPhoto(100 - 12 - 1)), 1);
  EXPECT_EQ(Remaining(), Range(13, 30));
}

TEST_F(CleanupTest, EverythingDeletableGoesWhenTheLimitStaysOutOfReach) {
  MakePhotos(5);
  EXPECT_EQ(PruneArchive(archive_.string(), 100, FreeMbPerPhoto(0)), 5);
  EXPECT_TRUE(Remaining().empty());
}

TEST_F(CleanupTest, LimitAtOrAboveTheDiskSizeDeletesNothing) {
  MakePhotos(5);
  for (int64_t disk : {100, 99, 0}) {  // 0: the size cannot be measured
    CleanupFileSystem file_system = FreeMbPerPhoto(0);
    file_system.disk_size_mb = [disk](const std::string&) { return disk; };
    EXPECT_EQ(PruneArchive(archive_.string(), 100, file_system), 0) << disk;
  }
  EXPECT_EQ(Remaining(), Range(0, 5));
  // The real disk of the archive is far smaller than 2^31 - 1 MB.
  EXPECT_EQ(PruneArchive(archive_.string(), INT32_MAX, {}), 0);
  EXPECT_EQ(Remaining(), Range(0, 5));
}

// The walk's choice: every name of the service's naming goes, in every
// format and of both kinds; nothing else in the folder is touched.
TEST_F(CleanupTest, DeletesOnlyRegularFilesNamedAsPhotos) {
  const char* photos[] = {
      "0012A3B4C5D6_0C08150E05091.jpg",        // hexadecimal, single frame
      "0012A3B4C5D6_0C08150E05092.jpg",        // hexadecimal, multi-frame
      "0012A3B4C5D6_1208211405091.jpg",        // format 1 (ddmmyyhhnnss)
      "0012A3B4C5D6_2108121405092.jpg",        // format 2 (yymmddhhnnss)
      "0012A3B4C5D6_1F0CFFFFFFFF173B3B1.jpg",  // 1999: the year's two's complement
      "0012A3B4C5D6_020112C0304051.jpg",       // 2300: a three-digit year
      "0012A3B4C5D6_2902000000001.jpg",        // 29 February 2000, format 1
      "AB_0C08150E05091.jpg",                  // a short identifier
      "A_B_0C08150E05091.jpg",                 // "_" inside the identifier
      "КПП-1_0C08150E05091.jpg",               // 5 characters, 9 bytes
  };
  const char* others[] = {
      "holiday.jpg",
      "IMG_20230801_120000.jpg",
      "holiday_0C08150E0509.jpg",             // no kind digit
      "0012A3B4C5D6_0C08150E05093.jpg",       // kind 3
      "0012A3B4C5D6_0c08150e05091.jpg",       // lower-case hexadecimal
      "0012A3B4C5D6_0C08150E05091.JPG",       //
      "0012A3B4C5D6_0C08150E05091.jpg.bak",   //
      "0012A3B4C5D6_0C08150E0509.jpg",        // no kind digit
      "0012A3B4C5D6_0000000000001.jpg",       // day 0 in every format
      "0012A3B4C5D6_3013991405091.jpg",       // month 13 in every format
      "0012A3B4C5D6_0C080150E05091.jpg",      // a year digit more than needed
      "0012A3B4C5D6_0C08150E050911.jpg",      // a digit more
      "0012A3B4C5D6_1D02150000001.jpg",       // 29 February 2021
      "0012A3B4C5D60C08150E05091.jpg",        // no "_"
      "0012A3B4C5D6X_0C08150E05091.jpg",      // a 13-character identifier
      "a..b_0C08150E05091.jpg",               // ".." in the identifier
      "0012A3B4C5D6_0C08150E05091.jpg~",      //
      ".0012A3B4C5D6_0C08150E05091.jpg.tmp",  //
  };
  const auto old = fs::file_time_type::clock::now() - 20000min;
  for (const char* name : photos) Touch(name, old);
  for (const char* name : others) Touch(name, old);
  // Entries named like photos that are no regular files: a folder, a pipe,
  // links to a file outside the archive, to a file and to a folder inside it.
  // They stay, and so does what the links point to.
  fs::create_directory(archive_ / "sub");
  Touch("sub/0012A3B4C5D6_0C08150E05091.jpg", old);
  fs::create_directory(archive_ / "0012A3B4C5D6_0D08150E05091.jpg");
  ASSERT_EQ(::mkfifo((archive_ / "0012A3B4C5D6_0E08150E05091.jpg").c_str(), 0600), 0);
  const fs::path outside = archive_.string() + "-outside.jpg";
  std::ofstream(outside) << "not a photo of this archive";
  fs::create_symlink(outside, archive_ / "0012A3B4C5D6_0F08150E05091.jpg");
  fs::create_symlink(archive_ / "holiday.jpg", archive_ / "0012A3B4C5D6_1008150E05091.jpg");
  fs::create_symlink(archive_ / "sub", archive_ / "0012A3B4C5D6_1108150E05091.jpg");
  std::set<std::string> kept(std::begin(others), std::end(others));
  kept.insert({"sub", "sub/0012A3B4C5D6_0C08150E05091.jpg", "0012A3B4C5D6_0D08150E05091.jpg",
               "0012A3B4C5D6_0E08150E05091.jpg", "0012A3B4C5D6_0F08150E05091.jpg",
               "0012A3B4C5D6_1008150E05091.jpg", "0012A3B4C5D6_1108150E05091.jpg"});

  EXPECT_EQ(PruneArchive(archive_.string(), 100, FreeMbPerPhoto(0)),
            static_cast<int>(std::size(photos)));
  std::set<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(archive_)) {
    left.insert(entry.path().lexically_relative(archive_).string());
  }
  EXPECT_EQ(left, kept);
  EXPECT_TRUE(fs::exists(outside));
  fs::remove(outside);
}

TEST_F(CleanupTest, UndeletableFileIsSkipped) {
  MakePhotos(30);
  CleanupFileSystem file_system = FreeMbPerPhoto(100 - 12);
  std::string locked = (archive_ / PhotoName(0)).string();
  file_system.remove_file = [locked](const std::string& path) {
    return path != locked && platform::RemoveFile(path);
  };
  // The oldest stays; the twelve after it go.
  EXPECT_EQ(PruneArchive(archive_.string(), 100, file_system), 12);
  std::vector<int> expected = {0};
  for (int i = 13; i < 30; ++i) expected.push_back(i);
  EXPECT_EQ(Remaining(), expected);
}

// Several services may share the folder: photos a saver is writing, of this
// process (registered) or of another (its lock), stay; photos another
// service's cleaner deleted first are passed over, and the space they freed
// counts.
TEST_F(CleanupTest, SharedFolderPhotosBeingWrittenOrGoneAreSkipped) {
  MakePhotos(30);
  const fs::path locked = archive_ / PhotoName(0);
  const auto modified = fs::last_write_time(locked);
  platform::ArchiveWriteFile writer;
  ASSERT_TRUE(writer.Create(locked.string()));
  fs::last_write_time(locked, modified);  // still the oldest
  platform::WritingFileGuard saver((archive_ / PhotoName(1)).string());

  CleanupFileSystem file_system = FreeMbPerPhoto(100 - 12);
  bool raced = false;
  file_system.remove_file = [&](const std::string& path) {
    if (!raced) {  // the other cleaner takes photos 3 and 4 just before this one
      raced = true;
      fs::remove(archive_ / PhotoName(3));
      fs::remove(archive_ / PhotoName(4));
    }
    return platform::RemoveFile(path);
  };
  EXPECT_EQ(PruneArchive(archive_.string(), 100, file_system), 10);
  std::vector<int> expected = {0, 1};
  for (int i = 14; i < 30; ++i) expected.push_back(i);
  EXPECT_EQ(Remaining(), expected);
  writer.Close(false);
}

TEST_F(CleanupTest, StopRequestEndsThePassBetweenFiles) {
  MakePhotos(30);
  std::stop_source stop;
  CleanupFileSystem file_system = FreeMbPerPhoto(0);
  int removed = 0;
  file_system.remove_file = [&](const std::string& path) {
    if (++removed == 3) stop.request_stop();
    return platform::RemoveFile(path);
  };
  EXPECT_EQ(PruneArchive(archive_.string(), 100, file_system, stop.get_token()), 3);
  EXPECT_EQ(Remaining(), Range(3, 30));
}

TEST_F(CleanupTest, RealFreeSpaceOfTheArchiveFolder) {
  EXPECT_GT(FreeSpaceMb(archive_.string()), 0);
  EXPECT_EQ(FreeSpaceMb((archive_ / "missing").string()), 0);
}

class ClearThreadTest : public CleanupTest {
 protected:
  ClearThreadTest() {
    archive_settings_.SetPath(archive_.string());
    no_space_.free_space_mb = [](const std::string&) { return int64_t{0}; };
    no_space_.disk_size_mb = [](const std::string&) { return int64_t{1000}; };
  }

  service::ArchiveSettings archive_settings_;
  CleanupFileSystem no_space_;
};

TEST_F(ClearThreadTest, ChecksEveryIntervalWithCurrentSettings) {
  MakePhotos(5);
  TClearThread cleaner(archive_settings_, 50ms, no_space_);
  cleaner.Start();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Remaining().size(), 5u);  // archive_limit is still 0
  archive_settings_.SetLimit(10);
  for (int i = 0; i < 500 && !Remaining().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Remaining().empty());
  cleaner.Stop();
}

TEST_F(ClearThreadTest, FirstCheckComesOneIntervalAfterStartAndStopIsPrompt) {
  MakePhotos(5);
  archive_settings_.SetLimit(10);
  auto begin = std::chrono::steady_clock::now();
  {
    TClearThread cleaner(archive_settings_, 60s, no_space_);
    cleaner.Start();
    std::this_thread::sleep_for(200ms);
  }  // destroying it stops it
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_EQ(Remaining().size(), 5u);
}

TEST_F(ClearThreadTest, ChecksAtOnceWhenTheFolderOrTheLimitIsSet) {
  MakePhotos(5);
  TClearThread cleaner(archive_settings_, 60s, no_space_);
  cleaner.Start();
  archive_settings_.SetLimit(10);
  for (int i = 0; i < 500 && !Remaining().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Remaining().empty());

  MakePhotos(5);
  archive_settings_.SetPath(archive_.string());
  for (int i = 0; i < 500 && !Remaining().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Remaining().empty());
  cleaner.Stop();
}

}  // namespace
}  // namespace kestrin::archive
