// The `sc` front end: text in and out. Arguments arrive as UTF-8 and are handed to the API as
// wide strings; everything printed leaves as UTF-8.
#pragma once

#include <string>

#include "platform/Win32.h"

namespace kv::sc {

std::wstring Widen(const char* text);
std::string Narrow(const std::wstring& text);

// "[SC] CALL FAILED N:", a blank line, the message for N and a blank line, as Windows sc does.
void PrintFailure(const char* call, DWORD error);
// The SERVICE_NAME block of `sc query`, `sc start`, `sc stop` and `sc control`.
void PrintStatus(const std::wstring& name, const SERVICE_STATUS& status);
// One `sc history` line: state=N accepted=0xN checkpoint=N waithint=N exit=0xN.
void PrintHistoryLine(const SERVICE_STATUS& status);

}  // namespace kv::sc
