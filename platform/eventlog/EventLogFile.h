// Internal to KvPlatform: the event log file of the service-manager root.
#pragma once

#include <cstdint>

#include "platform/Win32.h"
#include "platform/eventlog/EventLogTypes.h"

namespace kv::eventlog {

// The size at which the log is rotated: KV_EVENT_LOG_MAX_BYTES when it is a positive decimal
// (at least kLeastEventLogLimit), else kDefaultEventLogLimit.
constexpr std::uint64_t kDefaultEventLogLimit = std::uint64_t(1) << 20;
constexpr std::uint64_t kLeastEventLogLimit = 4096;
std::uint64_t EventLogLimit();

// Where the log's previous generation lies: path + ".1".
PlatformString PreviousEventLog(const PlatformString& path);

// Appends one encoded record (EncodeEventRecord) in one write, holding an exclusive lock on the
// file, so records of different threads and processes never interleave. A record that would take
// the file past limit first moves it to PreviousEventLog (replacing the generation there, the
// oldest records) and starts a new file. Files are created with mode 0600. Returns 0 or the
// Win32 error of the failing call.
DWORD AppendEventRecord(const PlatformString& path, const PlatformString& record,
                        std::uint64_t limit);

// The whole log, the previous generation first, read under a shared lock that holds off a
// rotation; a log that does not exist yet is empty. Returns 0 or the Win32 error of the failing
// call.
DWORD ReadEventLog(const PlatformString& path, PlatformString* contents);

}  // namespace kv::eventlog
