// What this host's service manager offers beyond the Windows SCM, for `sc` and for tests.
#pragma once

#include "platform/Win32.h"

extern "C" {

// ControlService with an event type (so that tests can inject SERVICE_CONTROL_POWEREVENT and
// SERVICE_CONTROL_SESSIONCHANGE notifications) that also gives the handler's return value in
// *handlerResult (may be null). Succeeds, like ControlService, whatever the handler returned.
KV_PLATFORM_API BOOL KvControlServiceEx(SC_HANDLE hService, DWORD dwControl, DWORD dwEventType,
                                        LPSERVICE_STATUS lpServiceStatus, LPDWORD handlerResult);

// Every status report of the service's current or last run, oldest first, including the
// stopped state the manager records for a process that ended without reporting it. *needed
// gets the number of reports; FALSE with ERROR_INSUFFICIENT_BUFFER when count is too small.
KV_PLATFORM_API BOOL KvQueryServiceStatusHistory(SC_HANDLE hService, LPSERVICE_STATUS buffer,
                                                 DWORD count, LPDWORD needed);
}
