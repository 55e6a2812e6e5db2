// --help, --version and the usage text, printed alike by every tool.
#include "tools/common/ToolPrologue.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "framework/Version.h"

namespace kv::tools {
namespace {

// "usage: " before the first form, the same width of blanks before the others; a line that
// starts with a blank goes on the form above it and is printed as it is.
void PrintSynopsis(const Tool& tool, std::FILE* out) {
  const char* form = tool.usage;
  bool first = true;
  while (*form != '\0') {
    const char* end = std::strchr(form, '\n');
    std::size_t length = end != nullptr ? static_cast<std::size_t>(end - form) : std::strlen(form);
    const char* lead = first ? "usage: " : *form == ' ' ? "" : "       ";
    std::fprintf(out, "%s%.*s\n", lead, static_cast<int>(length), form);
    first = false;
    form += length + (end != nullptr ? 1 : 0);
  }
}

int Answer(const Tool& tool, const std::string& first) {
  if (first == "--version") {
    std::printf("%s %s (Velmora Agent)\n", tool.name, KV_VERSION_NARROW);
    return 0;
  }
  if (first == "--help" || first == "-h" || first == "/?") {
    PrintSynopsis(tool, stdout);
    if (tool.about != nullptr && *tool.about != '\0') std::printf("\n%s", tool.about);
    return 0;
  }
  return -1;
}

}  // namespace

int AnswerHelpOrVersion(const Tool& tool, int argc, char** argv) {
  return argc < 2 ? -1 : Answer(tool, argv[1]);
}

int AnswerHelpOrVersion(const Tool& tool, int argc, wchar_t** argv) {
  if (argc < 2) return -1;
  std::string first;
  for (const wchar_t* c = argv[1]; *c != L'\0'; ++c) {
    first += *c < 0x80 ? static_cast<char>(*c) : '?';  // the answers are ASCII words
  }
  return Answer(tool, first);
}

int UsageError(const Tool& tool, const char* problem) {
  std::fflush(stdout);
  if (problem != nullptr) std::fprintf(stderr, "%s: %s\n", tool.name, problem);
  PrintSynopsis(tool, stderr);
  std::fprintf(stderr, "(%s --help says more)\n", tool.name);
  return 2;
}

}  // namespace kv::tools
