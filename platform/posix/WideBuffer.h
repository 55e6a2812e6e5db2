// Internal to KvPlatform: the two ways Windows hands a string back in a caller's buffer.
#pragma once

#include <cwchar>

#include "platform/Win32.h"
#include "platform/posix/PlatformMemory.h"

namespace kv::platform {

// GetModuleFileNameW's way: a string that does not fit is cut to size - 1 characters and
// terminated; the result is then size, with ERROR_INSUFFICIENT_BUFFER.
inline DWORD CopyTruncating(const PlatformWString& text, wchar_t* buffer, DWORD size) {
  if (size == 0 || !buffer) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (text.size() < size) {
    std::wmemcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
  }
  std::wmemcpy(buffer, text.data(), size - 1);
  buffer[size - 1] = L'\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

// GetSystemDirectoryW's and GetEnvironmentVariableW's way: the length without the terminator
// when it fits, else the size needed with the terminator, the buffer untouched.
inline DWORD CopyOrRequiredSize(const PlatformWString& text, wchar_t* buffer, DWORD size) {
  if (!buffer || text.size() >= size) return static_cast<DWORD>(text.size() + 1);
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

}  // namespace kv::platform
