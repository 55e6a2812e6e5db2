// POSIX hosts: an O_APPEND descriptor, so that each line is one atomic write at the end.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "components/CodeLog/LogFile.h"
#include "platform/Win32.h"

namespace kv::codelog {
namespace {

std::string Utf8Path(const std::wstring& path) {
  int bytes = WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string native(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, native.data(), bytes, nullptr, nullptr);
  native.resize(static_cast<size_t>(bytes) - 1);
  return native;
}

}  // namespace

bool LogFile::Open(const std::wstring& path) {
  Close();
  path_ = Utf8Path(path);
  if (path_.empty()) return false;
  // O_NONBLOCK: a FIFO planted under the log's name must not hold the caller.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                  0644);
  if (fd < 0) return false;
  native_ = fd;
  return true;
}

bool LogFile::IsOpen() const { return native_ >= 0; }

bool LogFile::IsCurrent() const {
  struct stat open {}, named {};
  if (native_ < 0 || ::fstat(static_cast<int>(native_), &open) != 0) return false;
  if (::stat(path_.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

bool LogFile::Size(std::uint64_t* size) const {
  struct stat info {};
  if (native_ < 0 || ::fstat(static_cast<int>(native_), &info) != 0) return false;
  *size = static_cast<std::uint64_t>(info.st_size);
  return true;
}

bool LogFile::Append(const char* bytes, size_t count) {
  if (native_ < 0) return false;
  ssize_t written;
  do {
    written = ::write(static_cast<int>(native_), bytes, count);
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(count)) {
    Close();
    return false;
  }
  return true;
}

void LogFile::Close() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
  native_ = -1;
}

bool RenameReplacing(const std::wstring& from, const std::wstring& to) {
  std::string source = Utf8Path(from);
  std::string target = Utf8Path(to);
  return !source.empty() && !target.empty() && ::rename(source.c_str(), target.c_str()) == 0;
}

}  // namespace kv::codelog
