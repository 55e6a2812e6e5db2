// Codes made by the Transmit module (module id 0x40). The failing call's Win32 error stays the
// thread's last error for the caller to read.
#pragma once

#include <cstdint>

#include "framework/ResultCode.h"
#include "platform/Win32.h"

enum TransmitError : std::uint32_t {
  TransmitErrServiceMissing = 0x001,  // no service of that name is registered (1060)
  TransmitErrAccessDenied = 0x002,    // the service manager refused the access asked for (5)
  TransmitErrServiceExists = 0x003,   // Install: a service of that name exists already (1073)
  TransmitErrTimeout = 0x004,         // Start/Stop: the service did not get there in time (1053)
  TransmitErrMarkedForDelete =
      0x005,                          // the service is deleted and waits for its last handle (1072)
  TransmitErrAlreadyRunning = 0x006,  // Start: the service runs already (1056)
  TransmitErrNotActive = 0x007,       // Stop: the service is not running (1062)
  TransmitErrBadArgument =
      0x008,  // a null or empty name or path; KvCreateObject's bad version or out pointer
  TransmitErrUnknownInterface =
      0x009,                          // KvCreateObject: an interface id this module does not serve
  TransmitErrNoMemory = 0x00A,        // an allocation failed
  TransmitErrServiceStopped = 0x00B,  // Start: the service stopped again before it was running
  TransmitErrSystemCall = 0x100,      // any other failing system call
};

// The number for a failed call's Win32 error.
TransmitError TransmitErrorFor(DWORD win32Error);

#define KV_TRANSMIT_RESULT(number) KV_RESULT(TransmitModuleId, 0, (number))
