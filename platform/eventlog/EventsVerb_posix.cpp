// POSIX host: `sc events`, the event log rendered one line per event, oldest first.
#include <cstdio>
#include <string_view>

#include "platform/eventlog/EventLogFile.h"
#include "platform/eventlog/EventLogRoot.h"
#include "platform/eventlog/EventRecord.h"
#include "platform/eventlog/EventsVerb.h"

namespace kv::eventlog {

int RunEventsVerb(int /*argc*/, wchar_t** /*argv*/) {
  try {
    DWORD error = 0;
    const PlatformString path = EventLogPath(&error);
    if (path.empty()) {
      std::fprintf(stderr, "[SC] events FAILED %lu: the service manager root is unusable\n",
                   static_cast<unsigned long>(error));
      return 1;
    }
    PlatformString contents;
    error = ReadEventLog(path, &contents);
    if (error != 0) {
      std::fprintf(stderr, "[SC] events FAILED %lu: %s cannot be read\n",
                   static_cast<unsigned long>(error), path.c_str());
      return 1;
    }
    int status = 0;
    std::string_view rest = contents;
    for (unsigned long number = 1; !rest.empty(); ++number) {
      const std::size_t end = rest.find('\n');
      // Appends hold the lock, so a record without its line feed was cut off by a dying writer.
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      EventRecord record;
      if (end == std::string_view::npos || !DecodeEventRecord(line, &record)) {
        std::fprintf(stderr, "[SC] events: record %lu is unreadable\n", number);
        status = 1;
        continue;
      }
      const PlatformString text = FormatEventLine(record);
      std::fwrite(text.data(), 1, text.size(), stdout);
    }
    std::fflush(stdout);
    return status;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "[SC] events FAILED %lu: out of memory\n",
                 static_cast<unsigned long>(ERROR_NOT_ENOUGH_MEMORY));
    return 1;
  }
}

}  // namespace kv::eventlog
