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

// One status report of the history with the time the manager received it.
typedef struct _KV_SERVICE_REPORT {
  SERVICE_STATUS status;
  DWORD reserved;
  ULONGLONG unixTimeMs;  // milliseconds since 1970-01-01 UTC
} KV_SERVICE_REPORT;
// The same history with each report's time.
KV_PLATFORM_API BOOL KvQueryServiceReportHistory(SC_HANDLE hService, KV_SERVICE_REPORT* buffer,
                                                 DWORD count, LPDWORD needed);

// What of the service's current or last run's record is missing from the manager's root: *lost
// status reports that could not be written there (a full file system), and *endLost TRUE when
// the run's monitor ended before it recorded the end of the run (it was killed). Needs
// SERVICE_QUERY_STATUS.
KV_PLATFORM_API BOOL KvQueryServiceRecordsLost(SC_HANDLE hService, LPDWORD lost, BOOL* endLost);

// The service's own environment variables, added to the manager's for its process: a block of
// NAME=VALUE strings, each ending in a null, the block in a second one (null or "" for none).
// Replaces the whole set; needs SERVICE_CHANGE_CONFIG. On Windows the service key's
// Environment value plays this part.
KV_PLATFORM_API BOOL KvChangeServiceEnvironment(SC_HANDLE hService, LPCWSTR lpEnvironment);
// The same block; *needed gets its length in characters, both nulls included. FALSE with
// ERROR_INSUFFICIENT_BUFFER when it does not fit. Needs SERVICE_QUERY_CONFIG.
KV_PLATFORM_API BOOL KvQueryServiceEnvironment(SC_HANDLE hService, LPWSTR buffer, DWORD count,
                                               LPDWORD needed);

// One line of a boot or shutdown: the service and what became of it.
typedef void (*KV_SERVICE_OUTCOME)(LPCWSTR serviceName, DWORD outcome, LPVOID context);

// The host is going down, as the SCM takes services down before the system stops:
// SERVICE_CONTROL_SHUTDOWN to every running service that accepts it, at once, then up to
// timeoutMs for them to stop; whatever still runs then, and every service that does not accept
// the control, is ended. No failure action follows, and pending restarts are given up. The
// outcome of each service that ran: 0 it stopped, ERROR_SERVICE_REQUEST_TIMEOUT it was ended
// after the time, ERROR_INVALID_SERVICE_CONTROL it did not accept the control and was ended.
KV_PLATFORM_API BOOL KvShutdownServices(DWORD timeoutMs, KV_SERVICE_OUTCOME report, LPVOID context);
// The host has come up: the failure counts start again and every auto-start service is
// started, in name order (this manager knows no dependencies). The outcome is StartServiceW's
// error, 0 when it started.
KV_PLATFORM_API BOOL KvBootServices(KV_SERVICE_OUTCOME report, LPVOID context);
}
