// POSIX host: what a file handle refers to, as GetFileInformationByHandle reports it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <memory>

#include "platform/posix/ErrorMapping.h"
#include "platform/posix/FileObject.h"

namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kUnixEpochIn100ns = 116444736000000000ull;

// Seconds before 1970 are negative; the unsigned arithmetic wraps and still lands on the right
// tick, so -1 gives 116444735990000000. Nanoseconds below a full 100 are dropped: 199 adds one
// tick.
FILETIME FileTimeFrom(std::int64_t seconds, std::uint32_t nanoseconds) {
  const std::uint64_t ticks =
      kUnixEpochIn100ns + std::uint64_t(seconds) * 10000000u + nanoseconds / 100u;
  return FILETIME{DWORD(ticks), DWORD(ticks >> 32)};
}

}  // namespace

BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation) {
  using namespace kv::platform;
  // Holding this reference keeps the descriptor open through statx, even if another thread closes
  // the handle meanwhile.
  auto file = Lookup<FileObject>(hFile, ObjectKind::File);
  if (!file) return FALSE;
  if (!lpFileInformation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct statx status {};
  // The empty path with AT_EMPTY_PATH queries the descriptor itself, so a renamed or deleted file
  // is still described correctly.
  if (statx(file->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  BY_HANDLE_FILE_INFORMATION& info = *lpFileInformation;
  info = {};
  info.dwFileAttributes =
      S_ISDIR(status.stx_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  // Not every filesystem records a birth time; without the mask bit the creation time stays zero
  // from the reset above.
  if ((status.stx_mask & STATX_BTIME) != 0)
    info.ftCreationTime = FileTimeFrom(status.stx_btime.tv_sec, status.stx_btime.tv_nsec);
  info.ftLastAccessTime = FileTimeFrom(status.stx_atime.tv_sec, status.stx_atime.tv_nsec);
  info.ftLastWriteTime = FileTimeFrom(status.stx_mtime.tv_sec, status.stx_mtime.tv_nsec);
  info.dwVolumeSerialNumber = DWORD(makedev(status.stx_dev_major, status.stx_dev_minor));
  // A 5 GiB file, 0x140000000 bytes, gives high 1 and low 0x40000000.
  info.nFileSizeHigh = DWORD(status.stx_size >> 32);
  info.nFileSizeLow = DWORD(status.stx_size);
  info.nNumberOfLinks = status.stx_nlink;
  info.nFileIndexHigh = DWORD(status.stx_ino >> 32);
  info.nFileIndexLow = DWORD(status.stx_ino);
  return TRUE;
}
