// POSIX host: service names fold case with the C.UTF-8 locale, whatever the process locale is.
#include "platform/scm/ServiceName.h"

#include <locale.h>
#include <wctype.h>

#include "platform/posix/WideText.h"

namespace kv::scm {
namespace {

// Reduces service names to a form without letter case, for file names and for comparison. Both the
// key and the comparison go through Folded, so two names that compare equal also share a key.
// Validation stands apart: the other functions do not call it.
constexpr size_t kMaxNameLength = 256;
// Leaves room in NAME_MAX (255) for the suffixes of the run files.
constexpr size_t kMaxKeyLength = 240;

locale_t FoldingLocale() {
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

std::wstring Folded(const std::wstring& name) {
  std::wstring folded(name);
  locale_t locale = FoldingLocale();
  for (wchar_t& c : folded) {
    // newlocale gives a null locale when C.UTF-8 is missing; then only A to Z fold.
    if (locale != static_cast<locale_t>(0)) {
      c = static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), locale));
    } else if (c >= L'A' && c <= L'Z') {
      c = static_cast<wchar_t>(c - L'A' + L'a');
    }
  }
  return folded;
}

}  // namespace

bool IsValidServiceName(const wchar_t* name) {
  if (name == nullptr || name[0] == L'\0') return false;
  size_t length = 0;
  for (const wchar_t* p = name; *p != L'\0'; ++p, ++length) {
    // The 256th character arrives with length 255 and passes; a 257th finds 256 and ends the scan.
    if (*p == L'/' || *p == L'\\' || length >= kMaxNameLength) return false;
  }
  return true;
}

std::string ServiceKey(const std::wstring& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char byte : platform::ToUtf8(Folded(name))) {
    bool plain =
        (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '_' || byte == '-';
    if (plain) {
      key += static_cast<char>(byte);
    } else {
      // A space becomes %20, and each byte of a multi-byte character is escaped by itself.
      key += '%';
      key += kHex[byte >> 4];
      key += kHex[byte & 0xF];
    }
  }
  return key.size() <= kMaxKeyLength ? key : std::string();
}

bool SameServiceName(const std::wstring& a, const std::wstring& b) {
  return Folded(a) == Folded(b);
}

}  // namespace kv::scm
