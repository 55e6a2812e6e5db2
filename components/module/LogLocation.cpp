// Working out the directory and base name of the modules' files.
#include "components/module/LogLocation.h"

#include "framework/ExecutablePath.h"
#include "platform/Win32.h"

namespace kv::components {
namespace {

// The buffer grows until the whole path fits.
std::wstring ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  // Doubling from MAX_PATH (260) tries sizes up to 33280, the first that is 32768 or more; a
  // failure there, or any error other than a short buffer, gives an empty path.
  while (!ReadExecutablePath(path.data(), static_cast<DWORD>(path.size()))) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
  path.resize(wcslen(path.c_str()));
  return path;
}

std::wstring EnvironmentValue(const wchar_t* name) {
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) return {};
    // On success the length leaves out the terminator and so is below the buffer size; otherwise
    // it is the size needed, and the loop asks again in case the value has grown meanwhile.
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length + 1);
  }
}

}  // namespace

std::wstring LogFilePath(const wchar_t* suffix) {
  std::wstring executable = ExecutablePath();
  if (executable.empty()) return {};
  size_t nameStart = executable.size();
  while (nameStart > 0 && !kvIsPathSeparator(executable[nameStart - 1])) --nameStart;
  std::wstring baseName = executable.substr(nameStart);
  size_t dot = baseName.rfind(L'.');
  if (dot != std::wstring::npos && dot > 0) baseName.resize(dot);

  std::wstring directory = EnvironmentValue(L"KV_LOG_DIR");
  if (directory.empty()) {
    directory = executable.substr(0, nameStart);
  } else if (!kvIsPathSeparator(directory.back())) {
    directory += kvPathSeparator;
  }
  return directory + baseName + suffix;
}

}  // namespace kv::components
