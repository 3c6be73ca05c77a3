/*
 * Tests the archive file functions on a real temporary folder. The reading openings accept only a
 * regular file directly inside the archive folder, and refuse links, pipes, subfolders, subpaths
 * and names that climb out. The fixture builds the folder "images" with a "secret" file beside it,
 * which is the target of every escape attempt. Writers and readers share a lock protocol: while a
 * file is held by an ArchiveWriteFile, a flock holder or a WritingFileGuard of this process,
 * OpenFinishedArchiveFile refuses it. Further tests cover stat and modification-time lookups that
 * do not follow links, and moving an ArchiveFile.
 */
#include "platform/archive_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file_registry.h"
#include "support/temp_folder.h"

namespace kestrin::platform {
namespace {

namespace fs = std::filesystem;

// A temporary folder holding the archive "images" and a file beside it.
class ArchiveFileTest : public ::testing::Test {
 protected:
  // This runs after the member initialisers, so root_ already names the temporary folder.
  void SetUp() override {
    archive_ = (root_ / "images").string();
    fs::create_directory(archive_);
    Put(root_ / "secret", "outside the archive");
  }

  // Binary mode keeps every byte of the test patterns as written, and an existing file is
  // truncated.
  static void Put(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // The loop stops on 0 and also on a negative return. In that case the expectation fails, so a
  // read error is never mistaken for end of file.
  static std::string ReadAll(ArchiveFile& file) {
    std::string read;
    char buffer[4096];
    int64_t n;
    while ((n = file.Read(buffer, sizeof buffer)) > 0) read.append(buffer, n);
    EXPECT_EQ(n, 0);
    return read;
  }

  // temp_ is declared before root_ so that the folder exists when root_ copies its path, since
  // members are initialised in declaration order.
  test_support::TempFolder temp_{"archive-file-"};
  const fs::path root_ = temp_.path();
  std::string archive_;
};

TEST_F(ArchiveFileTest, ReadsARegularFileWhole) {
  std::string bytes(100000, '\0');
  // i * 7 is cut to a char, so the pattern repeats every 256 bytes. For example, i = 37 gives 259,
  // which is stored as 3. At 100000 bytes, ReadAll must make many 4096-byte reads.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  Put(fs::path(archive_) / "a1.jpg", bytes);
  ArchiveFile file = OpenArchiveFile(archive_, "a1.jpg");
  ASSERT_TRUE(file.is_open());
  EXPECT_EQ(file.size(), 100000);
  EXPECT_EQ(ReadAll(file), bytes);
  // A trailing separator on the folder changes nothing.
  EXPECT_TRUE(OpenArchiveFile(archive_ + "/", "a1.jpg").is_open());
}

TEST_F(ArchiveFileTest, RefusesEverythingButARegularFileOfTheFolder) {
  Put(fs::path(archive_) / "a1.jpg", "picture");
  fs::create_directory(fs::path(archive_) / "sub");
  Put(fs::path(archive_) / "sub" / "b1.jpg", "picture below");
  ASSERT_EQ(::mkfifo((archive_ + "/pipe1.jpg").c_str(), 0600), 0);
  fs::create_directory(fs::path(archive_) / "dir1.jpg");
  // There are four kinds of link: one to the outside file, one to a file inside, one to nothing,
  // and one to the parent folder, which turns "up/secret" into a path to the outside file.
  fs::create_symlink(root_ / "secret", fs::path(archive_) / "evil.jpg");
  fs::create_symlink(fs::path(archive_) / "a1.jpg", fs::path(archive_) / "inner.jpg");
  fs::create_symlink(root_ / "gone", fs::path(archive_) / "dangling.jpg");
  fs::create_symlink(root_, fs::path(archive_) / "up");

  const char* refused[] = {
      "missing1.jpg",
      "pipe1.jpg",
      "dir1.jpg",  // no regular file (a pipe would block)
      "evil.jpg",
      "inner.jpg",
      "dangling.jpg",  // links, wherever they point
      "up/secret",
      "sub/b1.jpg",
      "../secret",  // nothing below or beside the folder
      "",
      ".",
      "..",
  };
  // Each refused name must also leave size() at -1, the value of an ArchiveFile that is not open.
  for (const char* name : refused) {
    ArchiveFile file = OpenArchiveFile(archive_, name);
    EXPECT_FALSE(file.is_open()) << name;
    EXPECT_EQ(file.size(), -1) << name;
  }
  // A folder that does not exist, or an empty folder path, refuses even a name that would
  // otherwise be valid.
  EXPECT_FALSE(OpenArchiveFile(archive_ + "/missing", "a1.jpg").is_open());
  EXPECT_FALSE(OpenArchiveFile("", "a1.jpg").is_open());
}

TEST_F(ArchiveFileTest, RefusesAFileLockedByAWriter) {
  std::string path = archive_ + "/a1.jpg";
  Put(path, "picture");
  // The lock is taken through a separate descriptor, as another process's writer would take it.
  // Closing that descriptor releases the lock, and the same opening then succeeds.
  int writer = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  EXPECT_FALSE(OpenArchiveFile(archive_, "a1.jpg").is_open());
  ::close(writer);
  EXPECT_TRUE(OpenArchiveFile(archive_, "a1.jpg").is_open());
}

// The lock protocol as the savers and the readers use it: a file is
// unreadable while a writer holds it, through the lock (another process's
// writer) or the registry (this process's savers), and readable once released.
TEST_F(ArchiveFileTest, FileIsUnreadableWhileAWriterHoldsIt) {
  const std::string path = archive_ + "/a1.jpg";
  {
    // The writer lives in its own scope, so its destruction releases the file before the finished
    // opening is tried again.
    ArchiveWriteFile writer;
    ASSERT_TRUE(writer.Create(path));
    ASSERT_TRUE(writer.Write("picture", 7));
    // The bytes are already written, yet the finished opening still refuses the file while the
    // writer lives.
    EXPECT_FALSE(OpenFinishedArchiveFile(archive_, "a1.jpg", path).is_open()) << "locked";
    ArchiveWriteFile second;
    EXPECT_FALSE(second.Create(path)) << "a second writer of a held file";
  }
  ArchiveFile done = OpenFinishedArchiveFile(archive_, "a1.jpg", path);
  ASSERT_TRUE(done.is_open());
  EXPECT_EQ(ReadAll(done), "picture");
  {
    // No writer is open here, so any refusal comes from the registry entry alone.
    WritingFileGuard registered(path);
    ASSERT_TRUE(registered.acquired());
    EXPECT_FALSE(OpenFinishedArchiveFile(archive_, "a1.jpg", path).is_open()) << "registered";
    // The registry speaks for this process only: the plain opening ignores it.
    EXPECT_TRUE(OpenArchiveFile(archive_, "a1.jpg").is_open());
  }
  EXPECT_TRUE(OpenFinishedArchiveFile(archive_, "a1.jpg", path).is_open());
}

// Create replaces what is at the target. The older, longer content does not survive beyond the
// three new bytes, and a link is removed rather than written through.
TEST_F(ArchiveFileTest, WriterReplacesOldFilesAndLinksAndRemovesOnRequest) {
  const std::string path = archive_ + "/a1.jpg";
  Put(path, "an older and longer picture");
  fs::create_symlink(root_ / "secret", fs::path(archive_) / "evil.jpg");
  fs::create_directory(fs::path(archive_) / "dir1.jpg");

  ArchiveWriteFile writer;
  ASSERT_TRUE(writer.Create(path));
  ASSERT_TRUE(writer.Write("new", 3));
  // The same writer object is reused after Close for the next Create.
  writer.Close(/*remove=*/false);
  ArchiveFile file = OpenArchiveFile(archive_, "a1.jpg");
  EXPECT_EQ(ReadAll(file), "new");

  // After creating over the link and closing with remove=true, no entry is left. The outside file
  // keeps its content, which shows the link was never followed.
  ASSERT_TRUE(writer.Create(archive_ + "/evil.jpg"));
  writer.Close(/*remove=*/true);
  EXPECT_EQ(ArchiveEntryKind(archive_, "evil.jpg"), EntryKind::kMissing);
  std::ifstream secret(root_ / "secret");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "outside the archive");

