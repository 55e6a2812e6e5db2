// Internal to KvPlatform: where the event log lives in the service-manager root.
#pragma once

#include "platform/Win32.h"
#include "platform/eventlog/EventLogTypes.h"

namespace kv::eventlog {

// <root>/eventlog: the records, one line each (EventRecord.h), oldest first.
// Empty with *error set when the root is unusable.
PlatformString EventLogPath(DWORD* error);

// <root>/eventsources: one file per registered source (EventSourceRegistry.h), created on demand
// with mode 0700. Empty with *error set when the root is unusable or the folder cannot be made.
PlatformString EventSourcesDirectory(bool create, DWORD* error);

}  // namespace kv::eventlog
