// POSIX host: the stand-in for the Windows C runtime's start-up. main() hands wWinMain the
// command line after the program name and ends the process with the exit status of its result.
//
// Nothing here may use operator new: the program's replacement of it may be backed by a private
// heap that wWinMain has not created yet.
#include <stdlib.h>
#include <string.h>

#include "platform/Win32.h"
#include "platform/posix/ExitStatus.h"

namespace {

// The arguments after the program name joined by single blanks, as UTF-8; malloc'ed.
char* JoinedArguments(int argc, char** argv) {
  size_t length = 0;
  for (int i = 1; i < argc; ++i) length += strlen(argv[i]) + 1;
  char* joined = static_cast<char*>(malloc(length + 1));
  if (!joined) return nullptr;
  char* end = joined;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) *end++ = ' ';
    size_t size = strlen(argv[i]);
    memcpy(end, argv[i], size);
    end += size;
  }
  *end = '\0';
  return joined;
}

// Never null: an empty command line is an empty string, as on Windows.
wchar_t* WideCommandLine(const char* text) {
  int needed = *text ? MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0) : 1;
  if (needed <= 0) needed = 1;
  wchar_t* wide = static_cast<wchar_t*>(calloc(static_cast<size_t>(needed), sizeof(wchar_t)));
  if (wide && *text) MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, needed);
  return wide;
}

}  // namespace

int main(int argc, char** argv) {
  char* joined = JoinedArguments(argc, argv);
  wchar_t* commandLine = joined ? WideCommandLine(joined) : nullptr;
  free(joined);
  if (!commandLine) return 255;
  // Only lpCmdLine carries anything; a null instance stands for the executable, as
  // GetModuleFileNameW(NULL) reads it.
  int result = wWinMain(nullptr, nullptr, commandLine, 10 /* SW_SHOWDEFAULT */);
  free(commandLine);
  return kv::platform::ExitStatusFromResult(static_cast<uint32_t>(result));
}
