// Internal to KvPlatform: the event log file of the service-manager root.
#pragma once

#include "platform/Win32.h"
#include "platform/eventlog/EventLogTypes.h"

namespace kv::eventlog {

// Appends one encoded record (EncodeEventRecord) in one write, holding an exclusive lock on the
// file, so records of different threads and processes never interleave. The file is created with
// mode 0600. Returns 0 or the Win32 error of the failing call.
DWORD AppendEventRecord(const PlatformString& path, const PlatformString& record);

// The whole log, read under a shared lock; a log that does not exist yet is empty. Returns 0 or
// the Win32 error of the failing call.
DWORD ReadEventLog(const PlatformString& path, PlatformString* contents);

}  // namespace kv::eventlog
