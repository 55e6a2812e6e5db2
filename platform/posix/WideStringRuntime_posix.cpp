// POSIX host: the Windows C runtime's case-insensitive compares and bounded copies.
#include <errno.h>
#include <limits.h>
#include <wctype.h>

#include "platform/Win32.h"

namespace {

// The Windows runtime returns this from a compare it refused (_NLSCMPERROR).
constexpr int kCompareError = INT_MAX;

// As the Windows runtime in the "C" locale, which a program has until it calls setlocale: only
// A-Z fold, so "-\u0130" is no "-i" on either target. Independent of this process's locale.
wint_t Fold(wchar_t ch) {
  if (ch >= L'A' && ch <= L'Z') return static_cast<wint_t>(ch + (L'a' - L'A'));
  return static_cast<wint_t>(ch);
}

// Both strings are folded to lower case, as the Windows runtime does, so "_" sorts before "A".
int CompareFolded(const wchar_t* a, const wchar_t* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const wint_t fa = Fold(a[i]);
    const wint_t fb = Fold(b[i]);
    if (fa != fb) return fa < fb ? -1 : 1;
    if (fa == 0) break;
  }
  return 0;
}

template <class Char>
size_t BoundedLength(const Char* text, size_t limit) {
  size_t length = 0;
  while (length < limit && text[length] != 0) ++length;
  return length;
}

errno_t Fail(errno_t error) {
  errno = error;
  return error;
}

// Copies count characters of src (or all of it when shorter) to dest + offset, where dest holds
// destCount characters. _TRUNCATE copies what fits and reports STRUNCATE; otherwise a result
// that does not fit leaves dest empty and fails with ERANGE.
template <class Char>
errno_t PlaceBounded(Char* dest, size_t destCount, size_t offset, const Char* src, size_t count) {
  const size_t room = destCount - offset - 1;
  if (count == _TRUNCATE) {
    const size_t length = BoundedLength(src, room + 1);
    if (length > room) {
      for (size_t i = 0; i < room; ++i) dest[offset + i] = src[i];
      dest[destCount - 1] = 0;
      return STRUNCATE;
    }
    for (size_t i = 0; i < length; ++i) dest[offset + i] = src[i];
    dest[offset + length] = 0;
    return 0;
  }
  const size_t length = BoundedLength(src, count);
  if (length > room) {
    dest[0] = 0;
    return Fail(ERANGE);
  }
  for (size_t i = 0; i < length; ++i) dest[offset + i] = src[i];
  dest[offset + length] = 0;
  return 0;
}

template <class Char>
errno_t CopyBounded(Char* dest, size_t destCount, const Char* src, size_t count) {
  if (dest == nullptr && destCount == 0 && count == 0) return 0;
  if (dest == nullptr || destCount == 0) return Fail(EINVAL);
  if (count == 0) {
    dest[0] = 0;
    return 0;
  }
  if (src == nullptr) {
    dest[0] = 0;
    return Fail(EINVAL);
  }
  return PlaceBounded(dest, destCount, 0, src, count);
}

template <class Char>
errno_t ConcatBounded(Char* dest, size_t destCount, const Char* src, size_t count) {
  if (dest == nullptr && destCount == 0 && count == 0) return 0;
  if (dest == nullptr || destCount == 0) return Fail(EINVAL);
  if (src == nullptr && count != 0) {
    dest[0] = 0;
    return Fail(EINVAL);
  }
  const size_t used = BoundedLength(dest, destCount);
  if (used == destCount) {  // dest holds no terminator within its size
    dest[0] = 0;
    return Fail(EINVAL);
  }
  if (count == 0) return 0;
  return PlaceBounded(dest, destCount, used, src, count);
}

}  // namespace

extern "C" {

KV_PLATFORM_API int _wcsicmp(const wchar_t* a, const wchar_t* b) {
  if (a == nullptr || b == nullptr) {
    errno = EINVAL;
    return kCompareError;
  }
  return CompareFolded(a, b, SIZE_MAX);
}

KV_PLATFORM_API int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count) {
  if (count == 0) return 0;
  if (a == nullptr || b == nullptr) {
    errno = EINVAL;
    return kCompareError;
  }
  return CompareFolded(a, b, count);
}

KV_PLATFORM_API errno_t wcsncpy_s(wchar_t* dest, size_t destCount, const wchar_t* src,
                                  size_t count) {
  return CopyBounded(dest, destCount, src, count);
}

KV_PLATFORM_API errno_t wcsncat_s(wchar_t* dest, size_t destCount, const wchar_t* src,
                                  size_t count) {
  return ConcatBounded(dest, destCount, src, count);
}

KV_PLATFORM_API errno_t strncpy_s(char* dest, size_t destCount, const char* src, size_t count) {
  return CopyBounded(dest, destCount, src, count);
}

KV_PLATFORM_API errno_t strncat_s(char* dest, size_t destCount, const char* src, size_t count) {
  return ConcatBounded(dest, destCount, src, count);
}

}  // extern "C"
