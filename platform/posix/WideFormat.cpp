// The formatter's core: parses one conversion at a time and renders it into a bounded sink.
#include "platform/posix/WideFormat.h"

#include <stdint.h>
#include <wchar.h>

#include "platform/posix/WideText.h"

namespace kv::platform {
namespace {

// Renders a printf-style wide format, with Windows' size prefixes, into a fixed buffer without
// allocating. FormatWide copies plain text and hands each '%' to RenderConversion, which parses
// flags, width, precision and size into a Directive, then takes the value from a FormatArguments
// and renders it. All output goes through one Sink, which keeps what fits, notes whether anything
// was cut and terminates the result. Arguments are consumed strictly in the order the format names
// them, so a conversion must read exactly what its size prefix says or the later ones go wrong.
class Sink {
 public:
  // The capacity must be at least 1, because one place is held back for the terminator.
  Sink(wchar_t* out, size_t capacity) : out_(out), limit_(capacity - 1) {}

  // Once the buffer is full, characters are dropped but rendering goes on, so callers need no
  // checks of their own.
  void Put(wchar_t ch) {
    if (used_ < limit_) {
      out_[used_++] = ch;
    } else {
      truncated_ = true;
    }
  }
  // Padding can ask for billions of characters ("%*d" with a large argument): what cannot fit
  // is counted as cut, not walked through one character at a time.
  void Repeat(wchar_t ch, size_t count) {
    // Cannot wrap: used_ never passes limit_.
    const size_t room = limit_ - used_;
    if (count > room) {
      truncated_ = true;
      count = room;
    }
    for (size_t i = 0; i < count; ++i) out_[used_++] = ch;
  }
  void Append(const wchar_t* text, size_t count) {
    for (size_t i = 0; i < count; ++i) Put(text[i]);
  }
  // The terminator always has its reserved place. The result counts the characters kept, not those
  // a larger buffer would have held.
  size_t Finish() {
    out_[used_] = 0;
    return used_;
  }
  bool truncated() const { return truncated_; }

