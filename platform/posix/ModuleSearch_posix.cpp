// POSIX host: where module files are looked for, and SetDllDirectoryW.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>

#include "platform/posix/ErrorMapping.h"
#include "platform/posix/LoadedModule.h"
#include "platform/posix/Utf8Text.h"

namespace kv::platform {
namespace {

struct DllDirectorySetting {
  std::mutex mutex;
  PlatformString directory;
  DWORD searched = 0;  // SetDefaultDllDirectories' flags; 0 keeps the standard order
};

DllDirectorySetting& TheDllDirectory() {
  alignas(DllDirectorySetting) static unsigned char storage[sizeof(DllDirectorySetting)];
  static DllDirectorySetting* setting = new (storage) DllDirectorySetting();
  return *setting;
}

// stat follows links, so a link to a regular file counts, while a directory or a dangling link
// does not.
bool IsRegularFile(const PlatformString& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// For "/agent" the result is empty, and Joined puts the slash back to give "/name".
PlatformString DirectoryOf(const PlatformString& path) {
  size_t separator = path.rfind('/');
  return separator == PlatformString::npos ? PlatformString() : path.substr(0, separator);
}

PlatformString Joined(const PlatformString& directory, const char* name) {
  PlatformString path = directory;
  path += '/';
  path += name;
  return path;
}

// "." and ".." resolved by the text alone, as Windows makes a full path; links are left alone.
PlatformString LexicallyNormal(const PlatformString& absolute) {
  // Built up one part at a time: "/opt/./kv//../lib/x.so" grows to "/opt/kv", falls back to "/opt"
  // at the "..", and ends as "/opt/lib/x.so".
  PlatformString normal;
  size_t start = 0;
  while (start < absolute.size()) {
    size_t end = absolute.find('/', start);
    if (end == PlatformString::npos) end = absolute.size();
    PlatformString part = absolute.substr(start, end - start);
    if (part == "..") {
      // A non-empty result starts with '/', so rfind finds one; a ".." at the root stays at the
      // root.
      normal.resize(normal.empty() ? 0 : normal.rfind('/'));
    } else if (!part.empty() && part != ".") {
      normal += '/';
      normal += part;
    }
    start = end + 1;
  }
  return normal.empty() ? PlatformString("/") : normal;
}

PlatformString CurrentDirectory() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) ? PlatformString(buffer) : PlatformString();
}

PlatformString SystemDirectory() {
  wchar_t directory[PATH_MAX];
  UINT length = GetSystemDirectoryW(directory, PATH_MAX);
  return length == 0 || length >= PATH_MAX ? PlatformString() : Utf8FromWide(directory);
}

// The first existing file of that name in the places searched, else empty.
PlatformString SearchedFor(const char* name) {
  DllDirectorySetting& setting = TheDllDirectory();
  std::lock_guard<std::mutex> lock(setting.mutex);
  DWORD places = setting.searched;
  if (places == 0) places = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS;
  if (places & LOAD_LIBRARY_SEARCH_DEFAULT_DIRS) places = 0xFFFFFFFFu;
  const PlatformString directories[] = {
      places & LOAD_LIBRARY_SEARCH_APPLICATION_DIR ? DirectoryOf(ExecutablePath()) : "",
      places & LOAD_LIBRARY_SEARCH_USER_DIRS ? setting.directory : "",
      places & LOAD_LIBRARY_SEARCH_SYSTEM32 ? SystemDirectory() : ""};
  for (const PlatformString& directory : directories) {
    if (!directory.empty() && IsRegularFile(Joined(directory, name)))
      return Joined(directory, name);
  }
  return PlatformString();
}

}  // namespace

PlatformString ExecutablePath() {
  PlatformString path(PATH_MAX, '\0');
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) {
      SetLastErrorFromErrno();
      return PlatformString();
    }
    // readlink cuts a long path without an error and adds no NUL. A completely filled buffer may
    // therefore hold a cut path, and the read is repeated with twice the room.
    if (static_cast<size_t>(length) < path.size()) {
      path.resize(static_cast<size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

PlatformString FindModuleFile(const char* name) {
  PlatformString candidate;
  if (name[0] == '/') {
    candidate = LexicallyNormal(name);
  } else if (std::strchr(name, '/')) {
    candidate = LexicallyNormal(Joined(CurrentDirectory(), name));
  } else if (name[0] != '\0') {
    candidate = SearchedFor(name);
  }
  if (candidate.empty() || !IsRegularFile(candidate)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return PlatformString();
  }
  return candidate;
}

}  // namespace kv::platform

// Null or an empty string takes the extra directory out of the search again.
BOOL SetDllDirectoryW(LPCWSTR lpPathName) {
  kv::platform::PlatformString directory;
  if (lpPathName) directory = kv::platform::Utf8FromWide(lpPathName);
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  kv::platform::DllDirectorySetting& setting = kv::platform::TheDllDirectory();
  std::lock_guard<std::mutex> lock(setting.mutex);
  // The conversion was done before taking the lock. The old string leaves in the local, which is
  // declared before the lock and so is freed after the unlock.
  setting.directory.swap(directory);
  return TRUE;
}

// As on Windows, the choice holds for the whole process and for every later load.
BOOL SetDefaultDllDirectories(DWORD DirectoryFlags) {
  const DWORD known = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                      LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  if (DirectoryFlags == 0 || (DirectoryFlags & ~known) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  kv::platform::DllDirectorySetting& setting = kv::platform::TheDllDirectory();
  std::lock_guard<std::mutex> lock(setting.mutex);
  setting.searched = DirectoryFlags;
  return TRUE;
}
