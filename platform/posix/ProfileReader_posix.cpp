// POSIX host: reads a whole profile file.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/ProfileFile.h"

namespace kv::platform {

bool ReadProfileFile(const char* path, PlatformString* text, int* error) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  text->clear();
  char chunk[8192];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = errno;
      close(fd);
      return false;
    }
    if (got == 0) break;
    text->append(chunk, size_t(got));
  }
  close(fd);
  return true;
}

}  // namespace kv::platform
