// Waiting for a service to reach a state, as `net start` and `net stop` do.
#pragma once

#include "platform/Win32.h"

namespace kv::transmit {

// How long Start and Stop wait before they give up.
constexpr DWORD kServiceWaitMilliseconds = 30000;

enum class WaitOutcome { Reached, Stopped, TimedOut, QueryFailed };

// Polls the status until it is `wanted`, within timeoutMs. Stopped: the service stopped while
// another state was wanted (it failed to start). QueryFailed: QueryServiceStatus failed; its
// error is the last error. TimedOut sets the last error ERROR_SERVICE_REQUEST_TIMEOUT.
// *status holds the last status read.
WaitOutcome WaitForServiceState(SC_HANDLE service, DWORD wanted, DWORD timeoutMs,
                                SERVICE_STATUS* status);

}  // namespace kv::transmit
