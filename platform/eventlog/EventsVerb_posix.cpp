// POSIX host: `sc events`, the event log rendered one line per event, oldest first.
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/eventlog/EventLogFile.h"
#include "platform/eventlog/EventLogFraming.h"
#include "platform/eventlog/EventLogRoot.h"
#include "platform/eventlog/EventRecord.h"
#include "platform/eventlog/EventsVerb.h"

namespace kv::eventlog {
namespace {

// Prints the file's records; says on stderr what could not be read. False when anything could not.
bool PrintRecords(const char* name, std::string_view contents, unsigned long* number) {
  std::vector<std::string_view> lines;
  std::vector<SkippedBytes> skipped;
  SplitEventLog(contents, &lines, &skipped);
  // A dying writer leaves a torn record; the records after it are read as ever.
  for (const SkippedBytes& stretch : skipped) {
    std::fprintf(stderr,
                 "[SC] events: %zu bytes of %s at offset %zu are no whole record, skipped\n",
                 stretch.count, name, stretch.offset);
  }
  bool whole = skipped.empty();
  for (std::string_view line : lines) {
    EventRecord record;
    ++*number;
    if (!DecodeEventRecord(line, &record)) {
      std::fprintf(stderr, "[SC] events: record %lu is unreadable\n", *number);
      whole = false;
      continue;
    }
    const PlatformString text = FormatEventLine(record);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  return whole;
}

}  // namespace

int RunEventsVerb(int /*argc*/, wchar_t** /*argv*/) {
  try {
    DWORD error = 0;
    const PlatformString path = EventLogPath(&error);
    if (path.empty()) {
      std::fprintf(stderr, "[SC] events FAILED %lu: the service manager root is unusable\n",
                   static_cast<unsigned long>(error));
      return 1;
    }
    EventLogFiles files;
    error = ReadEventLog(path, &files);
    if (error != 0) {
      std::fprintf(stderr, "[SC] events FAILED %lu: %s cannot be read\n",
                   static_cast<unsigned long>(error), path.c_str());
      return 1;
    }
    unsigned long number = 0;
    const bool previousWhole = PrintRecords("eventlog.1", files.previous, &number);
    const bool currentWhole = PrintRecords("eventlog", files.current, &number);
    std::fflush(stdout);
    return previousWhole && currentWhole ? 0 : 1;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "[SC] events FAILED %lu: out of memory\n",
                 static_cast<unsigned long>(ERROR_NOT_ENOUGH_MEMORY));
    return 1;
  }
}

}  // namespace kv::eventlog
