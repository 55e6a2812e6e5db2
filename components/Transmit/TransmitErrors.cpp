// Win32 errors of the service manager as Transmit's own codes.
#include "components/Transmit/TransmitErrors.h"

// Turns a Win32 error into the number that KV_TRANSMIT_RESULT puts into a result code. Several
// errors can share a number, as 1073 and 1078 both give TransmitErrServiceExists, and an unlisted
// one becomes TransmitErrSystemCall, leaving the last error to tell them apart.
TransmitError TransmitErrorFor(DWORD win32Error) {
  switch (win32Error) {
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return TransmitErrServiceMissing;
    case ERROR_ACCESS_DENIED:
      return TransmitErrAccessDenied;
    case ERROR_SERVICE_EXISTS:
    case ERROR_DUPLICATE_SERVICE_NAME:
      return TransmitErrServiceExists;
    case ERROR_SERVICE_REQUEST_TIMEOUT:
      return TransmitErrTimeout;
    case ERROR_SERVICE_MARKED_FOR_DELETE:
      return TransmitErrMarkedForDelete;
    case ERROR_SERVICE_ALREADY_RUNNING:
      return TransmitErrAlreadyRunning;
    case ERROR_SERVICE_NOT_ACTIVE:
      return TransmitErrNotActive;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return TransmitErrNoMemory;
    default:
      return TransmitErrSystemCall;
  }
}
