// DbgHelp.dll as the crash handler finds it: beside the platform library, by full path.
#pragma once

#include <string>

#include "platform/Win32.h"

using MiniDumpWriteDumpFn = BOOL (*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                     PMINIDUMP_EXCEPTION_INFORMATION,
                                     PMINIDUMP_USER_STREAM_INFORMATION,
                                     PMINIDUMP_CALLBACK_INFORMATION);

// Null when the library or its export is missing.
MiniDumpWriteDumpFn LoadMiniDumpWriteDump();

// Writes a dump of this process to path; the thread id and pointers as the crash handler gives
// them (null pointers: no exception information). Returns the call's result, last error kept.
BOOL WriteDumpFile(const std::string& path, DWORD threadId, EXCEPTION_POINTERS* pointers);
