#include "components/CodeLog/LogEscape.h"

#include <cwchar>

namespace kv::codelog {
namespace {

// The escape for c, or 0 characters when c stands for itself.
size_t EscapeOf(wchar_t c, wchar_t (&escape)[8]) {
  static const wchar_t kHex[] = L"0123456789abcdef";
  unsigned long code = static_cast<unsigned long>(c);
  switch (c) {
    case L'\r':
      escape[0] = L'\\';
      escape[1] = L'r';
      return 2;
    case L'\n':
      escape[0] = L'\\';
      escape[1] = L'n';
      return 2;
    case L'\t':
      escape[0] = L'\\';
      escape[1] = L't';
      return 2;
    default:
      break;
  }
  if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
    escape[0] = L'\\';
    escape[1] = L'x';
    escape[2] = kHex[(code >> 4) & 0xF];
    escape[3] = kHex[code & 0xF];
    return 4;
  }
  if (code == 0x2028 || code == 0x2029) {
    escape[0] = L'\\';
    escape[1] = L'u';
    for (int i = 0; i < 4; ++i) escape[2 + i] = kHex[(code >> (12 - 4 * i)) & 0xF];
    return 6;
  }
  return 0;
}

}  // namespace

size_t EscapeInto(wchar_t* out, size_t capacity, const wchar_t* text, size_t length,
                  bool* complete) {
  size_t written = 0;
  size_t i = 0;
  for (; i < length && text[i] != L'\0'; ++i) {
    wchar_t escape[8];
    size_t escapeLength = EscapeOf(text[i], escape);
    size_t needed = escapeLength == 0 ? 1 : escapeLength;
    if (written + needed > capacity - 1) break;
    if (escapeLength == 0) {
      out[written] = text[i];
    } else {
      wmemcpy(out + written, escape, escapeLength);
    }
    written += needed;
  }
  out[written] = L'\0';
  *complete = i == length || text[i] == L'\0';
  return written;
}

void AppendEscaped(LineBuffer& line, const wchar_t* text, size_t length) {
  bool complete = false;
  size_t written = EscapeInto(line.tail(), line.room() + 1, text, length, &complete);
  line.Advance(written, !complete);
}

}  // namespace kv::codelog
