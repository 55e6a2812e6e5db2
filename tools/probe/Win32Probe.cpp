// kvprobe DIRECTORY: runs every case and prints "NAME result=R error=E out=TEXT", one a line. The
// last error is set to 16962 before each call, so a call that leaves it shows that number.
#include <stdio.h>

#include "tools/common/ToolPrologue.h"
#include "tools/probe/ProbeCases.h"

namespace kv::probe {

std::wstring g_directory;

std::string Bytes(const void* data, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    unsigned char byte = static_cast<const unsigned char*>(data)[i];
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text.empty() ? "-" : text;
}

std::string Wide(const wchar_t* text, size_t count) {
  std::string out;
  char unit[16];
  for (size_t i = 0; i < count; ++i) {
    snprintf(unit, sizeof unit, "%s%04lx", out.empty() ? "" : ",",
             static_cast<unsigned long>(static_cast<unsigned>(text[i]) & 0xFFFFFFFFu));
    out += unit;
  }
  return out.empty() ? "-" : out;
}

}  // namespace kv::probe

namespace {

constexpr kv::tools::Tool kTool = {
    "kvprobe", "kvprobe DIRECTORY",
    "The differential probe: calls the Win32 subset of the platform layer (POSIX) or of the\n"
    "system (Windows, or Wine) with a table of edge cases, in DIRECTORY, and prints one line per\n"
    "call, \"NAME result=R error=E out=TEXT\". The last error is set to 16962 before each call,\n"
    "so a call that leaves it shows that number. tests/probe/run_probe.sh compares the two.\n"
    "Exit status: 0, or 2 when used wrongly.\n"};

}  // namespace

int main(int argc, char** argv) {
  using namespace kv::probe;
  if (int answered = kv::tools::AnswerHelpOrVersion(kTool, argc, argv); answered >= 0)
    return answered;
  if (argc != 2) return kv::tools::UsageError(kTool);
  wchar_t directory[MAX_PATH];
  int length = MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, directory, MAX_PATH);
  if (length <= 1) return 2;
  g_directory.assign(directory, static_cast<size_t>(length - 1));
  if (!kvIsPathSeparator(g_directory.back())) g_directory += kvPathSeparator;
  for (const auto* table : {&CodePageCases(), &ProfileCases(), &FileCases(), &HandleCases(),
                            &ServiceCases(), &ModuleCases()}) {
    for (const Case& row : *table) {
      SetLastError(16962);
      Result result = row.call();
      unsigned long error = GetLastError();
      printf("%s result=%lld error=%lu out=%s\n", row.name, result.value, error,
             result.out.c_str());
    }
  }
  return 0;
}
