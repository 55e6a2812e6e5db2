// POSIX host: the "ANSI" code page is UTF-8, so both code pages convert between UTF-8 and UTF-32.
// Nothing here allocates: the layer's own conversions run where operator new must not be used.
#include <limits.h>
#include <string.h>

#include "platform/Win32.h"
#include "platform/posix/WideText.h"

namespace {

constexpr DWORD kErrorInvalidFlags = 1004;

bool IsSupportedCodePage(UINT codePage) { return codePage == CP_UTF8 || codePage == CP_ACP; }

// Windows contract: a capacity of 0 asks for the size needed; a buffer too small fails with
// ERROR_INSUFFICIENT_BUFFER.
bool CheckRoom(size_t needed, int capacity) {
  if (needed > size_t(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (capacity != 0 && needed > size_t(capacity)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

// An input size of -1 means NUL-terminated; the terminator is then converted and counted.
KV_PLATFORM_API int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr,
                                        int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar) {
  if (!IsSupportedCodePage(CodePage) || lpMultiByteStr == nullptr || cbMultiByte == 0 ||
      cbMultiByte < -1 || cchWideChar < 0 || (lpWideCharStr == nullptr && cchWideChar != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dwFlags != 0) {
    SetLastError(kErrorInvalidFlags);
    return 0;
  }
  const size_t size = cbMultiByte == -1 ? strlen(lpMultiByteStr) + 1 : size_t(cbMultiByte);
  size_t needed = 0;
  char32_t cp = 0;
  for (size_t pos = 0; pos < size; ++needed) {
    pos += kv::platform::DecodeUtf8Sequence(lpMultiByteStr + pos, size - pos, &cp);
  }
  if (!CheckRoom(needed, cchWideChar)) return 0;
  if (cchWideChar == 0) return static_cast<int>(needed);
  for (size_t pos = 0, out = 0; pos < size; ++out) {
    pos += kv::platform::DecodeUtf8Sequence(lpMultiByteStr + pos, size - pos, &cp);
    lpWideCharStr[out] = static_cast<wchar_t>(cp);
  }
  return static_cast<int>(needed);
}

// Every code point fits UTF-8: only values that are not code points are replaced, by U+FFFD,
// and for CP_ACP that counts as using the default character (lpDefaultChar itself is not used).
KV_PLATFORM_API int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr,
                                        int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                        LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar) {
  if (!IsSupportedCodePage(CodePage) || lpWideCharStr == nullptr || cchWideChar == 0 ||
      cchWideChar < -1 || cbMultiByte < 0 || (lpMultiByteStr == nullptr && cbMultiByte != 0) ||
      (CodePage == CP_UTF8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dwFlags != 0) {
    SetLastError(kErrorInvalidFlags);
    return 0;
  }
  const size_t count = cchWideChar == -1 ? wcslen(lpWideCharStr) + 1 : size_t(cchWideChar);
  size_t needed = 0;
  bool replaced = false;
  char bytes[4];
  for (size_t i = 0; i < count; ++i) {
    needed += kv::platform::EncodeUtf8(lpWideCharStr[i], bytes);
    replaced = replaced || !kv::platform::IsEncodable(lpWideCharStr[i]);
  }
  if (!CheckRoom(needed, cbMultiByte)) return 0;
  if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = replaced ? TRUE : FALSE;
  if (cbMultiByte == 0) return static_cast<int>(needed);
  size_t out = 0;
  for (size_t i = 0; i < count; ++i) {
    out += kv::platform::EncodeUtf8(lpWideCharStr[i], lpMultiByteStr + out);
  }
  return static_cast<int>(needed);
}

}  // extern "C"
