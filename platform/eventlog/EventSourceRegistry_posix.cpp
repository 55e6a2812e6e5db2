// POSIX host: event-source registrations as small files in the service-manager root.
#include "platform/eventlog/EventSourceRegistry.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/eventlog/EventLogRoot.h"
#include "platform/posix/ErrorMapping.h"
#include "platform/posix/Utf8Text.h"
#include "platform/posix/Win32Result.h"

namespace kv::eventlog {
namespace {

// Keeps one small file per event source and reads it back. Register validates its arguments and
// passes the path and contents to WriteRegistration; LookupEventMessageFile applies the same
// IsFileName check before it builds a path. The line feed that Register appends is the end mark
// the lookup insists on, so the two must change together.
constexpr std::size_t kMaxSourceName = 255;
// The lookup reads at most this many bytes, and the line feed must be among them.
constexpr std::size_t kMaxRegistration = 4096;

// The name becomes a single path component, so a slash or a dot name would lead out of the
// directory. Length counts UTF-8 bytes: 128 two-byte characters make 256 and are refused.
bool IsFileName(const PlatformString& name) {
  return !name.empty() && name.size() <= kMaxSourceName && name != "." && name != ".." &&
         name.find('/') == PlatformString::npos;
}

// A write may take only part of the text, so the loop resumes at done. A result of 0 counts as
// failure, which keeps the loop from spinning.
bool WriteAll(int fd, const PlatformString& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A service registers its source at every start: a registration that already says the same is
// left alone, which costs a read instead of a write and a rename.
bool Holds(const PlatformString& path, const PlatformString& contents) {
  // Whatever else stands there (a link, a FIFO) is replaced as before, never followed or waited on.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[kMaxRegistration];
  ssize_t n = contents.size() < sizeof buffer ? read(fd, buffer, sizeof buffer) : -1;
  close(fd);
  return n == static_cast<ssize_t>(contents.size()) &&
         contents.compare(0, contents.size(), buffer, static_cast<std::size_t>(n)) == 0;
}

DWORD WriteRegistration(const PlatformString& path, const PlatformString& contents) {
  if (Holds(path, contents)) return 0;
  // Written beside the final name and renamed over it, so a reader sees the old or the new one.
  const PlatformString temporary = path + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return platform::Win32ErrorFromErrno(errno);
  bool written = WriteAll(fd, contents);
  const int writeError = errno;
  if (close(fd) != 0 && written) written = false;
  if (!written) {
    unlink(temporary.c_str());
    return platform::Win32ErrorFromErrno(writeError != 0 ? writeError : EIO);
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const int renameError = errno;
    unlink(temporary.c_str());
    return platform::Win32ErrorFromErrno(renameError);
  }
  return 0;
}

DWORD Register(LPCWSTR source, LPCWSTR messageFile) {
  if (source == nullptr || messageFile == nullptr || source[0] == 0 || messageFile[0] == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  const PlatformString name = platform::Utf8FromWide(source);
  if (!IsFileName(name)) return ERROR_INVALID_NAME;
  DWORD error = 0;
  const PlatformString directory = EventSourcesDirectory(true, &error);
  if (directory.empty()) return error;
  return WriteRegistration(directory + "/" + name, platform::Utf8FromWide(messageFile) + "\n");
}

}  // namespace

BOOL RegisterEventMessageFile(LPCWSTR source, LPCWSTR messageFile) {
  return platform::BoolResult(platform::ErrorOf([&] { return Register(source, messageFile); }));
}

DWORD LookupEventMessageFile(const PlatformString& source, PlatformString* messageFile) {
  if (!IsFileName(source)) return ERROR_INVALID_NAME;
  DWORD error = 0;
  const PlatformString directory = EventSourcesDirectory(false, &error);
  if (directory.empty()) return error;
  int fd = open((directory + "/" + source).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::Win32ErrorFromErrno(errno);
  char buffer[kMaxRegistration];
  ssize_t n;
  do {
    n = read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  const int readError = errno;
  close(fd);
  if (n < 0) return platform::Win32ErrorFromErrno(readError);
  PlatformString contents(buffer, static_cast<std::size_t>(n));
  const std::size_t end = contents.find('\n');
  // A file holding "/opt/a" and a line feed has end = 6 and yields those six characters. An empty
  // file, an empty first line or a missing line feed is invalid data, and *messageFile is left
  // alone.
  if (end == PlatformString::npos || end == 0) return ERROR_INVALID_DATA;
  *messageFile = contents.substr(0, end);
  return 0;
}

}  // namespace kv::eventlog
