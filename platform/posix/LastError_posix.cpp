// POSIX host: the thread's last-error slot.
#include "platform/Win32.h"

// initial-exec: the slot sits in static TLS, so reaching it never allocates, even on a thread's
// first call or in a signal handler.
static thread_local DWORD lastError __attribute__((tls_model("initial-exec"))) = ERROR_SUCCESS;

DWORD GetLastError(void) { return lastError; }

void SetLastError(DWORD dwErrCode) { lastError = dwErrCode; }