 private:
  wchar_t* out_;
  size_t limit_;
  size_t used_ = 0;
  bool truncated_ = false;
};

// Long is read as 32 bits even where the host's long has 64; Pointer follows size_t.
enum class Size { Default, Char, Short, Long, LongLong, Pointer };

struct Directive {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool alternate = false;
  size_t width = 0;
  bool hasPrecision = false;
  size_t precision = 0;
  Size size = Size::Default;
};

// Digits beyond any useful width are read and ignored rather than overflowing.
size_t ParseNumber(const wchar_t*& f) {
  size_t value = 0;
  while (*f >= L'0' && *f <= L'9') {
    // The test comes before the multiplication, so the value stays at or below 999999999:
    // "12345678901" is read to its end but gives 123456789.
    if (value < 100000000) value = value * 10 + size_t(*f - L'0');
    ++f;
  }
  return value;
}

// Flags may come in any order and repeat. A leading 0 is taken here, so "%08d" becomes the zero
// flag and width 8.
void ParseFlags(const wchar_t*& f, Directive& directive) {
  for (;; ++f) {
    switch (*f) {
      case L'-':
        directive.left = true;
        break;
      case L'+':
        directive.plus = true;
        break;
      case L' ':
        directive.space = true;
        break;
      case L'0':
        directive.zero = true;
        break;
      case L'#':
        directive.alternate = true;
        break;
      default:
        return;
    }
  }
}

// A "*" takes an int: a negative width means left-justified, a negative precision none.
void ParseWidthAndPrecision(const wchar_t*& f, Directive& directive, FormatArguments& args) {
  if (*f == L'*') {
    ++f;
    const int width = args.NextInt();
    if (width < 0) directive.left = true;
    // Negated as unsigned, so that INT_MIN does not overflow: -5 gives width 5, INT_MIN gives
    // 2147483648.
    directive.width = width < 0 ? 0u - static_cast<unsigned>(width) : static_cast<unsigned>(width);
  } else {
    directive.width = ParseNumber(f);
  }
  if (*f != L'.') return;
  ++f;
  // A dot without digits is a precision of 0, which differs from having none.
  directive.hasPrecision = true;
  if (*f == L'*') {
    ++f;
    const int precision = args.NextInt();
    directive.hasPrecision = precision >= 0;
    directive.precision = precision >= 0 ? size_t(precision) : 0;
  } else {
    directive.precision = ParseNumber(f);
  }
}

// Windows size prefixes: "l" stays 32 bits (LLP64), "I" alone is pointer-sized.
void ParseSize(const wchar_t*& f, Directive& directive) {
  // Longer prefixes are tested before the shorter ones they begin with: "hh" before "h", "ll"
  // before "l", "I64" and "I32" before "I". Each later character is read only if the one before it
  // matched, so the test never runs past the terminator.
  if (f[0] == L'h' && f[1] == L'h') {
    directive.size = Size::Char;
    f += 2;
  } else if (f[0] == L'h') {
    directive.size = Size::Short;
    f += 1;
  } else if (f[0] == L'l' && f[1] == L'l') {
    directive.size = Size::LongLong;
    f += 2;
  } else if (f[0] == L'l' || f[0] == L'w') {
    directive.size = Size::Long;
    f += 1;
  } else if (f[0] == L'I' && f[1] == L'6' && f[2] == L'4') {
    directive.size = Size::LongLong;
    f += 3;
  } else if (f[0] == L'I' && f[1] == L'3' && f[2] == L'2') {
    directive.size = Size::Long;
    f += 3;
  } else if (f[0] == L'j') {
    directive.size = Size::LongLong;
    f += 1;
  } else if (f[0] == L'I' || f[0] == L'z' || f[0] == L't') {
    directive.size = Size::Pointer;
    f += 1;
  }
}

void PadAround(Sink& sink, const Directive& directive, const wchar_t* text, size_t length) {
  const size_t padding = directive.width > length ? directive.width - length : 0;
  // Left justification overrides the zero flag, since zeros are never put after the text.
  if (!directive.left) sink.Repeat(directive.zero ? L'0' : L' ', padding);
  sink.Append(text, length);
  if (directive.left) sink.Repeat(L' ', padding);
}

// Types narrower than int are promoted when passed through "...", so they are fetched as int and
// cut afterwards: "%hhu" with 300 prints 44.
uint64_t ReadUnsigned(const Directive& directive, FormatArguments& args) {
  switch (directive.size) {
    case Size::Char:
      return static_cast<unsigned char>(args.NextInt());
    case Size::Short:
      return static_cast<unsigned short>(args.NextInt());
    case Size::LongLong:
      return static_cast<unsigned long long>(args.NextLongLong());
    case Size::Pointer:
      return args.NextSize();
    default:
      return static_cast<unsigned int>(args.NextInt());
  }
}

// The narrowing cast also restores the sign: "%hhd" with 200 prints -56.
int64_t ReadSigned(const Directive& directive, FormatArguments& args) {
  switch (directive.size) {
    case Size::Char:
      return static_cast<signed char>(args.NextInt());
    case Size::Short:
      return static_cast<short>(args.NextInt());
    case Size::LongLong:
      return args.NextLongLong();
    case Size::Pointer:
      return static_cast<int64_t>(args.NextSize());
    default:
      return args.NextInt();
  }
}

// Least significant first. A constant radix makes each division a multiplication: a log line
// renders a dozen numbers.
template <unsigned Radix>
size_t CollectDigits(uint64_t magnitude, const wchar_t* alphabet, wchar_t* digits) {
  // Zero yields no digits at all; RenderInteger's default precision of 1 supplies the "0".
  size_t count = 0;
  for (uint64_t rest = magnitude; rest != 0; rest /= Radix)
    digits[count++] = alphabet[rest % Radix];
  return count;
}

void RenderInteger(Sink& sink, Directive directive, uint64_t magnitude, const wchar_t* prefix,
                   unsigned radix, bool upper) {
  // The longest case is a 64-bit value in octal, 22 digits. Zeros from precision and width go
  // straight to the sink and never use this array.
  wchar_t digits[24];
  const wchar_t* alphabet = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
  size_t count = radix == 16  ? CollectDigits<16>(magnitude, alphabet, digits)
                 : radix == 8 ? CollectDigits<8>(magnitude, alphabet, digits)
                              : CollectDigits<10>(magnitude, alphabet, digits);
  // An explicit precision of 0 with the value 0 therefore prints no digit, as in C.
  size_t precision = directive.hasPrecision ? directive.precision : 1;
  // "#" with octal makes the first digit a zero, as C does.
  if (radix == 8 && directive.alternate && precision <= count) precision = count + 1;
  const size_t zeros = precision > count ? precision - count : 0;
  const size_t prefixLength = wcslen(prefix);
  const size_t length = prefixLength + zeros + count;
  size_t padding = directive.width > length ? directive.width - length : 0;
  // C: a precision turns the '0' flag off for integers.
  const bool zeroPad = directive.zero && !directive.left && !directive.hasPrecision;
  // Spaces go before the sign or "0x", zeros after it. "%+06d" with 42 has length 3 and padding 3,
  // giving "+00042"; "%+6d" gives "   +42".
  if (!directive.left && !zeroPad) sink.Repeat(L' ', padding);
  sink.Append(prefix, prefixLength);
  if (zeroPad) sink.Repeat(L'0', padding);
  sink.Repeat(L'0', zeros);
  while (count > 0) sink.Put(digits[--count]);
  if (directive.left) sink.Repeat(L' ', padding);
}

void RenderSigned(Sink& sink, const Directive& directive, FormatArguments& args) {
  const int64_t value = ReadSigned(directive, args);
  // Subtracting as unsigned gives the right magnitude for the smallest int64_t too, whose positive
  // counterpart does not fit the signed type.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : uint64_t(value);
  const wchar_t* sign = value < 0 ? L"-" : directive.plus ? L"+" : directive.space ? L" " : L"";
  RenderInteger(sink, directive, magnitude, sign, 10, false);
}

void RenderUnsigned(Sink& sink, const Directive& directive, wchar_t conversion,
                    FormatArguments& args) {
  const uint64_t value = ReadUnsigned(directive, args);
  switch (conversion) {
    case L'o':
      return RenderInteger(sink, directive, value, L"", 8, false);
    case L'x':
      // As in C, zero gets no prefix even with "#".
      return RenderInteger(sink, directive, value, directive.alternate && value ? L"0x" : L"", 16,
                           false);
    case L'X':
      return RenderInteger(sink, directive, value, directive.alternate && value ? L"0X" : L"", 16,
                           true);
    default:
      return RenderInteger(sink, directive, value, L"", 10, false);
  }
}

// Windows prints a pointer as all its hex digits, upper case, without a prefix.
void RenderPointer(Sink& sink, Directive directive, FormatArguments& args) {
  const auto value = reinterpret_cast<uintptr_t>(args.NextPointer());
  // Full width is reached through the precision, which also turns the zero flag off: with 8-byte
  // pointers, 0x1234 prints as 0000000000001234.
  directive.hasPrecision = true;
  directive.precision = sizeof(void*) * 2;
  RenderInteger(sink, directive, value, L"", 16, true);
}

void RenderWideText(Sink& sink, const Directive& directive, const wchar_t* text) {
  if (text == nullptr) text = L"(null)";
  size_t length = 0;
  while ((!directive.hasPrecision || length < directive.precision) && text[length] != 0) ++length;
  PadAround(sink, directive, text, length);
}

// Decodes only as far as the precision needs, so a bounded array needs no terminator; two passes
// (count, then write) keep the formatter free of allocation, as the crash path needs.
void RenderNarrowText(Sink& sink, const Directive& directive, const char* text) {
  if (text == nullptr) text = "(null)";
  const auto walk = [&](auto&& emit) {
    size_t count = 0;
    for (size_t pos = 0; (!directive.hasPrecision || count < directive.precision) && text[pos] != 0;
         ++count) {
      char32_t cp = 0;
      pos += DecodeUtf8Sequence(text + pos, 4, &cp);
      emit(static_cast<wchar_t>(cp));
    }
    return count;
  };
  // Width and precision count decoded characters, not bytes: a two-byte "é" in "%5hs" gets four
  // spaces. The length must be known before writing, because right-justified padding comes first.
  const size_t length = walk([](wchar_t) {});
  const size_t padding = directive.width > length ? directive.width - length : 0;
  if (!directive.left) sink.Repeat(directive.zero ? L'0' : L' ', padding);
  walk([&](wchar_t ch) { sink.Put(ch); });
  if (directive.left) sink.Repeat(L' ', padding);
}

void RenderCharacter(Sink& sink, const Directive& directive, bool wide, FormatArguments& args) {
  const int value = args.NextInt();
  wchar_t ch = static_cast<wchar_t>(value);
  if (!wide) {
    const char byte = static_cast<char>(value);
    char32_t cp = 0;
    DecodeUtf8Sequence(&byte, 1, &cp);
    ch = static_cast<wchar_t>(cp);
  }
  // The length is given as 1, so a zero character is written and counted like any other instead of
  // ending the text.
  PadAround(sink, directive, &ch, 1);
}

// Renders the conversion at f (just past its '%') and moves f past it; false when it is not a
// conversion, with f past the text to be copied as written.
bool RenderConversion(Sink& sink, const wchar_t*& f, FormatArguments& args) {
  // The steps follow the order of the format's grammar, and so of the arguments: a "*" width is
  // taken first, then a "*" precision, then the value.
  Directive directive;
  ParseFlags(f, directive);
  ParseWidthAndPrecision(f, directive, args);
  ParseSize(f, directive);
  const wchar_t conversion = *f;
  // The format ended inside the conversion. f stays on the terminator so that the caller's loop
  // stops there, and "%5" at the end is copied as it stands.
  if (conversion == 0) return false;
  ++f;
  const bool narrowSize = directive.size == Size::Short || directive.size == Size::Char;
  switch (conversion) {
    case L'd':
    case L'i':
      RenderSigned(sink, directive, args);
      return true;
    case L'u':
    case L'o':
    case L'x':
    case L'X':
      RenderUnsigned(sink, directive, conversion, args);
      return true;
    case L'p':
      RenderPointer(sink, directive, args);
      return true;
    case L'c':
      // Here "c" and "s" are wide unless "h" or "hh" says otherwise, while "C" and "S" are narrow
      // unless "l" or "w" does.
      RenderCharacter(sink, directive, !narrowSize, args);
      return true;
    case L'C':
      RenderCharacter(sink, directive, directive.size == Size::Long, args);
      return true;
    case L's':
      if (narrowSize) {
        RenderNarrowText(sink, directive, args.NextNarrowString());
      } else {
        RenderWideText(sink, directive, args.NextWideString());
      }
      return true;
    case L'S':
      if (directive.size == Size::Long) {
        RenderWideText(sink, directive, args.NextWideString());
      } else {
        RenderNarrowText(sink, directive, args.NextNarrowString());
      }
      return true;
    case L'%':
      // Width and flags are ignored: "%5%" prints a single "%".
      sink.Put(L'%');
      return true;
    default:
      // No value is taken from the arguments for an unknown letter, though any "*" before it has
      // already used its int.
      return false;
  }
}

class VaListArguments final : public FormatArguments {
 public:
  // Works on its own copy, so the caller still has to end the list it passed in.
  explicit VaListArguments(va_list args) { va_copy(args_, args); }
  ~VaListArguments() { va_end(args_); }
  // A copied object would call va_end on a list that it never started with va_copy.
  VaListArguments(const VaListArguments&) = delete;
  VaListArguments& operator=(const VaListArguments&) = delete;

