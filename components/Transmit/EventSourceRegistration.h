// Makes a module the message file of an event source, so that the event log renders the
// source's events from that module's message table.
#pragma once

#include "platform/Win32.h"

namespace kv::transmit {

// Windows: the key SYSTEM\CurrentControlSet\Services\EventLog\Application\<source> with
// EventMessageFile and TypesSupported. POSIX: the service manager's source registry.
// FALSE with the last error set.
BOOL RegisterEventMessageFile(const wchar_t* source, const wchar_t* messageFile);

}  // namespace kv::transmit
