// POSIX host: atomic replacement of a profile file (temporary file, fsync, rename, fsync of the
// directory).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/posix/ErrorMapping.h"
#include "platform/posix/ProfileFile.h"
#include "platform/posix/ProfileWriteProbe.h"

namespace kv::platform {
namespace {

std::atomic<ProfileWriteProbe> g_probe{nullptr};

void Reached(ProfileWriteStep step) {
  if (ProfileWriteProbe probe = g_probe.load(std::memory_order_acquire)) probe(step);
}

PlatformString DirectoryOf(const PlatformString& path) {
  const size_t slash = path.rfind('/');
  if (slash == PlatformString::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creating the temporary file is the first step that can meet a missing directory, which
// Windows reports as the path, not the file, not found.
DWORD CreateError(int error) {
  return error == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(error);
}

int CreateTemporary(const PlatformString& target, mode_t mode, PlatformString* temporary) {
  static std::atomic<unsigned> counter{0};
  const size_t slash = target.rfind('/');
  const size_t nameStart = slash == PlatformString::npos ? 0 : slash + 1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[48];
    snprintf(suffix, sizeof suffix, ".%d.%u.tmp", static_cast<int>(getpid()), counter++);
    *temporary = target.substr(0, nameStart);
    temporary->append(".").append(target, nameStart, PlatformString::npos).append(suffix);
    const int fd = open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    text.remove_prefix(size_t(put));
  }
  return true;
}

// The rename is durable only once the directory entry is; by then the file is replaced, so a
// directory that cannot be flushed does not fail the call.
void FlushDirectory(const PlatformString& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

void SetProfileWriteProbe(ProfileWriteProbe probe) {
  g_probe.store(probe, std::memory_order_release);
}

DWORD ReplaceProfileFile(const char* path, std::string_view text) {
  const PlatformString target = path;
  if (text.size() > kProfileFileCap) return ERROR_FILE_TOO_LARGE;
  // The name itself, never what a link there points at; the rename below replaces only a
  // regular file.
  struct stat status;
  const bool exists = lstat(target.c_str(), &status) == 0;
  if (exists && S_ISLNK(status.st_mode)) return ERROR_CANT_ACCESS_FILE;
  if (exists && S_ISDIR(status.st_mode)) return ERROR_ACCESS_DENIED;
  if (exists && !S_ISREG(status.st_mode)) return ERROR_BAD_FILE_TYPE;
  const mode_t mode = exists ? (status.st_mode & 07777) : 0644;
  // A file nobody may write is what Windows calls read-only, and that refuses every writer,
  // administrators too; the rename below would replace it regardless.
  if (exists && (mode & 0222) == 0) return ERROR_ACCESS_DENIED;

  PlatformString temporary;
  const int fd = CreateTemporary(target, mode, &temporary);
  if (fd < 0) return CreateError(errno);
  Reached(ProfileWriteStep::kTemporaryCreated);
  // open() narrowed the mode by the umask; an existing file's mode is kept exactly.
  bool ok = (!exists || fchmod(fd, mode) == 0) && WriteAll(fd, text);
  if (ok) Reached(ProfileWriteStep::kTemporaryWritten);
  ok = ok && fsync(fd) == 0;
  if (ok) Reached(ProfileWriteStep::kTemporarySynced);
  int error = ok ? 0 : errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && rename(temporary.c_str(), target.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(temporary.c_str());
    return Win32ErrorFromErrno(error);
  }
  Reached(ProfileWriteStep::kReplaced);
  FlushDirectory(DirectoryOf(target));
  return 0;
}

}  // namespace kv::platform
