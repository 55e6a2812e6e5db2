// `sc events`: renders the event log of the manager's root, oldest record first.
#pragma once

#include "platform/Win32.h"

namespace kv::eventlog {

// Which events `sc events` shows, and in which order.
struct EventsQuery {
  DWORD types = 0;           // EVENTLOG_*_TYPE bits to show; 0 shows every type
  DWORD count = 0;           // only the newest COUNT of those; 0 shows them all
  bool newestFirst = false;  // else oldest first
};

// Prints the events the query asks for, one line each (EventRecord.h), and reports on standard
// error a record it cannot read and a root that has no event log (a forgotten KV_SCM_ROOT).
// Returns 0, or the Win32 error of what failed: ERROR_FILE_NOT_FOUND for a root without a log,
// ERROR_INVALID_DATA when a record was unreadable.
KV_PLATFORM_API DWORD PrintEvents(const EventsQuery& query);

// Every event, oldest first; the process exit status (0, or 1 when PrintEvents failed).
KV_PLATFORM_API int RunEventsVerb(int argc, wchar_t** argv);

}  // namespace kv::eventlog
