// POSIX host: O_APPEND plus flock on a lock file beside the log: O_APPEND alone keeps one write
// whole on a local file system; the lock also covers a write that the kernel cuts short, readers
// in the middle of a write, and the rotation's two renames' worth of steps.
#include "platform/eventlog/EventLogFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/posix/ErrorMapping.h"
#include "platform/posix/RecordFile.h"

namespace kv::eventlog {
namespace {

std::atomic<EventLogProbe> g_probe{nullptr};

void Probe(EventLogStep step) {
  if (EventLogProbe probe = g_probe.load(std::memory_order_acquire)) probe(step);
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Reset(-1); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);  // closing drops a lock held through it
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Takes lock on the log's lock file; create says whether a missing one is made. Returns 0, or
// ERROR_FILE_NOT_FOUND for a missing one that is not to be made, or the error.
DWORD LockLog(const PlatformString& path, bool create, int lock, Descriptor* held) {
  DWORD error = 0;
  const int fd = platform::OpenRecordFile(EventLogLock(path).c_str(),
                                          create ? O_RDWR | O_CREAT : O_RDONLY, 0, &error);
  if (fd < 0) return error;
  held->Reset(fd);
  while (flock(fd, lock) != 0) {
    if (errno != EINTR) return platform::Win32ErrorFromErrno(errno);
  }
  return 0;
}

DWORD OpenCurrent(const PlatformString& path, Descriptor* file, struct stat* status) {
  DWORD error = 0;
  const int fd = platform::OpenRecordFile(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0, &error);
  if (fd < 0) return error;
  file->Reset(fd);
  return fstat(fd, status) == 0 ? 0 : platform::Win32ErrorFromErrno(errno);
}

// The whole record or nothing: a write cut short is cut back off, under the lock that every
// writer holds, so nothing of another record is lost with it.
DWORD WriteWhole(int fd, off_t size, const PlatformString& record) {
  std::size_t done = 0;
  while (done < record.size()) {
    const ssize_t n = write(fd, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const DWORD error = n < 0 ? platform::Win32ErrorFromErrno(errno) : ERROR_WRITE_FAULT;
      // Should the cut fail as well, the torn record stays and readers pass over it.
      const int cut = done > 0 ? ftruncate(fd, size) : 0;
      (void)cut;
      return error;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

DWORD ReadWhole(const PlatformString& path, PlatformString* contents) {
  contents->clear();
  DWORD error = 0;
  Descriptor file(platform::OpenRecordFile(path.c_str(), O_RDONLY, 0, &error));
  if (file.get() < 0) return error == ERROR_FILE_NOT_FOUND ? 0 : error;
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::Win32ErrorFromErrno(errno);
    if (n == 0) return 0;
    contents->append(buffer, static_cast<std::size_t>(n));
  }
}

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
PlatformString EventLogLock(const PlatformString& path) { return path + ".lock"; }

void SetEventLogProbe(EventLogProbe probe) { g_probe.store(probe, std::memory_order_release); }

DWORD AppendEventRecord(const PlatformString& path, const PlatformString& record,
                        std::uint64_t limit) {
  Descriptor lock, file;
  Probe(EventLogStep::kWaitingForLock);
  DWORD error = LockLog(path, true, LOCK_EX, &lock);
  if (error != 0) return error;
  Probe(EventLogStep::kLocked);
  struct stat status {};
  if ((error = OpenCurrent(path, &file, &status)) != 0) return error;
  Probe(EventLogStep::kOpened);
  // As the Windows log overwrites its oldest records at its maximum size: the full log becomes
  // the previous one, and the one before that is dropped. An empty log is never rotated: a record
  // larger than the limit has a file of its own.
  if (status.st_size > 0 && std::uint64_t(status.st_size) + record.size() > limit) {
    Probe(EventLogStep::kRotating);
    if (rename(path.c_str(), PreviousEventLog(path).c_str()) != 0)
      return platform::Win32ErrorFromErrno(errno);
    Probe(EventLogStep::kRenamed);
    if ((error = OpenCurrent(path, &file, &status)) != 0) return error;
    Probe(EventLogStep::kReopened);
  }
  if ((error = WriteWhole(file.get(), status.st_size, record)) != 0) return error;
  Probe(EventLogStep::kWritten);
  return 0;
}

// Logs written before the lock file existed have none: they are read without a lock.
DWORD ReadEventLog(const PlatformString& path, EventLogFiles* files) {
  Descriptor lock;
  const DWORD error = LockLog(path, false, LOCK_SH, &lock);
  if (error != 0 && error != ERROR_FILE_NOT_FOUND) return error;
  const DWORD previous = ReadWhole(PreviousEventLog(path), &files->previous);
  if (previous != 0) return previous;
  return ReadWhole(path, &files->current);
}

}  // namespace kv::eventlog
