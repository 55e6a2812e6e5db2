// POSIX host: O_APPEND plus flock: O_APPEND alone keeps one write whole on a local file system,
// the lock also covers a write that the kernel cuts short and readers in the middle of a write.
#include "platform/eventlog/EventLogFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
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

}  // namespace

DWORD AppendEventRecord(const PlatformString& path, const PlatformString& record) {
  LockedFile file(path, O_WRONLY | O_APPEND | O_CREAT, LOCK_EX);
  if (file.fd() < 0) return platform::Win32ErrorFromErrno(file.error());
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

DWORD ReadEventLog(const PlatformString& path, PlatformString* contents) {
  contents->clear();
  LockedFile file(path, O_RDONLY, LOCK_SH);
  if (file.fd() < 0) {
    return file.error() == ENOENT ? 0 : platform::Win32ErrorFromErrno(file.error());
  }
  char buffer[16384];
  for (;;) {
    ssize_t n = read(file.fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::Win32ErrorFromErrno(errno);
    if (n == 0) return 0;
    contents->append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace kv::eventlog
