// POSIX host: `sc events`, the event log rendered one line per event.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/eventlog/EventLogFile.h"
#include "platform/eventlog/EventLogRoot.h"
#include "platform/eventlog/EventRecord.h"
#include "platform/eventlog/EventsVerb.h"

namespace kv::eventlog {
namespace {

using Records = std::vector<EventRecord, platform::MallocAllocator<EventRecord>>;

bool Exists(const PlatformString& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// Whose root it is: a forgotten KV_SCM_ROOT is the usual reason for an empty answer.
const char* RootOrigin() {
  const char* root = getenv("KV_SCM_ROOT");
  return root != nullptr && *root != '\0' ? "KV_SCM_ROOT"
                                          : "the default root: KV_SCM_ROOT is not set";
}

// The records of the log in order; an unreadable one is reported and skipped.
DWORD ReadRecords(const PlatformString& path, Records* records) {
  PlatformString contents;
  DWORD error = ReadEventLog(path, &contents);
  if (error != 0) {
    std::fprintf(stderr, "[SC] events FAILED %lu: %s cannot be read\n",
                 static_cast<unsigned long>(error), path.c_str());
    return error;
  }
  std::string_view rest = contents;
  for (unsigned long number = 1; !rest.empty(); ++number) {
    const std::size_t end = rest.find('\n');
    // Appends hold the lock, so a record without its line feed was cut off by a dying writer.
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    EventRecord record;
    if (end == std::string_view::npos || !DecodeEventRecord(line, &record)) {
      std::fprintf(stderr, "[SC] events: record %lu is unreadable\n", number);
      error = ERROR_INVALID_DATA;
      continue;
    }
    records->push_back(std::move(record));
  }
  return error;
}

DWORD Print(const EventsQuery& query) {
  DWORD error = 0;
  const PlatformString path = EventLogPath(&error);
  if (path.empty()) {
    std::fprintf(stderr, "[SC] events FAILED %lu: the service manager root is unusable\n",
                 static_cast<unsigned long>(error));
    return error;
  }
  if (!Exists(path) && !Exists(PreviousEventLog(path))) {
    std::fprintf(stderr, "[SC] events: no event has been recorded in %s (%s)\n", path.c_str(),
                 RootOrigin());
    return ERROR_FILE_NOT_FOUND;
  }
  Records records;
  error = ReadRecords(path, &records);
  if (error != 0 && error != ERROR_INVALID_DATA) return error;
  Records shown;
  for (EventRecord& record : records) {
    if (query.types == 0 || (record.type & query.types) != 0) shown.push_back(std::move(record));
  }
  if (query.count != 0 && shown.size() > query.count) {
    shown.erase(shown.begin(), shown.end() - query.count);
  }
  if (query.newestFirst) std::reverse(shown.begin(), shown.end());
  for (const EventRecord& record : shown) {
    const PlatformString text = FormatEventLine(record);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  if (shown.empty()) std::fprintf(stderr, "[SC] events: no event in %s matches\n", path.c_str());
  std::fflush(stdout);
  return error;
}

}  // namespace

DWORD PrintEvents(const EventsQuery& query) {
  try {
    return Print(query);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "[SC] events FAILED %lu: out of memory\n",
                 static_cast<unsigned long>(ERROR_NOT_ENOUGH_MEMORY));
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

int RunEventsVerb(int /*argc*/, wchar_t** /*argv*/) {
  return PrintEvents(EventsQuery{}) == 0 ? 0 : 1;
}

}  // namespace kv::eventlog
