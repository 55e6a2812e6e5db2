// Internal to KvPlatform: the one wide-character formatter, with the Windows conventions:
// "%s" wide and "%S" 8-bit (UTF-8) strings, "%c" wide and "%C" 8-bit characters, "%d %i %u %o
// %x %X", "%p" (16 upper-case hex digits), "%%"; flags "- + space 0 #", width and precision
// (also '*'); sizes "hh" 8, "h" 16, none/"l"/"I32" 32, "ll"/"I64"/"j" 64 bits, "I"/"z"/"t"
// pointer-sized; "h" makes a string or character 8-bit, "l"/"w" wide. A null string prints
// "(null)". An unknown conversion is copied as written and consumes no argument beyond its '*'s.
#pragma once

#include <stdarg.h>
#include <stddef.h>

namespace kv::platform {

// Where the conversions take their values from, one call per value, in the type the caller
// passed. A fuzzer can feed the formatter from data instead of a va_list.
class FormatArguments {
 public:
  virtual int NextInt() = 0;  // every value of 32 bits or less, promoted
  virtual long long NextLongLong() = 0;
  virtual size_t NextSize() = 0;
  virtual const void* NextPointer() = 0;
  virtual const wchar_t* NextWideString() = 0;
  virtual const char* NextNarrowString() = 0;

 protected:
  ~FormatArguments() = default;
};

// Formats into out, which holds capacity characters (capacity > 0): at most capacity - 1
// characters and a terminator. Returns the characters written; *truncated says whether the
// text was cut to fit. Pure: no state, no locale.
size_t FormatWide(wchar_t* out, size_t capacity, const wchar_t* format, FormatArguments& args,
                  bool* truncated);
size_t FormatWide(wchar_t* out, size_t capacity, const wchar_t* format, va_list args,
                  bool* truncated);

}  // namespace kv::platform
