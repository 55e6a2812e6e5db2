// What the service manager knows of each control code, in one table: the right ControlService
// needs for it, whether a caller may send it or only the system does, the flag of the accepted
// set the service must have reported for it, and the name `sc control` takes for it. A new
// system control code is a row here (and its constant in platform/posix/Win32Api.h).
#pragma once

#include <cwchar>
#include <cwctype>

#include "platform/Win32.h"

namespace kv::scm {

struct ControlCode {
  DWORD first, last;    // the codes of the row; one code but for the user-defined range
  const wchar_t* name;  // the name sc takes, or null
  DWORD right;          // the service right ControlService needs
  DWORD acceptFlag;     // the accepted-set flag the service needs; 0: none is needed
  bool callerMaySend;   // false: the system's own notification, refused by ControlService
};

// Beyond Windows, the system-only codes reach a service through KvControlServiceEx, the
// manager's stand-in for the system; their right there is that of pause and continue.
inline constexpr ControlCode kControlCodes[] = {
    {SERVICE_CONTROL_STOP, SERVICE_CONTROL_STOP, L"stop", SERVICE_STOP, SERVICE_ACCEPT_STOP, true},
    {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_PAUSE, L"pause", SERVICE_PAUSE_CONTINUE,
     SERVICE_ACCEPT_PAUSE_CONTINUE, true},
    {SERVICE_CONTROL_CONTINUE, SERVICE_CONTROL_CONTINUE, L"continue", SERVICE_PAUSE_CONTINUE,
     SERVICE_ACCEPT_PAUSE_CONTINUE, true},
    {SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_INTERROGATE, L"interrogate", SERVICE_INTERROGATE,
     0, true},
    {SERVICE_CONTROL_SHUTDOWN, SERVICE_CONTROL_SHUTDOWN, L"shutdown", SERVICE_PAUSE_CONTINUE,
     SERVICE_ACCEPT_SHUTDOWN, false},
    {SERVICE_CONTROL_PARAMCHANGE, SERVICE_CONTROL_PARAMCHANGE, L"paramchange",
     SERVICE_PAUSE_CONTINUE, SERVICE_ACCEPT_PARAMCHANGE, true},
    {SERVICE_CONTROL_NETBINDADD, SERVICE_CONTROL_NETBINDDISABLE, nullptr, SERVICE_PAUSE_CONTINUE,
     SERVICE_ACCEPT_NETBINDCHANGE, true},
    {SERVICE_CONTROL_HARDWAREPROFILECHANGE, SERVICE_CONTROL_HARDWAREPROFILECHANGE, nullptr,
     SERVICE_PAUSE_CONTINUE, SERVICE_ACCEPT_HARDWAREPROFILECHANGE, false},
    {SERVICE_CONTROL_POWEREVENT, SERVICE_CONTROL_POWEREVENT, L"power", SERVICE_PAUSE_CONTINUE,
     SERVICE_ACCEPT_POWEREVENT, false},
    {SERVICE_CONTROL_SESSIONCHANGE, SERVICE_CONTROL_SESSIONCHANGE, L"session",
     SERVICE_PAUSE_CONTINUE, SERVICE_ACCEPT_SESSIONCHANGE, false},
    // The service's own codes: no accepted-set check, as on Windows.
    {128, 255, nullptr, SERVICE_USER_DEFINED_CONTROL, 0, true},
};

// The row of the code; null for a code Windows does not define for services.
inline const ControlCode* FindControlCode(DWORD code) {
  for (const ControlCode& row : kControlCodes) {
    if (code >= row.first && code <= row.last) return &row;
  }
  return nullptr;
}

// The code sc names so, without regard to letter case; 0 for no such name.
inline DWORD ControlCodeNamed(const wchar_t* name) {
  for (const ControlCode& row : kControlCodes) {
    if (row.name == nullptr) continue;
    size_t i = 0;
    while (row.name[i] != 0 && static_cast<wchar_t>(std::towlower(name[i])) == row.name[i]) ++i;
    if (row.name[i] == 0 && name[i] == 0) return row.first;
  }
  return 0;
}

}  // namespace kv::scm
