// `sc events`: renders the event log of the manager's root, oldest record first.
#pragma once

#include "platform/Win32.h"

namespace kv::eventlog {

// argv holds the verb's own arguments after "events"; returns the process exit status.
KV_PLATFORM_API int RunEventsVerb(int argc, wchar_t** argv);

}  // namespace kv::eventlog
