// POSIX host: the "ANSI" code page is UTF-8, so both code pages convert between UTF-8 and UTF-32.
// Nothing here allocates: the layer's own conversions run where operator new must not be used.
#include <limits.h>
#include <string.h>

#include "platform/Win32.h"
#include "platform/posix/WideText.h"

namespace {

bool IsSupportedCodePage(UINT codePage) { return codePage == CP_UTF8 || codePage == CP_ACP; }

// As Windows takes the flags: UTF-8 allows only the invalid-characters flag; the ANSI page the
// others too (they change nothing when the page is UTF-8), but not both composition flags.
bool MultiByteFlagsValid(UINT codePage, DWORD flags) {
  if (codePage == CP_UTF8) return (flags & ~MB_ERR_INVALID_CHARS) == 0;
  if ((flags & ~(MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS)) != 0) {
    return false;
  }
  return (flags & (MB_PRECOMPOSED | MB_COMPOSITE)) != (MB_PRECOMPOSED | MB_COMPOSITE);
}

bool WideFlagsValid(UINT codePage, DWORD flags) {
  if (codePage == CP_UTF8) return (flags & ~WC_ERR_INVALID_CHARS) == 0;
  return (flags & ~(WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR |
                    WC_NO_BEST_FIT_CHARS)) == 0;
}

// A negative length means NUL-terminated; the terminator is then converted and counted.
size_t SourceLength(const char* text, int length) {
  return length < 0 ? strlen(text) + 1 : size_t(length);
}
size_t SourceLength(const wchar_t* text, int length) {
  return length < 0 ? wcslen(text) + 1 : size_t(length);
}

// A conversion's failure: 0, with the last error set.
int Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

bool CheckSize(size_t needed) {
  if (needed > size_t(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

// Windows contract: a capacity of 0 asks for the size needed; into a buffer too small what fits
// is written, and the call fails with ERROR_INSUFFICIENT_BUFFER. Ill-formed input becomes
// U+FFFD, or fails with ERROR_NO_UNICODE_TRANSLATION under MB_ERR_INVALID_CHARS.
KV_PLATFORM_API int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr,
                                        int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar) {
  if (!IsSupportedCodePage(CodePage) || lpMultiByteStr == nullptr || cbMultiByte == 0 ||
      cchWideChar < 0 || (lpWideCharStr == nullptr && cchWideChar != 0) ||
      (lpWideCharStr != nullptr && static_cast<const void*>(lpWideCharStr) == lpMultiByteStr)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (!MultiByteFlagsValid(CodePage, dwFlags)) return Fail(ERROR_INVALID_FLAGS);
  const size_t size = SourceLength(lpMultiByteStr, cbMultiByte);
  size_t needed = 0;
  char32_t cp = 0;
  for (size_t pos = 0; pos < size; ++needed) {
    const size_t taken = kv::platform::DecodeUtf8Sequence(lpMultiByteStr + pos, size - pos, &cp);
    const bool replaced =
        cp == 0xFFFD && !(taken == 3 && memcmp(lpMultiByteStr + pos, "\xEF\xBF\xBD", 3) == 0);
    if (replaced && (dwFlags & MB_ERR_INVALID_CHARS) != 0)
      return Fail(ERROR_NO_UNICODE_TRANSLATION);
    pos += taken;
  }
  if (!CheckSize(needed)) return 0;
  if (cchWideChar == 0) return static_cast<int>(needed);
  size_t out = 0;
  for (size_t pos = 0; pos < size && out < size_t(cchWideChar); ++out) {
    pos += kv::platform::DecodeUtf8Sequence(lpMultiByteStr + pos, size - pos, &cp);
    lpWideCharStr[out] = static_cast<wchar_t>(cp);
  }
  if (needed > size_t(cchWideChar)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  return static_cast<int>(needed);
}

// Every code point fits UTF-8: only values that are not code points are replaced, by U+FFFD,
// and for CP_ACP that counts as using the default character (lpDefaultChar itself is not used).
// Under WC_ERR_INVALID_CHARS such a value fails with ERROR_NO_UNICODE_TRANSLATION instead. Into
// a buffer too small the characters that fit whole are written before the call fails with
// ERROR_INSUFFICIENT_BUFFER.
KV_PLATFORM_API int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr,
                                        int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                        LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar) {
  if (!IsSupportedCodePage(CodePage) || lpWideCharStr == nullptr || cchWideChar == 0 ||
      cbMultiByte < 0 || (lpMultiByteStr == nullptr && cbMultiByte != 0) ||
      (lpMultiByteStr != nullptr && static_cast<const void*>(lpMultiByteStr) == lpWideCharStr) ||
      (CodePage == CP_UTF8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr))) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (!WideFlagsValid(CodePage, dwFlags)) return Fail(ERROR_INVALID_FLAGS);
  const size_t count = SourceLength(lpWideCharStr, cchWideChar);
  size_t needed = 0;
  bool replaced = false;
  char bytes[4];
  for (size_t i = 0; i < count; ++i) {
    needed += kv::platform::EncodeUtf8(lpWideCharStr[i], bytes);
    replaced = replaced || !kv::platform::IsEncodable(lpWideCharStr[i]);
  }
  if (replaced && (dwFlags & WC_ERR_INVALID_CHARS) != 0) return Fail(ERROR_NO_UNICODE_TRANSLATION);
  if (!CheckSize(needed)) return 0;
  if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = replaced ? TRUE : FALSE;
  if (cbMultiByte == 0) return static_cast<int>(needed);
  size_t out = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t length = kv::platform::EncodeUtf8(lpWideCharStr[i], bytes);
    if (out + length > size_t(cbMultiByte)) break;
    memcpy(lpMultiByteStr + out, bytes, length);
    out += length;
  }
  if (needed > size_t(cbMultiByte)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  return static_cast<int>(needed);
}

}  // extern "C"
