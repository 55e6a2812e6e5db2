// Writes a minidump beside the executable when any thread raises an exception nothing handles.
#pragma once

#include "platform/Win32.h"

class CExceptionHandler {
 public:
  // Installs TopLevelFilter for the whole process; the filter installed before is dropped.
  CExceptionHandler();

  // EXCEPTION_EXECUTE_HANDLER (1) once the dump is written, else EXCEPTION_CONTINUE_SEARCH (0).
  static LONG WINAPI TopLevelFilter(EXCEPTION_POINTERS* pointers);

  static int nDumpNumber;
};
