// POSIX host: reads a whole profile file.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/ErrorMapping.h"
#include "platform/posix/ProfileFile.h"

namespace kv::platform {
namespace {

DWORD OpenError(int error) {
  if (error == ENOENT) return ERROR_FILE_NOT_FOUND;
  if (error == ELOOP) return ERROR_CANT_ACCESS_FILE;  // a final symbolic link
  return Win32ErrorFromErrno(error);
}

// Only a regular file is a profile; a directory is refused as Windows refuses to open one.
DWORD KindError(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return ERROR_ACCESS_DENIED;
  if (!S_ISREG(status.st_mode)) return ERROR_BAD_FILE_TYPE;
  return status.st_size > off_t(kProfileFileCap) ? ERROR_FILE_TOO_LARGE : ERROR_SUCCESS;
}

}  // namespace

bool ReadProfileFile(const char* path, PlatformString* text, DWORD* error) {
  // O_NONBLOCK: a FIFO under the name must not hold the caller before it is refused.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *error = OpenError(errno);
    return false;
  }
  struct stat status;
  *error = fstat(fd, &status) != 0 ? Win32ErrorFromErrno(errno) : KindError(status);
  if (*error != ERROR_SUCCESS) {
    close(fd);
    return false;
  }
  text->clear();
  char chunk[8192];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = Win32ErrorFromErrno(errno);
      close(fd);
      return false;
    }
    if (got == 0) break;
    // The file may grow while it is read.
    if (text->size() + size_t(got) > kProfileFileCap) {
      *error = ERROR_FILE_TOO_LARGE;
      close(fd);
      return false;
    }
    text->append(chunk, size_t(got));
  }
  close(fd);
  return true;
}

}  // namespace kv::platform
