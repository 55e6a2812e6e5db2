// Rendering an ILog::Write format, one conversion at a time.
#include "components/CodeLog/MessageRenderer.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "components/CodeLog/LogEscape.h"
#include "platform/Win32.h"

namespace kv::codelog {
namespace {

enum class Size { Default, Char8, Short, Long, Int32, Int64, Pointer, LongDouble, Wide };

// One conversion as written, with '*' already replaced by the values it took.
struct Conversion {
  wchar_t flags[8] = {};
  size_t flagCount = 0;
  int width = -1;
  int precision = -1;
  Size size = Size::Default;
  wchar_t type = L'\0';
};

bool IsFlag(wchar_t c) { return c == L'-' || c == L'+' || c == L' ' || c == L'0' || c == L'#'; }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

int ReadNumber(const wchar_t*& p) {
  int value = 0;
  while (IsDigit(*p)) {
    if (value < 100000) value = value * 10 + (*p - L'0');
    ++p;
  }
  return value;
}

Size ReadSize(const wchar_t*& p) {
  switch (*p) {
    case L'h':
      if (p[1] == L'h') {
        p += 2;
        return Size::Char8;
      }
      ++p;
      return Size::Short;
    case L'l':
      if (p[1] == L'l') {
        p += 2;
        return Size::Int64;
      }
      ++p;
      return Size::Long;
    case L'L':
      ++p;
      return Size::LongDouble;
    case L'w':
      ++p;
      return Size::Wide;
    case L'j':
      ++p;
      return Size::Int64;
    case L'z':
    case L't':
      ++p;
      return Size::Pointer;
    case L'I':
      if (p[1] == L'6' && p[2] == L'4') {
        p += 3;
        return Size::Int64;
      }
      if (p[1] == L'3' && p[2] == L'2') {
        p += 3;
        return Size::Int32;
      }
      ++p;
      return Size::Pointer;
    default:
      return Size::Default;
  }
}

// The conversion rebuilt for the formatter: flags, width, precision, then size and type as the
// caller of RenderValue passes the value.
void PatternFor(const Conversion& c, const wchar_t* sizeAndType, bool withPrecision,
                wchar_t (&pattern)[64]) {
  size_t n = 0;
  pattern[n++] = L'%';
  for (size_t i = 0; i < c.flagCount; ++i) pattern[n++] = c.flags[i];
  pattern[n] = L'\0';
  if (c.width >= 0)
    n += static_cast<size_t>(_snwprintf_s(pattern + n, 64 - n, _TRUNCATE, L"%d", c.width));
  if (withPrecision && c.precision >= 0) {
    n += static_cast<size_t>(_snwprintf_s(pattern + n, 64 - n, _TRUNCATE, L".%d", c.precision));
  }
  wcsncpy_s(pattern + n, 64 - n, sizeAndType, _TRUNCATE);
}

template <class T>
void RenderValue(LineBuffer& line, const wchar_t* pattern, T value) {
  if (line.room() == 0) {
    line.Advance(0, true);
    return;
  }
  int written = _snwprintf_s(line.tail(), line.room() + 1, _TRUNCATE, pattern, value);
  if (written < 0) {
    line.Advance(wcslen(line.tail()), true);
  } else {
    line.Advance(static_cast<size_t>(written), false);
  }
}

// 8-bit text as the formatter would read it ("ANSI", UTF-8 on POSIX hosts). A byte never makes
// more than one wide character, so a prefix of kMaxLineChars bytes always fits.
template <size_t N>
void WidenInto(wchar_t (&out)[N], const char* text, size_t length) {
  size_t bytes = 0;
  while (bytes < length && bytes < N - 1 && text[bytes] != '\0') ++bytes;
  int count = bytes == 0 ? 0
                         : MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(bytes), out,
                                               static_cast<int>(N - 1));
  out[count > 0 ? count : 0] = L'\0';
}

void RenderText(LineBuffer& line, const Conversion& c, const wchar_t* text, bool withPrecision) {
  if (text != nullptr && c.flagCount == 0 && c.width < 0 && (!withPrecision || c.precision < 0)) {
    AppendEscaped(line, text, SIZE_MAX);  // nothing to pad or cut: and a cut never splits an escape
    return;
  }
  wchar_t pattern[64];
  PatternFor(c, L"s", withPrecision, pattern);
  if (text == nullptr) {
    RenderValue(line, pattern, static_cast<const wchar_t*>(nullptr));
    return;
  }
  wchar_t escaped[kMaxLineChars + 1];
  bool complete = false;
  EscapeInto(escaped, kMaxLineChars + 1, text, SIZE_MAX, &complete);
  RenderValue(line, pattern, static_cast<const wchar_t*>(escaped));
  if (!complete) line.Advance(0, true);
}

bool NarrowString(const Conversion& c) {
  if (c.size == Size::Short || c.size == Size::Char8) return true;
  if (c.size == Size::Long || c.size == Size::Wide) return false;
  return c.type == L'S' || c.type == L'C';
}

bool Is64Bit(Size size) {
  return size == Size::Int64 || (size == Size::Pointer && sizeof(void*) == 8);
}

// No flag, width or precision: the digits are all there is, written here without the formatter
// (most conversions of a trace line are of this kind). The same text as the formatter's, and
// cut at the line's end the same way.
bool Plain(const Conversion& c) { return c.flagCount == 0 && c.width < 0 && c.precision < 0; }

void AppendDigits(LineBuffer& line, std::uint64_t magnitude, bool negative, unsigned base,
                  bool upper) {
  const wchar_t* alphabet = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
  wchar_t digits[24];
  size_t count = 0;
  switch (base) {
    case 16:
      do digits[count++] = alphabet[magnitude & 0xF];
      while ((magnitude >>= 4) != 0);
      break;
    case 8:
      do digits[count++] = alphabet[magnitude & 7];
      while ((magnitude >>= 3) != 0);
      break;
    default:
      do digits[count++] = alphabet[magnitude % 10];
      while ((magnitude /= 10) != 0);
      break;
  }
  if (negative) digits[count++] = L'-';
  const size_t fits = count < line.room() ? count : line.room();
  wchar_t* out = line.tail();
  for (size_t i = 0; i < fits; ++i) out[i] = digits[count - 1 - i];
  line.Advance(fits, fits < count);
}

void RenderSigned(LineBuffer& line, const Conversion& c, va_list& args) {
  wchar_t pattern[64];
  wchar_t sizeAndType[8] = {L'I', L'6', L'4', c.type, L'\0'};
  if (Is64Bit(c.size)) {
    long long value = va_arg(args, long long);
    if (Plain(c)) {
      AppendDigits(line, value < 0 ? 0 - static_cast<std::uint64_t>(value) : value, value < 0, 10,
                   false);
      return;
    }
    PatternFor(c, sizeAndType, true, pattern);
    RenderValue(line, pattern, value);
    return;
  }
  int value = va_arg(args, int);
  if (c.size == Size::Short) value = static_cast<short>(value);
  if (c.size == Size::Char8) value = static_cast<signed char>(value);
  if (Plain(c)) {
    const long long wide = value;
    AppendDigits(line, static_cast<std::uint64_t>(wide < 0 ? -wide : wide), wide < 0, 10, false);
    return;
  }
  PatternFor(c, sizeAndType + 3, true, pattern);
  RenderValue(line, pattern, value);
}

unsigned BaseOf(wchar_t type) { return type == L'o' ? 8 : type == L'u' ? 10 : 16; }

void RenderUnsigned(LineBuffer& line, const Conversion& c, va_list& args) {
  wchar_t pattern[64];
  wchar_t sizeAndType[8] = {L'I', L'6', L'4', c.type, L'\0'};
  if (Is64Bit(c.size)) {
    unsigned long long value = va_arg(args, unsigned long long);
    if (Plain(c)) {
      AppendDigits(line, value, false, BaseOf(c.type), c.type == L'X');
      return;
    }
    PatternFor(c, sizeAndType, true, pattern);
    RenderValue(line, pattern, value);
    return;
  }
  unsigned int value = va_arg(args, unsigned int);
  if (c.size == Size::Short) value = static_cast<unsigned short>(value);
  if (c.size == Size::Char8) value = static_cast<unsigned char>(value);
  if (Plain(c)) {
    AppendDigits(line, value, false, BaseOf(c.type), c.type == L'X');
    return;
  }
  PatternFor(c, sizeAndType + 3, true, pattern);
  RenderValue(line, pattern, value);
}

void RenderConversion(LineBuffer& line, const Conversion& c, va_list& args) {
  wchar_t pattern[64];
  switch (c.type) {
    case L'd':
    case L'i':
      RenderSigned(line, c, args);
      return;
    case L'o':
    case L'u':
    case L'x':
    case L'X':
      RenderUnsigned(line, c, args);
      return;
    case L's':
    case L'S':
      if (NarrowString(c)) {
        const char* text = va_arg(args, const char*);
        if (text == nullptr) {
          RenderText(line, c, nullptr, true);
          return;
        }
        wchar_t wide[kMaxLineChars + 1];
        WidenInto(wide, text, SIZE_MAX);
        RenderText(line, c, wide, true);
      } else {
        RenderText(line, c, va_arg(args, const wchar_t*), true);
      }
      return;
    case L'c':
    case L'C': {
      int value = va_arg(args, int);
      wchar_t text[2] = {static_cast<wchar_t>(value), L'\0'};
      if (NarrowString(c)) {
        char byte = static_cast<char>(value);
        wchar_t wide[4];
        WidenInto(wide, &byte, 1);
        text[0] = wide[0];
      }
      // A character is a one-character text; "%c" of a zero prints nothing here.
      RenderText(line, c, text, false);
      return;
    }
    case L'p':
      PatternFor(c, L"p", false, pattern);
      RenderValue(line, pattern, va_arg(args, void*));
      return;
    case L'n':
      // Writing through a caller's pointer is refused, as the Windows runtime does by default.
      (void)va_arg(args, void*);
      return;
    case L'e':
    case L'E':
    case L'f':
    case L'F':
    case L'g':
    case L'G':
    case L'a':
    case L'A': {
      wchar_t type[2] = {c.type, L'\0'};
      double value = c.size == Size::LongDouble ? static_cast<double>(va_arg(args, long double))
                                                : va_arg(args, double);
      PatternFor(c, type, true, pattern);
      RenderValue(line, pattern, value);
      return;
    }
    default:
      return;
  }
}

// Length of format without its own line end ("\n" or "\r\n", possibly repeated).
size_t BodyLength(const wchar_t* format) {
  size_t length = wcslen(format);
  while (length > 0 && (format[length - 1] == L'\n' || format[length - 1] == L'\r')) --length;
  return length;
}

bool KnownType(wchar_t c) { return c != L'\0' && wcschr(L"diouxXsScCpneEfFgGaA%", c) != nullptr; }

}  // namespace

