// POSIX host: WritePrivateProfileStringW and GetPrivateProfileStringW on UTF-8 profile files.
// UTF-16 profile files are not understood.
#include <errno.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "platform/Win32.h"
#include "platform/posix/ErrorMapping.h"
#include "platform/posix/ProfileDocument.h"
#include "platform/posix/ProfileFile.h"
#include "platform/posix/ShareMode.h"
#include "platform/posix/Utf8Text.h"

namespace {

using kv::platform::PlatformString;
using kv::platform::PlatformWString;

// While it reads or writes, the profile code holds the file as an open for reading (and
// writing) that shares both would: a handle that does not share them refuses it.
class ProfileShare {
 public:
  ProfileShare(const char* path, DWORD access) {
    fd_ = kv::platform::HoldShareModeOfPath(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            &error_);
  }
  ~ProfileShare() {
    if (fd_ >= 0) close(fd_);
  }
  ProfileShare(const ProfileShare&) = delete;
  ProfileShare& operator=(const ProfileShare&) = delete;
  // ERROR_SHARING_VIOLATION, or 0.
  DWORD error() const { return error_; }

 private:
  int fd_ = -1;
  DWORD error_ = 0;
};

// Windows serialises profile access within a process; without this two writers in one
// process could each write back a file that lacks the other's edit.
std::mutex& ProfileLock() {
  static std::mutex lock;
  return lock;
}

std::optional<PlatformString> OptionalUtf8(LPCWSTR text) {
  if (text == nullptr) return std::nullopt;
  return kv::platform::Utf8FromWide(text);
}

DWORD CopyValue(const PlatformWString& value, LPWSTR out, DWORD size) {
  const size_t length = value.size() < size ? value.size() : size - 1;
  value.copy(out, length);
  out[length] = 0;
  return static_cast<DWORD>(length);
}

// A list is a run of NUL-terminated names ending in one more NUL. When it does not fit, the
// last name is cut and two NULs end the buffer, and the result is size - 2, as on Windows.
DWORD CopyList(const kv::platform::PlatformStringList& names, LPWSTR out, DWORD size) {
  PlatformWString list;
  for (const PlatformString& name : names) {
    list.append(kv::platform::WideFromUtf8(name)).push_back(0);
  }
  if (list.size() + 1 <= size) {
    list.copy(out, list.size());
    out[list.size()] = 0;
    return static_cast<DWORD>(list.size());
  }
  if (size < 2) {
    out[0] = 0;
    return 0;
  }
  list.copy(out, size - 2);
  out[size - 2] = 0;
  out[size - 1] = 0;
  return size - 2;
}

// A name without a directory names a file of the Windows directory, as on Windows; any other
// name is a path, relative ones to the current directory. Empty, with *error set, when the
// Windows directory cannot be had.
PlatformString ProfilePath(LPCWSTR fileName, DWORD* error) {
  PlatformString path = kv::platform::Utf8FromWide(fileName);
  if (path.empty() || path.find_first_of("/\\") != PlatformString::npos) return path;
  wchar_t directory[MAX_PATH];
  const UINT length = GetWindowsDirectoryW(directory, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    *error = length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
    return PlatformString();
  }
  return kv::platform::Utf8FromWide(directory) + "/" + path;
}

}  // namespace

extern "C" {

KV_PLATFORM_API BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName,
                                                LPCWSTR lpString, LPCWSTR lpFileName) {
  if (lpFileName == nullptr || lpAppName == nullptr) {
    // All three names null asks Windows to flush its cache; nothing is cached here.
    if (lpAppName == nullptr && lpKeyName == nullptr && lpString == nullptr) return TRUE;
    // Without a file name Windows would go to win.ini, which this host has not; without a
    // section there is nothing to find in the file.
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // An empty name names the directory itself, which no profile can be written to.
  if (lpFileName[0] == L'\0') {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD pathError = 0;
  const PlatformString path = ProfilePath(lpFileName, &pathError);
  if (path.empty()) {
    SetLastError(pathError);
    return FALSE;
  }
  const std::lock_guard<std::mutex> hold(ProfileLock());
  const ProfileShare share(path.c_str(), GENERIC_READ | GENERIC_WRITE);
  if (share.error() != 0) {
    SetLastError(share.error());
    return FALSE;
  }

  PlatformString text;
  DWORD error = 0;
  const bool exists = kv::platform::ReadProfileFile(path.c_str(), &text, &error);
  if (!exists && error != ERROR_FILE_NOT_FOUND) {
    SetLastError(error);
    return FALSE;
  }
  const std::optional<PlatformString> key = OptionalUtf8(lpKeyName);
  const std::optional<PlatformString> value = OptionalUtf8(lpString);
  const PlatformString edited =
      kv::platform::EditProfile(text, kv::platform::Utf8FromWide(lpAppName), key, value);
  // A deletion in a missing file still leaves the file, empty, as on Windows. A success
  // clears the last error, as Windows' profile functions do.
  if (edited != text || !exists) {
    const DWORD result = kv::platform::ReplaceProfileFile(path.c_str(), edited);
    if (result != 0) {
      SetLastError(result);
      return FALSE;
    }
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// A missing file, section or key yields the default, with trailing blanks removed, and the last
// error ERROR_FILE_NOT_FOUND. A value longer than the buffer is cut to nSize - 1 characters.
// A null section lists the section names, a null key the section's key names.
KV_PLATFORM_API DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName,
                                               LPCWSTR lpDefault, LPWSTR lpReturnedString,
                                               DWORD nSize, LPCWSTR lpFileName) {
  if (lpReturnedString == nullptr || nSize == 0) return 0;
  PlatformString text;
  DWORD error = ERROR_FILE_NOT_FOUND;
  DWORD pathError = 0;
  const PlatformString path = lpFileName != nullptr ? ProfilePath(lpFileName, &pathError) : "";
  if (pathError != 0) error = pathError;
  const ProfileShare share(path.c_str(), GENERIC_READ);
  if (share.error() != 0) error = share.error();
  // A file held without FILE_SHARE_READ, or refused (a link, a FIFO, one too large), reads as
  // missing, with its own error.
  const bool exists = lpFileName != nullptr && pathError == 0 && share.error() == 0 &&
                      kv::platform::ReadProfileFile(path.c_str(), &text, &error);
  // Found, the last error is cleared, as Windows does.
  SetLastError(exists ? ERROR_SUCCESS : error);
  if (lpAppName == nullptr) {
    return CopyList(kv::platform::ListProfileSections(text), lpReturnedString, nSize);
  }
  const PlatformString section = kv::platform::Utf8FromWide(lpAppName);
  if (lpKeyName == nullptr) {
    return CopyList(kv::platform::ListProfileKeys(text, section), lpReturnedString, nSize);
  }
  const std::optional<PlatformString> value =
      kv::platform::FindProfileValue(text, section, kv::platform::Utf8FromWide(lpKeyName));
  if (value) return CopyValue(kv::platform::WideFromUtf8(*value), lpReturnedString, nSize);
  PlatformWString fallback = lpDefault != nullptr ? lpDefault : L"";
  while (!fallback.empty() && fallback.back() == L' ') fallback.pop_back();
  SetLastError(exists ? ERROR_FILE_NOT_FOUND : error);
  return CopyValue(fallback, lpReturnedString, nSize);
}

}  // extern "C"
