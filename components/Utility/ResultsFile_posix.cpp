// POSIX hosts: O_APPEND, so that concurrent reports each land whole at the end of the file.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "components/Utility/ResultsFile.h"
#include "platform/Win32.h"

namespace kv::utility {

bool AppendToFile(const std::wstring& path, const char* bytes, size_t count) {
  int length = WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return false;
  std::string native(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, native.data(), length, nullptr, nullptr);
  int fd = ::open(native.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                  0644);
  if (fd < 0) return false;
  ssize_t written;
  do {
    written = ::write(fd, bytes, count);
  } while (written < 0 && errno == EINTR);
  bool closed = ::close(fd) == 0;
  return closed && written == static_cast<ssize_t>(count);
}

}  // namespace kv::utility
