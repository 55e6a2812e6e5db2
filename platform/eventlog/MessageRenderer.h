// Internal to KvPlatform: the text an event shows, made from its message and insertion strings.
#pragma once

#include "platform/eventlog/EventLogTypes.h"

#include "platform/Win32.h"

namespace kv::eventlog {

// Replaces each "%1".."%9" with that insertion string; a marker without a string stays as it is,
// as the event viewer shows it. Nothing else in the message is interpreted.
PlatformWString RenderMessage(const PlatformWString& message, const WideStringList& strings);

// The text recorded when the source's message cannot be found (error says why); it names the
// event and keeps the insertion strings, so nothing reported is lost.
PlatformWString MissingMessageText(const PlatformWString& source, DWORD id, DWORD error,
                                   const WideStringList& strings);

}  // namespace kv::eventlog
