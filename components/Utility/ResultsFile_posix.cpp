// POSIX hosts: O_APPEND, so that concurrent reports each land whole at the end of the file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "components/Utility/ResultsFile.h"
#include "platform/Win32.h"
#include "platform/posix/RecordFile.h"

namespace kv::utility {
namespace {

std::string Utf8Path(const std::wstring& path) {
  int length = WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string native(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, native.data(), length, nullptr, nullptr);
  native.resize(static_cast<size_t>(length) - 1);
  return native;
}

}  // namespace

AppendOutcome AppendToFile(const std::wstring& path, const char* bytes, size_t count,
                           std::uint64_t cap) {
  const std::string native = Utf8Path(path);
  if (native.empty()) return AppendOutcome::Failed;
  DWORD error = 0;
  int fd = kv::platform::OpenRecordFile(native.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0, &error);
  if (fd < 0) return AppendOutcome::Failed;
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    ::close(fd);
    return AppendOutcome::Failed;
  }
  if (status.st_size > 0 && static_cast<std::uint64_t>(status.st_size) + count > cap) {
    ::close(fd);
    return AppendOutcome::Full;
  }
  ssize_t written;
  do {
    written = ::write(fd, bytes, count);
  } while (written < 0 && errno == EINTR);
  bool closed = ::close(fd) == 0;
  return closed && written == static_cast<ssize_t>(count) ? AppendOutcome::Written
                                                          : AppendOutcome::Failed;
}

bool MoveReplacing(const std::wstring& from, const std::wstring& to) {
  const std::string source = Utf8Path(from), target = Utf8Path(to);
  return !source.empty() && !target.empty() && ::rename(source.c_str(), target.c_str()) == 0;
}

}  // namespace kv::utility
