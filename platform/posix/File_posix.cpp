// POSIX host: opening and creating files with the Windows dispositions.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/ErrorMapping.h"
#include "platform/posix/FileObject.h"
#include "platform/posix/PlatformMemory.h"
#include "platform/posix/SecurityDescriptor.h"
#include "platform/posix/ShareMode.h"
#include "platform/posix/Utf8Text.h"

namespace kv::platform {
namespace {

constexpr mode_t kNewFileMode = 0644;

int AccessFlags(DWORD access) {
  bool read = (access & GENERIC_READ) != 0;
  bool write = (access & GENERIC_WRITE) != 0;
  if (read && write) return O_RDWR;
  return write ? O_WRONLY : O_RDONLY;
}

// ENOENT is ERROR_PATH_NOT_FOUND on Windows when the directory is what is missing.
DWORD MissingFileError(const PlatformString& path) {
  size_t separator = path.rfind('/');
  if (separator == PlatformString::npos || separator == 0) return ERROR_FILE_NOT_FOUND;
  struct stat status;
  PlatformString directory = path.substr(0, separator);
  bool present = stat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  return present ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

DWORD OpenError(const PlatformString& path, int error, int flags) {
  if (error == ENOENT) return MissingFileError(path);
  if (error == ELOOP && (flags & O_NOFOLLOW) != 0) return ERROR_CANT_ACCESS_FILE;
  if (error == ENXIO) return ERROR_PIPE_NOT_CONNECTED;  // a FIFO without a reader
  return Win32ErrorFromErrno(error);
}

// Opens or creates per the disposition; existed tells whether the file was there before.
// Returns the descriptor, or -1 with the Win32 error in error. Nothing is truncated here: that
// waits until the share mode has allowed the open (MustTruncate).
int OpenWithDisposition(const PlatformString& path, int flags, mode_t newFileMode,
                        DWORD disposition, bool& existed, DWORD& error) {
  existed = false;
  for (;;) {
    int fd = -1;
    switch (disposition) {
      case CREATE_NEW:
        fd = open(path.c_str(), flags | O_CREAT | O_EXCL, newFileMode);
        if (fd < 0 && errno == EEXIST) {
          error = ERROR_FILE_EXISTS;
          return -1;
        }
        break;
      case CREATE_ALWAYS:
      case OPEN_ALWAYS:
        // First try to create, so that whether the file existed is known without a race.
        fd = open(path.c_str(), flags | O_CREAT | O_EXCL, newFileMode);
        if (fd < 0 && errno == EEXIST) {
          fd = open(path.c_str(), flags);
          if (fd < 0 && errno == ENOENT) continue;  // removed in between: create it after all
          existed = fd >= 0;
        }
        break;
      case OPEN_EXISTING:
        fd = open(path.c_str(), flags);
        break;
      case TRUNCATE_EXISTING:
        fd = open(path.c_str(), flags);
        break;
    }
    if (fd >= 0) return fd;
    error = OpenError(path, errno, flags);
    return -1;
  }
}

bool MustTruncate(DWORD disposition, bool existed) {
  return disposition == TRUNCATE_EXISTING || (disposition == CREATE_ALWAYS && existed);
}

bool IsKnownDisposition(DWORD disposition) {
  return disposition >= CREATE_NEW && disposition <= TRUNCATE_EXISTING;
}

}  // namespace
}  // namespace kv::platform

// The share mode holds between the layer's opens of a regular file, in any process (ShareMode.h);
// programs that open the file without the layer are not refused and do not refuse.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE) {
  using namespace kv::platform;
  if (!IsKnownDisposition(dwCreationDisposition) ||
      (dwCreationDisposition == TRUNCATE_EXISTING && !(dwDesiredAccess & GENERIC_WRITE))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (!lpFileName || !*lpFileName) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  PlatformString path = Utf8FromWide(lpFileName);
  bool existed = false;
  DWORD error = ERROR_SUCCESS;
  // O_NONBLOCK only for the open itself: a FIFO must not hold the caller until a peer comes.
  int flags = AccessFlags(dwDesiredAccess) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if ((dwFlagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0) flags |= O_NOFOLLOW;
  int fd = OpenWithDisposition(path, flags, NewFileMode(lpSecurityAttributes, kNewFileMode),
                               dwCreationDisposition, existed, error);
  if (fd < 0) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  struct stat status;
  if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
    // A directory is no file to CreateFileW without backup semantics.
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  int shareFd = -1;
  if (S_ISREG(status.st_mode)) {
    shareFd = HoldShareMode(fd, dwDesiredAccess, dwShareMode, &error);
    if (shareFd < 0 && error != 0) {
      close(fd);
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
  }
  // Only a regular file has a length to cut, as with O_TRUNC; a handle opened for reading alone
  // is truncated through its path.
  if (MustTruncate(dwCreationDisposition, existed) && S_ISREG(status.st_mode) &&
      ftruncate(fd, 0) != 0 && truncate(path.c_str(), 0) != 0) {
    error = Win32ErrorFromErrno(errno);
    close(fd);
    if (shareFd >= 0) close(shareFd);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  auto file =
      MakeObject<FileObject>(fd, (dwDesiredAccess & GENERIC_READ) != 0,
                             (dwDesiredAccess & GENERIC_WRITE) != 0, S_ISREG(status.st_mode));
  if (file) {
    file->shareFd = shareFd;
  } else {
    close(fd);
    if (shareFd >= 0) close(shareFd);
  }
  HANDLE handle = InsertHandle(std::move(file));
  if (!handle) return INVALID_HANDLE_VALUE;
  // As on Windows: CREATE_ALWAYS and OPEN_ALWAYS tell the caller that the file was there.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

DWORD GetFileType(HANDLE hFile) {
  using namespace kv::platform;
  std::shared_ptr<FileObject> file = Lookup<FileObject>(hFile, ObjectKind::File);
  struct stat status;
  if (!file || fstat(file->fd, &status) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FILE_TYPE_UNKNOWN;
  }
  SetLastError(ERROR_SUCCESS);
  if (S_ISREG(status.st_mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;
}

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  using namespace kv::platform;
  if (!lpFileName || !*lpFileName) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  PlatformString path = Utf8FromWide(lpFileName);
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) {
    SetLastError(errno == ENOENT ? MissingFileError(path) : Win32ErrorFromErrno(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISLNK(status.st_mode)) return FILE_ATTRIBUTE_REPARSE_POINT;
  if (S_ISDIR(status.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  return FILE_ATTRIBUTE_NORMAL;
}
