// Internal to KvPlatform: how a record lies in the event log file, so that a record a dying writer
// left half-written is found and passed over, and the next one is read whole.
//
// A record is self-delimiting and checked: the marker byte 0x1E and "KV1 ", its payload's length
// and CRC-32 as eight hexadecimal digits each with a blank after each, the payload (one line of
// EncodeEventRecord, which never holds 0x1E or '\n'), and '\n'. Logs written before records were
// framed hold bare EncodeEventRecord lines; those are still read.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/eventlog/EventLogTypes.h"

namespace kv::eventlog {

// line: an EncodeEventRecord line, its '\n' included or not.
PlatformString FrameEventRecord(std::string_view line);

// Bytes of a file that are no record: a torn record and whatever else lies up to the next marker.
struct SkippedBytes {
  std::size_t offset;
  std::size_t count;
};

// The file's records in order: payloads (EncodeEventRecord lines without '\n') into *lines, and
// the stretches passed over to reach them into *skipped.
void SplitEventLog(std::string_view contents, std::vector<std::string_view>* lines,
                   std::vector<SkippedBytes>* skipped);

}  // namespace kv::eventlog
