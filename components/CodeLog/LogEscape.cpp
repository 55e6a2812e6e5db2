// Escaping the control characters of a log line's text.
#include "components/CodeLog/LogEscape.h"

#include <cstdint>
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

// What almost every character of a line is: printable ASCII, or above the C1 block and not a
// line separator.
bool StandsForItself(wchar_t c) {
  const auto code = static_cast<std::uint32_t>(c);
  if (code < 0x7F) return code >= 0x20;
  return code > 0x9F && code != 0x2028 && code != 0x2029;
}

constexpr size_t kBlock = 16;

// Whether a block is all printable ASCII, tested without an exit inside the block so that the
// compiler can test many characters at once.
bool PrintableBlock(const wchar_t* text) {
  std::uint32_t outside = 0;
  for (size_t k = 0; k < kBlock; ++k)
    outside |= static_cast<std::uint32_t>(text[k]) - 0x20 >= 0x5F ? 1u : 0u;
  return outside == 0;
}

}  // namespace

size_t EscapeInto(wchar_t* out, size_t capacity, const wchar_t* text, size_t length,
                  bool* complete) {
  const size_t limit = capacity - 1;
  // Reading ahead by blocks needs to know where the text ends.
  const size_t available = length == SIZE_MAX ? wcslen(text) : length;
  size_t written = 0;
  size_t i = 0;
  while (i < available) {
    if (i + kBlock <= available && written + kBlock <= limit && PrintableBlock(text + i)) {
      wmemcpy(out + written, text + i, kBlock);
      i += kBlock;
      written += kBlock;
      continue;
    }
    // One block, or what is left, a character at a time.
    const size_t stop = i + kBlock < available ? i + kBlock : available;
    bool more = true;
    for (; i < stop; ++i) {
      if (text[i] == L'\0') {
        more = false;
        break;
      }
      if (StandsForItself(text[i])) {
        if (written == limit) {
          more = false;
          break;
        }
        out[written++] = text[i];
        continue;
      }
      wchar_t escape[8];
      size_t escapeLength = EscapeOf(text[i], escape);
      if (written + escapeLength > limit) {
        more = false;
        break;
      }
      wmemcpy(out + written, escape, escapeLength);
      written += escapeLength;
    }
    if (!more) break;
  }
  out[written] = L'\0';
  *complete = i == available || text[i] == L'\0';
  return written;
}

void AppendEscaped(LineBuffer& line, const wchar_t* text, size_t length) {
  bool complete = false;
  size_t written = EscapeInto(line.tail(), line.room() + 1, text, length, &complete);
  line.Advance(written, !complete);
}

const wchar_t* AppendEscapedUntil(LineBuffer& line, const wchar_t* text, const wchar_t* end,
                                  wchar_t stop) {
  wchar_t* out = line.tail();
  const size_t limit = line.room();
  size_t written = 0;
  const wchar_t* p = text;
  for (; p < end && *p != stop; ++p) {
    if (StandsForItself(*p)) {
      if (written == limit) break;
      out[written++] = *p;
      continue;
    }
    wchar_t escape[8];
    size_t escapeLength = EscapeOf(*p, escape);
    if (written + escapeLength > limit) break;
    wmemcpy(out + written, escape, escapeLength);
    written += escapeLength;
  }
  const bool cut = p < end && *p != stop;
  line.Advance(written, cut);
  while (p < end && *p != stop) ++p;
  return p;
}

}  // namespace kv::codelog