  int NextInt() override { return va_arg(args_, int); }
  long long NextLongLong() override { return va_arg(args_, long long); }
  size_t NextSize() override { return va_arg(args_, size_t); }
  const void* NextPointer() override { return va_arg(args_, const void*); }
  const wchar_t* NextWideString() override { return va_arg(args_, const wchar_t*); }
  const char* NextNarrowString() override { return va_arg(args_, const char*); }

 private:
  va_list args_;
};

}  // namespace

// Needs a capacity of at least 1 and a terminated format. Text of exactly capacity - 1 characters
// fits and does not count as truncated.
size_t FormatWide(wchar_t* out, size_t capacity, const wchar_t* format, FormatArguments& args,
                  bool* truncated) {
  Sink sink(out, capacity);
  const wchar_t* f = format;
  while (*f != 0) {
    if (*f != L'%') {
      sink.Put(*f++);
      continue;
    }
    const wchar_t* start = f++;
    // start still points at the '%', so a rejected conversion appears in the output whole.
    if (!RenderConversion(sink, f, args)) sink.Append(start, size_t(f - start));
  }
  *truncated = sink.truncated();
  return sink.Finish();
}

size_t FormatWide(wchar_t* out, size_t capacity, const wchar_t* format, va_list args,
                  bool* truncated) {
  VaListArguments source(args);
  // source is a FormatArguments, so this picks the other overload and does not call itself.
  return FormatWide(out, capacity, format, source, truncated);
}

}  // namespace kv::platform