void RenderMessage(LineBuffer& line, const wchar_t* format, va_list args) {
  if (format == nullptr) return;
  // va_list may be an array type; a local copy can be passed on by reference on every host.
  va_list rest;
  va_copy(rest, args);
  const wchar_t* p = format;
  const wchar_t* end = format + BodyLength(format);
  while (p < end) {
    p = AppendEscapedUntil(line, p, end, L'%');
    if (p >= end) break;

    const wchar_t* start = p++;
    Conversion c;
    while (IsFlag(*p)) {
      if (c.flagCount < 7) c.flags[c.flagCount++] = *p;
      ++p;
    }
    if (*p == L'*') {
      c.width = va_arg(rest, int);
      if (c.width < 0) {
        if (c.flagCount < 7) c.flags[c.flagCount++] = L'-';
        c.width = c.width == INT_MIN ? 0 : -c.width;
      }
      ++p;
    } else if (IsDigit(*p)) {
      c.width = ReadNumber(p);
    }
    if (*p == L'.') {
      ++p;
      if (*p == L'*') {
        c.precision = va_arg(rest, int);  // a negative precision counts as none
        ++p;
      } else {
        c.precision = ReadNumber(p);
      }
    }
    c.size = ReadSize(p);
    c.type = *p;
    if (!KnownType(c.type) || p >= end) {
      // As the formatter does: an unknown conversion is copied as written and takes no value.
      const wchar_t* stop = p < end && *p != L'\0' ? p + 1 : end;
      AppendEscaped(line, start, static_cast<size_t>(stop - start));
      p = stop;
      continue;
    }
    ++p;
    if (c.type == L'%') {
      line.Append(L'%');
    } else {
      RenderConversion(line, c, rest);
    }
  }
  va_end(rest);
}

}  // namespace kv::codelog
