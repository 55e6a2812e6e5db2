// Polling a service's status until it reaches a state, stops or the time runs out.
#include "components/Transmit/ServiceStateWait.h"

namespace kv::transmit {

WaitOutcome WaitForServiceState(SC_HANDLE service, DWORD wanted, DWORD timeoutMs,
                                SERVICE_STATUS* status) {
  constexpr DWORD kPollMs = 100;
  for (DWORD waited = 0;; waited += kPollMs) {
    if (!QueryServiceStatus(service, status)) return WaitOutcome::QueryFailed;
    if (status->dwCurrentState == wanted) return WaitOutcome::Reached;
    if (status->dwCurrentState == SERVICE_STOPPED) return WaitOutcome::Stopped;
    if (waited >= timeoutMs) break;
    Sleep(kPollMs);
  }
  SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
  return WaitOutcome::TimedOut;
}

}  // namespace kv::transmit
