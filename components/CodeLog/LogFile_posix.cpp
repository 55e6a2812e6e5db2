// POSIX hosts: an O_APPEND descriptor, so that each line is one atomic write at the end.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "components/CodeLog/LogFile.h"
#include "platform/Win32.h"
#include "platform/posix/RecordFile.h"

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
  DWORD error = 0;
  int fd = kv::platform::OpenRecordFile(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0, &error);
  if (fd < 0) return false;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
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

// A line is written whole or not at all: when the disk has no room for all of it, the part that
// went out is cut off again, so the file still ends at a line end. Only a process that appended
// after this one in the moment between the write and the cut would keep the part (its line is
// not cut).
bool LogFile::Append(const char* bytes, size_t count) {
  if (native_ < 0) return false;
  const int fd = static_cast<int>(native_);
  size_t done = 0;
  while (done < count) {
    const ssize_t written = ::write(fd, bytes + done, count - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (done > 0) CutOff(done);
      Close();
      return false;
    }
    done += static_cast<size_t>(written);
  }
  return true;
}

void LogFile::CutOff(size_t count) {
  const int fd = static_cast<int>(native_);
  const off_t end = ::lseek(fd, 0, SEEK_CUR);  // O_APPEND: just past what this write put there
  struct stat status {};
  if (end < static_cast<off_t>(count) || ::fstat(fd, &status) != 0 || status.st_size != end) return;
  const int cut = ::ftruncate(fd, end - static_cast<off_t>(count));
  (void)cut;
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
