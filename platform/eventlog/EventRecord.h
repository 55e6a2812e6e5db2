// Internal to KvPlatform: one event of the event log, as the log file stores it and as
// `sc events` prints it. Text is UTF-8.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/eventlog/EventLogTypes.h"

namespace kv::eventlog {

struct EventRecord {
  PlatformString time;  // ISO-8601 UTC with milliseconds, e.g. 2024-05-01T12:34:56.789Z
  PlatformString source;
  std::uint32_t type = 0;  // EVENTLOG_*_TYPE
  std::uint32_t id = 0;
  StringList strings;   // insertion strings, in order
  PlatformString text;  // rendered message, as the message table gives it
};

// One line of the log file: the fields time, source, type, id, string count, the strings and
// the text, separated by tabs and ended by '\n'; backslash, tab, CR, LF and the log's record
// marker 0x1E inside a field are written as \\ \t \r \n \x1e, so a record never spans lines.
PlatformString EncodeEventRecord(const EventRecord& record);

// Reads a line made by EncodeEventRecord (without its '\n'); false when it is not one.
bool DecodeEventRecord(std::string_view line, EventRecord* record);

// "error", "warning", "information", "audit-success" or "audit-failure"; another type as its
// decimal number.
PlatformString EventTypeName(std::uint32_t type);

// The line `sc events` prints: time=T source=S type=NAME id=N text="..." and '\n'. The text
// loses its trailing "\r\n"; quotes, backslashes and control characters in it are escaped
// C-style.
PlatformString FormatEventLine(const EventRecord& record);

}  // namespace kv::eventlog