  // A folder at the target is not replaced: Create fails and the folder stays.
  EXPECT_FALSE(writer.Create(archive_ + "/dir1.jpg"));
  EXPECT_EQ(ArchiveEntryKind(archive_, "dir1.jpg"), EntryKind::kFolder);
}

TEST_F(ArchiveFileTest, StatSeesLinksAsLinks) {
  Put(fs::path(archive_) / "a1.jpg", "picture");
  fs::create_symlink(root_ / "secret", fs::path(archive_) / "evil.jpg");
  fs::create_symlink(root_, fs::path(archive_) / "up");

  // A link reports S_ISLNK rather than its target's mode. Names below the folder or outside it
  // give no value.
  auto regular = StatArchiveEntry(archive_, "a1.jpg");
  ASSERT_TRUE(regular.has_value());
  EXPECT_TRUE(S_ISREG(regular->st_mode));
  auto link = StatArchiveEntry(archive_, "evil.jpg");
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(S_ISLNK(link->st_mode));
  for (const char* name : {"missing.jpg", "up/secret", "../secret", "", ".."}) {
    EXPECT_FALSE(StatArchiveEntry(archive_, name).has_value()) << name;
  }
}

TEST_F(ArchiveFileTest, ModificationTimeOfRegularFilesOnly) {
  Put(fs::path(archive_) / "a1.jpg", "picture");
  // UTIME_OMIT leaves the access time untouched. Only the modification time is set, to an exact
  // second and nanosecond.
  const timespec times[2] = {{UTIME_OMIT, UTIME_OMIT}, {1628777109, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (archive_ + "/a1.jpg").c_str(), times, 0), 0);
  fs::create_symlink(fs::path(archive_) / "a1.jpg", fs::path(archive_) / "link.jpg");
  fs::create_directory(fs::path(archive_) / "dir1.jpg");

  // Only the regular file reports a time; the link to that same file reports none. In the
  // comparison, 1628777109 s 123456789 ns comes before 1628777110 s 0 ns.
  EXPECT_EQ(RegularFileModified(archive_, "a1.jpg"), (ModificationTime{1628777109, 123456789}));
  EXPECT_LT((ModificationTime{1628777109, 123456789}), (ModificationTime{1628777110, 0}));
  for (const char* name : {"link.jpg", "dir1.jpg", "missing.jpg", "../secret", ""}) {
    EXPECT_FALSE(RegularFileModified(archive_, name).has_value()) << name;
  }
}

TEST_F(ArchiveFileTest, MovedFileKeepsItsDescriptor) {
  Put(fs::path(archive_) / "a1.jpg", "picture");
  ArchiveFile first = OpenArchiveFile(archive_, "a1.jpg");
  // Moving transfers the descriptor. The source then reports closed, so only the destination owns
  // it.
  ArchiveFile second = std::move(first);
  EXPECT_FALSE(first.is_open());
  ASSERT_TRUE(second.is_open());
  EXPECT_EQ(ReadAll(second), "picture");
}

}  // namespace
}  // namespace kestrin::platform
