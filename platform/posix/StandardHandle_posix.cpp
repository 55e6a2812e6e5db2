// POSIX host: the standard handles are the process's descriptors 0, 1 and 2.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "platform/posix/ErrorMapping.h"
#include "platform/posix/FileObject.h"

namespace kv::platform {
namespace {

struct StandardHandles {
  std::mutex mutex;
  HANDLE handles[3] = {};
};

StandardHandles& TheStandardHandles() {
  static StandardHandles* handles = new StandardHandles();  // never destroyed: used at exit
  return *handles;
}

// A handle of the layer's own over a copy of the descriptor, so that closing it does not close
// the process's descriptor under the C library.
HANDLE OpenStandardHandle(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return nullptr;
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) {
    SetLastErrorFromErrno();
    return INVALID_HANDLE_VALUE;
  }
  struct stat info = {};
  bool regular = fstat(copy, &info) == 0 && S_ISREG(info.st_mode);
  int access = flags & O_ACCMODE;
  auto file = std::make_shared<FileObject>(copy, access != O_WRONLY, access != O_RDONLY, regular);
  HANDLE handle = InsertHandle(file);
  return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
}

}  // namespace
}  // namespace kv::platform

HANDLE GetStdHandle(DWORD nStdHandle) {
  using namespace kv::platform;
  int fd = nStdHandle == STD_INPUT_HANDLE    ? 0
           : nStdHandle == STD_OUTPUT_HANDLE ? 1
           : nStdHandle == STD_ERROR_HANDLE  ? 2
                                             : -1;
  if (fd < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  StandardHandles& standard = TheStandardHandles();
  std::lock_guard<std::mutex> lock(standard.mutex);
  HANDLE& cached = standard.handles[fd];
  if (cached == nullptr || LookupHandle(cached, ObjectKind::File) == nullptr) {
    cached = OpenStandardHandle(fd);
    if (cached == INVALID_HANDLE_VALUE) {
      cached = nullptr;
      return INVALID_HANDLE_VALUE;
    }
  }
  return cached;
}

BOOL AttachConsole(DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
