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
// The file whose lock every writer and reader of the log takes: path + ".lock". It is never
// rotated, so a writer that waited for it opens the log that is current then.
PlatformString EventLogLock(const PlatformString& path);

// Appends one framed record (FrameEventRecord) in one write, holding an exclusive lock, so records
// of different threads and processes never interleave. A record that would take a non-empty file
// past limit first moves it to PreviousEventLog (replacing the generation there, the oldest
// records) and starts a new file. A write cut short (no room) is cut back off, so the file still
// ends with a whole record. Every file is opened through the private-file path (mode 0600, no
// planted name followed). Returns 0 or the Win32 error of the failing call.
DWORD AppendEventRecord(const PlatformString& path, const PlatformString& record,
                        std::uint64_t limit);

// The log's two files, read under a shared lock that holds off a rotation. Either may be missing
// (a rotation killed between its steps leaves no current file); a missing file is empty.
struct EventLogFiles {
  PlatformString previous, current;
};
DWORD ReadEventLog(const PlatformString& path, EventLogFiles* files);

// Test seam: a probe the writer calls at each step, so that a test can stop or hold it at an exact
// point instead of guessing one with a timer. Nothing but tests sets it.
enum class EventLogStep {
  kWaitingForLock,  // about to wait for the lock; nothing opened yet
  kLocked,          // the lock is held; the log not yet opened
  kOpened,          // the current log is open
  kRotating,        // the current log is full and about to become the previous one
  kRenamed,         // renamed: there is no current log until the next step
  kReopened,        // a new, empty current log exists
  kWritten,         // the record is written; the lock is still held
};
using EventLogProbe = void (*)(EventLogStep step);
void SetEventLogProbe(EventLogProbe probe);

}  // namespace kv::eventlog
