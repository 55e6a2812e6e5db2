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
  // Planted names are refused: O_NOFOLLOW for a link, O_NONBLOCK so that a FIFO cannot hold the
  // caller, and only a regular file is kept. The lines are private to the owner.
  int fd =
      ::open(path_.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return false;
  }
  native_ = fd;
  device_ = static_cast<std::uint64_t>(opened.st_dev);
  inode_ = static_cast<std::uint64_t>(opened.st_ino);
  return true;
}

bool LogFile::IsOpen() const { return native_ >= 0; }

// The name's own status says both whether it is still our file and how long that file is.
bool LogFile::CurrentSize(std::uint64_t* size) const {
  struct stat named {};
  if (native_ < 0 || ::stat(path_.c_str(), &named) != 0) return false;
  if (static_cast<std::uint64_t>(named.st_dev) != device_ ||
      static_cast<std::uint64_t>(named.st_ino) != inode_) {
    return false;
  }
  *size = static_cast<std::uint64_t>(named.st_size);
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
