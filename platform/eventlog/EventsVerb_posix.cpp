// POSIX host: `sc events`, the event log rendered one line per event.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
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

using Records = std::vector<EventRecord, platform::MallocAllocator<EventRecord>>;

// Any stat failure counts as absent, not only a missing file.
bool Exists(const PlatformString& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// Whose root it is: a forgotten KV_SCM_ROOT is the usual reason for an empty answer.
const char* RootOrigin() {
  // A variable that is set but empty is reported as not set.
  const char* root = getenv("KV_SCM_ROOT");
  return root != nullptr && *root != '\0' ? "KV_SCM_ROOT"
                                          : "the default root: KV_SCM_ROOT is not set";
}

// The file's records, in order; says on stderr what could not be read. False when anything
// could not.
bool ReadRecords(const char* name, std::string_view contents, unsigned long* number,
                 Records* records) {
  // These are views into contents, which must stay alive until the loop below has decoded them.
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
    // Counts unreadable records too, but not skipped stretches, and runs on across both files:
    // after 10 records in the first, the second starts at 11.
    ++*number;
    if (!DecodeEventRecord(line, &record)) {
      std::fprintf(stderr, "[SC] events: record %lu is unreadable\n", *number);
      whole = false;
      continue;
    }
    records->push_back(std::move(record));
  }
  return whole;
}

DWORD Print(const EventsQuery& query) {
  DWORD error = 0;
  const PlatformString path = EventLogPath(&error);
  if (path.empty()) {
    std::fprintf(stderr, "[SC] events FAILED %lu: the service manager root is unusable\n",
                 static_cast<unsigned long>(error));
    return error;
  }
  // Either file is enough: a log with only its previous part is still shown.
  if (!Exists(path) && !Exists(PreviousEventLog(path))) {
    std::fprintf(stderr, "[SC] events: no event has been recorded in %s (%s)\n", path.c_str(),
                 RootOrigin());
    return ERROR_FILE_NOT_FOUND;
  }
  EventLogFiles files;
  error = ReadEventLog(path, &files);
  if (error != 0) {
    std::fprintf(stderr, "[SC] events FAILED %lu: %s cannot be read\n",
                 static_cast<unsigned long>(error), path.c_str());
    return error;
  }
  Records records;
  unsigned long number = 0;
  // The previous file goes first, which puts older records in front. Two separate statements make
  // sure the current file is read even when the previous one is damaged; calls joined by && would
  // skip it.
  const bool previousWhole = ReadRecords("eventlog.1", files.previous, &number, &records);
  const bool currentWhole = ReadRecords("eventlog", files.current, &number, &records);
  Records shown;
  for (EventRecord& record : records) {
    // A mask of 3 shows errors (1) and warnings (2). A record of type 0 has no bit to match, so it
    // appears only when no mask is given.
    if (query.types == 0 || (record.type & query.types) != 0) shown.push_back(std::move(record));
  }
  // Runs after the type filter, so the count applies to matching events, and before the reversal,
  // while the oldest are still in front. With 5 matches and a count of 2, the first 3 go.
  if (query.count != 0 && shown.size() > query.count) {
    shown.erase(shown.begin(), shown.end() - query.count);
  }
  if (query.newestFirst) std::reverse(shown.begin(), shown.end());
  for (const EventRecord& record : shown) {
    const PlatformString text = FormatEventLine(record);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  std::fflush(stdout);
  if (shown.empty()) std::fprintf(stderr, "[SC] events: no event in %s matches\n", path.c_str());
  // Damage changes only the result: the readable records have been printed by now. A query that
  // matches nothing still returns 0.
  return previousWhole && currentWhole ? 0 : ERROR_INVALID_DATA;
}

}  // namespace

// Turns an allocation failure anywhere in the reading or formatting into an error code for the
// caller.
DWORD PrintEvents(const EventsQuery& query) {
  try {
    return Print(query);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "[SC] events FAILED %lu: out of memory\n",
                 static_cast<unsigned long>(ERROR_NOT_ENOUGH_MEMORY));
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// Folds every error into 1, since a POSIX exit status keeps only the low eight bits and a code
// such as 256 would look like success.
int RunEventsVerb(int /*argc*/, wchar_t** /*argv*/) {
  return PrintEvents(EventsQuery{}) == 0 ? 0 : 1;
}

}  // namespace kv::eventlog
