// kvcode: says what a 32-bit code means, for each code on the command line: a result code's
// line, module (by name), flags and error number, and the Win32 error text where it is one.
//
//   kvcode CODE...      CODE as 0x10C06100, 281043200 or cmd's signed -1073741819
// Exit status: 0, or 2 when a CODE cannot be read.
#include <cstdio>
#include <string>

#include "tools/common/ToolPrologue.h"
#include "tools/kvcode/CodeDescription.h"

namespace {

constexpr kv::tools::Tool kTool = {
    "kvcode", "kvcode CODE...",
    "Says what each 32-bit CODE means: a result code's line, module (by name), flags and error\n"
    "number, and the Win32 error text where it is one. CODE as 0x10C06100, 281043200 or cmd's\n"
    "signed -1073741819.\n"
    "Exit status: 0, or 2 when a CODE cannot be read.\n"};

}  // namespace

int main(int argc, char** argv) {
  if (int answered = kv::tools::AnswerHelpOrVersion(kTool, argc, argv); answered >= 0)
    return answered;
  if (argc < 2) return kv::tools::UsageError(kTool, "no CODE given");
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::uint32_t code = 0;
    if (!kv::kvcode::ParseCode(argv[i], &code)) {
      std::fprintf(stderr, "kvcode: '%s' is not a 32-bit number\n", argv[i]);
      status = 2;
      continue;
    }
    std::fputs(kv::kvcode::DescribeCode(code).c_str(), stdout);
  }
  return status;
}
