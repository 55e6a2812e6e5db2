// Describing a 32-bit code as a person reads it.
#include "tools/kvcode/CodeDescription.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "framework/ResultCode.h"
#include "tools/kvcode/ErrorTable.h"
#include "tools/kvcode/Win32ErrorText.h"

namespace kv::kvcode {
namespace {

// Turns typed text into a 32-bit code and a code into readable lines. DescribeCode tries the
// readings in a fixed order and the first match wins: a known module id, zero, a small Win32
// error, a listed exception, a wrapped Win32 error, and last the result-code fields under an
// unknown module. The order matters because one value can fit several readings. The helpers only
// read constant tables and return new strings or pointers into those tables.
struct ExceptionName {
  std::uint32_t code;
  const char* name;
};

// The exception codes a crashing process ends with on Windows (its exit code after the filter).
constexpr ExceptionName kExceptions[] = {
    {0x80000003, "EXCEPTION_BREAKPOINT"},          {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
    {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"}, {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},      {0xC0000374, "STATUS_HEAP_CORRUPTION"},
    {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"},
};

constexpr std::uint32_t kHresultWin32Mask = 0xFFFF0000u;
constexpr std::uint32_t kHresultWin32 = 0x80070000u;  // HRESULT_FROM_WIN32: facility 7, failure bit

// The attribute has the compiler check the arguments against the format string, which the variadic
// call alone would not.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // Writes at most 1023 characters and a terminator, so longer text is cut, not overrun.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

const char* ModuleNameOf(std::uint32_t module) {
  for (std::size_t i = 0; i < kModuleNameCount; ++i) {
    if (kModuleNames[i].id == module) return kModuleNames[i].name;
  }
  return nullptr;
}

const ErrorNumber* FindNumber(std::uint32_t module, std::uint32_t number) {
  for (std::size_t i = 0; i < kErrorNumberCount; ++i) {
    if (kErrorNumbers[i].module == module && kErrorNumbers[i].number == number)
      return &kErrorNumbers[i];
  }
  return nullptr;
}

const char* ExceptionNameOf(std::uint32_t code) {
  for (const ExceptionName& e : kExceptions) {
    if (e.code == code) return e.name;
  }
  return nullptr;
}

std::string Win32Line(const char* prefix, std::uint32_t error) {
  std::string text = Win32ErrorText(error);
  if (text.empty()) return Format("%sWin32 error %u: (no text on this host)\n", prefix, error);
  return Format("%sWin32 error %u: %s\n", prefix, error, text.c_str());
}

// Zero means success whatever the module. A number missing from the module's table is also tried
// as a Win32 error, and that extra line appears only if this host has text for it.
std::string DescribeNumber(std::uint32_t module, std::uint32_t number) {
  std::string line = Format("  number  0x%03X (%u)", number, number);
  if (number == 0) return line + " success\n";
  if (const ErrorNumber* known = FindNumber(module, number)) {
    return line + Format(" %s: %s\n", known->symbol, known->meaning);
  }
  line += " (not one of this module's numbers)\n";
  if (!Win32ErrorText(number).empty()) line += Win32Line("          as a ", number);
  return line;
}

std::string DescribeFields(std::uint32_t code, const char* module) {
  std::string text = Format("  line    %u\n", LineOf(code));
  text += Format("  module  0x%02X %s\n", ModuleOf(code), module);
  std::uint32_t flags = FlagsOf(code);
  // Compares the whole flags field, so the label appears only when that flag is set alone.
  text += Format("  flags   0x%03X%s\n", flags, flags == RelayDownFlag ? " (relay down)" : "");
  return text + DescribeNumber(ModuleOf(code), NumberOf(code));
}

}  // namespace

// Accepts decimal, 0x hexadecimal and, by base 0, octal with a leading zero, so "010" is 8.
// Negative input covers codes printed as signed: -2147024891 becomes 0x80070005. On failure *code
// is left untouched.
bool ParseCode(const std::string& text, std::uint32_t* code) {
  if (text.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would reject
  // good input.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || value < -2147483648LL || value > 0xFFFFFFFFLL) return false;
  *code = static_cast<std::uint32_t>(value);
  return true;
}

std::string DescribeCode(std::uint32_t code) {
  if (const char* module = ModuleNameOf(ModuleOf(code))) {
    return Format("0x%08X: result code, %s\n", code, IsFailure(code) ? "a failure" : "a success") +
           DescribeFields(code, module);
  }
  if (code == 0) return "0: success\n";
  if (code <= 0xFFF) return Format("%u (0x%X): ", code, code) + Win32Line("", code);
  if (const char* exception = ExceptionNameOf(code)) {
    return Format(
        "0x%08X: exception code %s: the process crashed (see dump6.dmp beside the executable)\n",
        code, exception);
  }
  // If no module claims 0x80070005, its upper half matches and the lower 16 bits give Win32 error
  // 5.
  if ((code & kHresultWin32Mask) == kHresultWin32) {
    return Format("0x%08X: HRESULT of a ", code) + Win32Line("", code & 0xFFFF);
  }
  // Still splits the fields, since the line and number may help even when the module is unknown.
  return Format("0x%08X: no module has the id 0x%02X; read as a result code:\n", code,
                ModuleOf(code)) +
         DescribeFields(code, "(unknown)");
}

}  // namespace kv::kvcode
