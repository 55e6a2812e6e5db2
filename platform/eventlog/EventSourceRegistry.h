// Event sources on POSIX hosts: what the registry key
// SYSTEM\CurrentControlSet\Services\EventLog\Application\<source> with its EventMessageFile value
// is on Windows. A source is registered in the service-manager root as the file
// <root>/eventsources/<source>, holding the UTF-8 path of its message file (an executable that
// carries a message table) and a line feed.
#pragma once

#include "platform/Win32.h"
#include "platform/eventlog/EventLogTypes.h"

namespace kv::eventlog {

// Makes messageFile the source's message file, replacing an earlier registration atomically.
// FALSE with the last error set: ERROR_INVALID_PARAMETER for a null or empty argument,
// ERROR_INVALID_NAME for a source that cannot be a file name (".", "..", a '/' or longer than
// 255 bytes), the root's error when the service-manager root is unusable, else the file error.
KV_PLATFORM_API BOOL RegisterEventMessageFile(LPCWSTR source, LPCWSTR messageFile);

// Internal to KvPlatform: the message file registered for source, or an error
// (ERROR_FILE_NOT_FOUND when the source is not registered, ERROR_INVALID_NAME as above).
DWORD LookupEventMessageFile(const PlatformString& source, PlatformString* messageFile);

}  // namespace kv::eventlog
