// The `sc` front end: text in and out. Arguments arrive as UTF-8 and are handed to the API as
// wide strings; everything printed leaves as UTF-8.
#pragma once

#include <string>

#include "platform/Win32.h"
#include "platform/scm/ServiceManagerExtensions.h"

namespace kv::sc {

std::wstring Widen(const char* text);
std::string Narrow(const std::wstring& text);

// "[SC] CALL FAILED N:", a blank line, the message for N and a blank line, as Windows sc does.
// A service that does not exist (1060) is looked for in one root: the line after names it.
void PrintFailure(const char* call, DWORD error);
// The SERVICE_NAME block of `sc query`, `sc start`, `sc stop` and `sc control`; with the
// DISPLAY_NAME line when listing, and the PID and FLAGS lines of `sc queryex`.
void PrintStatus(const std::wstring& name, const SERVICE_STATUS& status,
                 const std::wstring* displayName = nullptr, const DWORD* processId = nullptr);
// One `sc history` line: time=T state=N accepted=0xN checkpoint=N waithint=N exit=0xN, the time
// ISO-8601 UTC with milliseconds, as `sc events` gives it.
void PrintHistoryLine(const KV_SERVICE_REPORT& report);

}  // namespace kv::sc
