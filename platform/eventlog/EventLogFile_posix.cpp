// POSIX host: O_APPEND plus flock: O_APPEND alone keeps one write whole on a local file system,
// the lock also covers a write that the kernel cuts short and readers in the middle of a write.
#include "platform/eventlog/EventLogFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/ErrorMapping.h"

namespace kv::eventlog {
namespace {

class LockedFile {
 public:
  LockedFile(const PlatformString& path, int flags, int lock) {
    fd_ = open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    while (flock(fd_, lock) != 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~LockedFile() {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  int fd() const { return fd_; }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Whether the descriptor is still the file at path: a writer that waited for the lock may find
// the log rotated away under it. *opened is the descriptor's status.
bool StillNamed(int fd, const PlatformString& path, struct stat* opened) {
  struct stat named {};
  return fstat(fd, opened) == 0 && stat(path.c_str(), &named) == 0 &&
         opened->st_dev == named.st_dev && opened->st_ino == named.st_ino;
}

// Rounds of open, lock, look: each lost race means another writer rotated, which happens once
// per limit's worth of records.
constexpr int kLockRounds = 16;

}  // namespace

std::uint64_t EventLogLimit() {
  const char* text = getenv("KV_EVENT_LOG_MAX_BYTES");
  if (text == nullptr || *text == '\0') return kDefaultEventLogLimit;
  char* end = nullptr;
  const unsigned long long value = strtoull(text, &end, 10);
  if (*end != '\0' || value == 0) return kDefaultEventLogLimit;
  return value < kLeastEventLogLimit ? kLeastEventLogLimit : value;
}

PlatformString PreviousEventLog(const PlatformString& path) { return path + ".1"; }

DWORD AppendEventRecord(const PlatformString& path, const PlatformString& record,
                        std::uint64_t limit) {
  for (int round = 0; round < kLockRounds; ++round) {
    LockedFile file(path, O_WRONLY | O_APPEND | O_CREAT, LOCK_EX);
    if (file.fd() < 0) return platform::Win32ErrorFromErrno(file.error());
    // The size is the one seen under the lock: no writer appends without it.
    struct stat status {};
    if (!StillNamed(file.fd(), path, &status)) continue;
    // As the Windows log overwrites its oldest records at its maximum size: the full log becomes
    // the previous one, and the one before that is dropped.
    if (status.st_size > 0 && std::uint64_t(status.st_size) + record.size() > limit) {
      if (rename(path.c_str(), PreviousEventLog(path).c_str()) != 0)
        return platform::Win32ErrorFromErrno(errno);
      continue;
    }
    std::size_t done = 0;
    while (done < record.size()) {
      ssize_t n = write(file.fd(), record.data() + done, record.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return platform::Win32ErrorFromErrno(errno);
      if (n == 0) return ERROR_WRITE_FAULT;
      done += static_cast<std::size_t>(n);
    }
    return 0;
  }
  return ERROR_BUSY;
}

namespace {

DWORD AppendWhole(int fd, PlatformString* contents) {
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::Win32ErrorFromErrno(errno);
    if (n == 0) return 0;
    contents->append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

// The shared lock on the current log holds off a rotation while both files are read.
DWORD ReadEventLog(const PlatformString& path, PlatformString* contents) {
  for (int round = 0; round < kLockRounds; ++round) {
    contents->clear();
    LockedFile file(path, O_RDONLY, LOCK_SH);
    if (file.fd() < 0) {
      return file.error() == ENOENT ? 0 : platform::Win32ErrorFromErrno(file.error());
    }
    struct stat status {};
    if (!StillNamed(file.fd(), path, &status)) continue;
    const int previous = open(PreviousEventLog(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (previous >= 0) {
      const DWORD error = AppendWhole(previous, contents);
      close(previous);
      if (error != 0) return error;
    }
    return AppendWhole(file.fd(), contents);
  }
  return ERROR_BUSY;
}

}  // namespace kv::eventlog
