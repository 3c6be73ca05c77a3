/*
 * Opens, reads and sends archive files, creates files for writing, and inspects entries directly
 * in an archive folder without following a link that is the entry itself. Readers take a shared
 * flock and writers an exclusive one, both without blocking, so a file held by a writer in any
 * process is refused for reading. OpenFinishedArchiveFile also checks the in-process WritingFiles
 * registry. ArchiveFile owns its descriptor; a moved-from one holds -1 with size -1, and SendTo
 * moves the caller's offset forward by what sendfile sent.
 */
#include "platform/archive_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/file_registry.h"

namespace kestrin::platform {
namespace {

// The path of the entry `name` directly in `folder`. Resolving it follows
// links in the folder's own path only: O_NOFOLLOW and AT_SYMLINK_NOFOLLOW
// apply to its last component, the entry.
std::string EntryPath(const std::string& folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder).append("/").append(name);
  return path;
}

}  // namespace

// The source is left closed with size -1, so its destructor closes nothing.
ArchiveFile::ArchiveFile(ArchiveFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, -1)) {}

ArchiveFile& ArchiveFile::operator=(ArchiveFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, -1);
  }
  return *this;
}

ArchiveFile::~ArchiveFile() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t ArchiveFile::Read(char* buffer, size_t capacity) {
  if (fd_ < 0) return -1;
  while (true) {
    ssize_t n = ::read(fd_, buffer, capacity);
    // Retries only on EINTR; otherwise returns 0 at end of file, or -1 with errno set.
    if (n >= 0 || errno != EINTR) return n;
  }
}

SocketResult ArchiveFile::SendTo(int socket_fd, int64_t* offset, size_t count, size_t* sent) {
  if (fd_ < 0) {
    errno = EBADF;
    return SocketResult::kFailed;
  }
  while (true) {
    // sendfile moves a local copy, and the caller's offset is written back only on success, so a
    // would-block or failed call leaves it as it was. A success with 0 bytes means the file ended
    // before `count`.
    off_t position = *offset;
    ssize_t n = ::sendfile(socket_fd, fd_, &position, count);
    if (n >= 0) {
      *offset = position;
      *sent = static_cast<size_t>(n);
      return SocketResult::kDone;
    }
    // With a non-blocking socket this means its send buffer is full.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return SocketResult::kWouldBlock;
    if (errno != EINTR) return SocketResult::kFailed;
  }
}

bool ArchiveWriteFile::Create(const std::string& path) {
  // Any file already open is closed first, but kept on disk.
  Close(false);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, 0644);
  // With O_NOFOLLOW, ELOOP means the path is a symbolic link. The link itself is removed and the
  // file is created anew with O_EXCL, so a link that appears in between makes the open fail
  // instead of being followed.
  if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0) {
    fd = ::open(path.c_str(), kFlags | O_EXCL, 0644);
  }
  if (fd < 0) return false;
  // The size is read under the lock, so a new file (the usual case) needs no
  // truncation: no other writer can have grown it since.
  struct stat st;
  // The exclusive lock is refused while any reader or writer holds the file, and anything but a
  // regular file is refused too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  return true;
}

bool ArchiveWriteFile::Write(const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    if (fd_ < 0) return false;
    const ssize_t n = ::write(fd_, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, so the loop cannot spin.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ArchiveWriteFile::Close(bool remove) {
  if (fd_ < 0) return;
  // The entry is removed before closing, while this writer still holds its lock.
  if (remove) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

bool IsSingleEntryName(std::string_view name) {
  // Rejects empty names, "." and "..", and any slash, so the name can only be one entry directly
  // in the folder.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

ArchiveFile OpenArchiveFile(const std::string& folder, std::string_view name) {
  if (folder.empty() || !IsSingleEntryName(name)) return {};
  // O_NOFOLLOW refuses a link as the entry; O_NONBLOCK keeps a named pipe
  // from holding the caller until it is refused below as no regular file.
  int fd = ::open(EntryPath(folder, name).c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  // The shared lock is refused while a writer holds the exclusive lock that Create takes. The size
  // is the one fstat gives at opening.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    ::close(fd);
    return {};
  }
  return ArchiveFile(fd, st.st_size);
}

std::optional<struct stat> StatArchiveEntry(const std::string& folder, std::string_view name) {
  if (folder.empty() || !IsSingleEntryName(name)) return std::nullopt;
  struct stat st;
  if (::fstatat(AT_FDCWD, EntryPath(folder, name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return st;
}

std::optional<ModificationTime> RegularFileModified(const std::string& folder,
                                                    std::string_view name) {
  std::optional<struct stat> st = StatArchiveEntry(folder, name);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return ModificationTime{st->st_mtim.tv_sec, st->st_mtim.tv_nsec};
}

ArchiveFile OpenFinishedArchiveFile(const std::string& folder, std::string_view name,
                                    const std::string& path) {
  const WritingFiles& writing = WritingFiles::Instance();
  // The check before opening skips the open for a file known to be written; the check after
  // catches one registered while it was being opened.
  if (writing.IsBeingWritten(path)) return {};
  ArchiveFile file = OpenArchiveFile(folder, name);
  if (!file.is_open() || writing.IsBeingWritten(path)) return {};
  return file;
}

bool ArchiveFileHeld(const std::string& folder, std::string_view name, const std::string& path) {
  if (WritingFiles::Instance().IsBeingWritten(path)) return true;
  if (folder.empty() || !IsSingleEntryName(name)) return false;
  int fd = ::open(EntryPath(folder, name).c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  // Held only when the lock is refused because another process holds it; any other error counts as
  // not held.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

EntryKind ArchiveEntryKind(const std::string& folder, std::string_view name) {
  std::optional<struct stat> st = StatArchiveEntry(folder, name);
  if (!st) return EntryKind::kMissing;
  if (S_ISREG(st->st_mode)) return EntryKind::kRegular;
  if (S_ISDIR(st->st_mode)) return EntryKind::kFolder;
  // A link can be seen here because StatArchiveEntry does not follow the entry.
  if (S_ISLNK(st->st_mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

int TestWriteInFolder(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // The process id and the counter keep test names apart across processes and across calls from
  // several threads.
  static std::atomic<unsigned> serial{0};
  const std::string path = EntryPath(
      folder, ".write-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int error = 0;
  while (::write(fd, "x", 1) != 1) {
    if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  // Returns the first error from writing, closing or removing; the test file is removed even after
  // a failed write.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (::unlink(path.c_str()) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace kestrin::platform
