// POSIX host: wide/UTF-8 conversion into the layer's own strings, through the public converters.
#include "platform/posix/Utf8Text.h"

#include <climits>

#include "platform/Win32.h"

namespace kv::platform {

// Converts in two passes: a call without a buffer gives the size, and a second fills a string
// resized to it. An empty result may mean empty or refused text; only WideFromUtf8Exactly tells
// them apart, by its bool.
PlatformString Utf8FromWide(const wchar_t* text) {
  PlatformString result;
  int needed = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The count includes the terminator, so 1 means an empty text and 0 a failure.
  if (needed <= 1) return result;
  result.resize(static_cast<size_t>(needed));
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), needed, nullptr, nullptr);
  // Drops the terminator: "abc" needs 4, and the size ends at 3.
  result.resize(static_cast<size_t>(needed) - 1);
  return result;
}

PlatformWString WideFromUtf8(std::string_view text) {
  PlatformWString result;
  if (text.empty() || text.size() > INT_MAX) return result;
  int length = static_cast<int>(text.size());
  int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (needed <= 0) return result;
  result.resize(static_cast<size_t>(needed));
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, result.data(), needed);
  return result;
}

bool WideFromUtf8Exactly(std::string_view text, PlatformWString* wide) {
  wide->clear();
  if (text.empty()) return true;
  // The converter takes an int length, which a larger size would not fit.
  if (text.size() > INT_MAX) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  const int length = static_cast<int>(text.size());
  const int needed =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (needed <= 0) return false;
  wide->resize(static_cast<size_t>(needed));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide->data(), needed);
  return true;
}

}  // namespace kv::platform
