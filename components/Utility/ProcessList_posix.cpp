// POSIX hosts: /proc. A process is known by its comm (cut to 15 bytes by the kernel, so it
// matches only names that short), the file name of /proc/<pid>/exe and that of argv[0].
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "components/Utility/ImageName.h"
#include "components/Utility/ProcessList.h"

namespace kv::utility {
namespace {

// Walks the numeric entries of /proc and collects the pids whose process matches the wanted name.
// Each entry goes through Matches, which compares the names found for it, and only a match is then
// checked by HasEnded. A file that cannot be read yields an empty string, and HasEnded takes an
// empty stat as ended, so a process that vanishes before that check is skipped without failing the
// search.
constexpr size_t kCommLength = 15;

std::string ReadSmallFile(const std::string& path) {
  char buffer[4096];
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t length = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  // One wide character per byte is enough room, since UTF-8 never decodes to more units than it
  // has bytes; the resize below trims the rest.
  std::wstring wide(text.size(), L'\0');
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                   wide.data(), static_cast<int>(wide.size()));
  wide.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return wide;
}

std::string Comm(const std::string& dir) {
  std::string comm = ReadSmallFile(dir + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

std::string Argv0(const std::string& dir) {
  std::string cmdline = ReadSmallFile(dir + "/cmdline");
  return cmdline.substr(0, cmdline.find('\0'));
}

std::string Executable(const std::string& dir) {
  char target[4096];
  ssize_t length = ::readlink((dir + "/exe").c_str(), target, sizeof target);
  // readlink writes no terminating NUL, so the string must be built from the returned length.
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// A zombie has ended and only waits to be reaped; it is not running any more.
bool HasEnded(const std::string& dir) {
  std::string stat = ReadSmallFile(dir + "/stat");
  // The name in parentheses may itself hold ')' or spaces, so the last ')' counts: in "12 (a) b) S
  // 1" it is at index 8 and the state at 10.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

bool Matches(const std::string& dir, std::wstring_view imageName) {
  if (imageName.size() <= kCommLength && ImageNameMatches(Widen(Comm(dir)), imageName)) return true;
  return ImageNameMatches(Widen(Executable(dir)), imageName) ||
         ImageNameMatches(Widen(Argv0(dir)), imageName);
}

}  // namespace

bool FindProcessesByImageName(std::wstring_view imageName, std::vector<DWORD>* processIds) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    // Skips entries that are not wholly a number, such as "self", where strtoul consumes nothing
    // and end stays at the start.
    if (end == entry->d_name || *end != '\0' || pid == 0) continue;
    std::string dir = std::string("/proc/") + entry->d_name;
    if (Matches(dir, imageName) && !HasEnded(dir)) processIds->push_back(static_cast<DWORD>(pid));
  }
  ::closedir(proc);
  return true;
}

}  // namespace kv::utility
