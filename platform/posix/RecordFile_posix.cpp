// POSIX host: opening record files so that a planted name is refused, never followed or waited on.
#include "platform/posix/RecordFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/ErrorMapping.h"

namespace kv::platform {
namespace {

DWORD OpenError(int error) {
  switch (error) {
    case ELOOP:
      return ERROR_CANT_ACCESS_FILE;  // O_NOFOLLOW met a link
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case ENXIO:
      return ERROR_BAD_FILE_TYPE;  // a FIFO nobody reads
    default:
      return Win32ErrorFromErrno(error);
  }
}

// What the opened file is decides whether it may be written.
DWORD KindError(const struct stat& opened, std::uint64_t cap) {
  if (S_ISDIR(opened.st_mode)) return ERROR_ACCESS_DENIED;
  if (!S_ISREG(opened.st_mode)) return ERROR_BAD_FILE_TYPE;
  // A hard link planted to someone's file is that file: appending to it would change it.
  if (opened.st_nlink > 1) return ERROR_CANT_ACCESS_FILE;
  if (opened.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
  if (cap != 0 && static_cast<std::uint64_t>(opened.st_size) > cap) return ERROR_FILE_TOO_LARGE;
  return 0;
}

}  // namespace

int OpenRecordFile(const char* path, int flags, std::uint64_t cap, DWORD* error) {
  const bool truncate = (flags & O_TRUNC) != 0;
  const int fd =
      open(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = OpenError(errno);
    return -1;
  }
  struct stat opened {};
  DWORD refused = fstat(fd, &opened) != 0 ? Win32ErrorFromErrno(errno) : KindError(opened, cap);
  if (refused == 0 && truncate && ftruncate(fd, 0) != 0) refused = Win32ErrorFromErrno(errno);
  if (refused != 0) {
    close(fd);
    *error = refused;
    return -1;
  }
  // O_NONBLOCK stays: on a regular file it changes no read, write or lock, and every record
  // written (an event, a service status) paid two system calls for taking it off.
  return fd;
}

bool IsStillNamed(int fd, const char* path) {
  struct stat opened {
  }, named{};
  return fstat(fd, &opened) == 0 && stat(path, &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

}  // namespace kv::platform
