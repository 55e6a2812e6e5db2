// Internal to KvPlatform: the callers' side of a service monitor.
#pragma once

#include <string>
#include <vector>

#include "platform/Win32.h"
#include "platform/scm/MonitorProtocol.h"
#include "platform/scm/ScmPaths.h"
#include "platform/scm/ServiceManagerExtensions.h"

namespace kv::scm {

// One request to the service's monitor. ERROR_SERVICE_NOT_ACTIVE when no monitor runs;
// ERROR_SERVICE_REQUEST_TIMEOUT when a live monitor does not answer in time.
DWORD AskMonitor(const RunPaths& paths, const MonitorRequest& request, MonitorReply* reply);

// The status of the service: its monitor's view while one runs, else the final status of the
// last run, else stopped with ERROR_SERVICE_NEVER_STARTED, as the SCM shows a new service. A run
// whose monitor ended before it recorded the end (killed) shows stopped with
// ERROR_PROCESS_ABORTED, as a service that died.
DWORD CurrentStatus(const RunPaths& paths, DWORD type, SERVICE_STATUS* status);

// What of the current or last run's record is missing: *lost status reports that could not be
// written, and *endLost when the monitor ended without recording the end of the run.
DWORD RecordsLost(const RunPaths& paths, DWORD* lost, BOOL* endLost);

// The status reports of the last run, oldest first, with their times: the part moved aside at
// the cap, then the current file (every report, unless the run outgrew both).
DWORD ReadHistory(const RunPaths& paths, std::vector<KV_SERVICE_REPORT>* history);

}  // namespace kv::scm
