// Cutting and extending executable paths in their 260-character buffers.
#include "agent/ModulePath.h"

#include <cwchar>

#include "platform/Win32.h"

void StripFileName(wchar_t* path) {
  wchar_t* cut = path;
  for (wchar_t* p = path; *p != L'\0'; ++p) {
    if (kvIsPathSeparator(*p)) cut = p + 1;
  }
  *cut = L'\0';
}

ResultCode AppendBackslash(wchar_t* path) {
  size_t length = std::wcslen(path);
  if (length > 0 && kvIsPathSeparator(path[length - 1])) return 0;
  if (length + 1 >= kPathCapacity) return KV_AGENT_RESULT(ErrBufferTooSmall);
  path[length] = L'\\';
  path[length + 1] = L'\0';
  return 0;
}
