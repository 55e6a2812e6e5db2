// POSIX host: share modes as open-file-description locks (F_OFD_SETLK), which belong to one
// open of the file, whatever process holds it, and go when it is closed.
#include "platform/posix/ShareMode.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::platform {
namespace {

// Far beyond any data: the locks never touch what a reader or writer of the file sees.
constexpr off_t kLockBase = 0x7FFFFFFF00000000;
constexpr off_t kGate = kLockBase;
// Then: has read, has write, has delete, denies read, denies write, denies delete.
constexpr off_t kHas = kLockBase + 1;
constexpr off_t kDenies = kLockBase + 4;
constexpr int kKinds = 3;

bool Lock(int fd, short type, off_t at, bool wait) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = at;
  range.l_len = 1;
  int result;
  do {
    result = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

void Unlock(int fd, off_t at) { Lock(fd, F_UNLCK, at, false); }

// True when another open holds the byte: an exclusive lock cannot be had.
bool HeldByAnother(int fd, off_t at) {
  if (!Lock(fd, F_WRLCK, at, false)) return true;
  Unlock(fd, at);
  return false;
}

// "/proc/self/fd/N" built by hand: the crash handler opens its dump file from a signal handler,
// where nothing but async-signal-safe calls may run.
struct ProcFd {
  char path[32];
};
ProcFd ProcFdPath(int fd) {
  ProcFd result{};
  static const char kPrefix[] = "/proc/self/fd/";
  memcpy(result.path, kPrefix, sizeof kPrefix - 1);
  char digits[12];
  int count = 0;
  unsigned value = static_cast<unsigned>(fd);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = 0; i < count; ++i) result.path[sizeof kPrefix - 1 + i] = digits[count - 1 - i];
  return result;
}

void Kinds(DWORD access, DWORD share, bool has[kKinds], bool denies[kKinds]) {
  has[0] = (access & (GENERIC_READ | GENERIC_ALL)) != 0;
  has[1] = (access & (GENERIC_WRITE | GENERIC_ALL)) != 0;
  has[2] = (access & (DELETE | GENERIC_ALL)) != 0;
  denies[0] = (share & FILE_SHARE_READ) == 0;
  denies[1] = (share & FILE_SHARE_WRITE) == 0;
  denies[2] = (share & FILE_SHARE_DELETE) == 0;
}

}  // namespace

int HoldShareMode(int fd, DWORD access, DWORD share, DWORD* error) {
  *error = 0;
  bool has[kKinds], denies[kKinds];
  Kinds(access, share, has, denies);
  // An open without read, write or delete access neither meets nor sets a share mode.
  if (!has[0] && !has[1] && !has[2]) return -1;
  // A second open of the same file, for writing: only that can test for another's lock.
  int locks = open(ProcFdPath(fd).path, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (locks < 0) return -1;
  // The gate makes the test and the taking one step against every other opener.
  if (!Lock(locks, F_WRLCK, kGate, true)) {
    close(locks);
    return -1;
  }
  bool conflict = false;
  for (int kind = 0; kind < kKinds && !conflict; ++kind) {
    conflict = (has[kind] && HeldByAnother(locks, kDenies + kind)) ||
               (denies[kind] && HeldByAnother(locks, kHas + kind));
  }
  for (int kind = 0; kind < kKinds && !conflict; ++kind) {
    if (has[kind]) Lock(locks, F_RDLCK, kHas + kind, false);
    if (denies[kind]) Lock(locks, F_RDLCK, kDenies + kind, false);
  }
  Unlock(locks, kGate);
  if (conflict) {
    close(locks);
    *error = ERROR_SHARING_VIOLATION;
    return -1;
  }
  return locks;
}

int HoldShareModeOfPath(const char* path, DWORD access, DWORD share, DWORD* error) {
  *error = 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return -1;
  }
  int locks = HoldShareMode(fd, access, share, error);
  close(fd);
  return locks;
}

}  // namespace kv::platform
