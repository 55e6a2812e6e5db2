// POSIX host: RegisterEventSourceW, ReportEventW and DeregisterEventSource. Unlike the Windows
// event log, which renders a message when it is viewed, the text is rendered when the event is
// reported, so the record holds what a viewer shows.
#include <errno.h>
#include <fcntl.h>
#include <paths.h>
#include <stdint.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/eventlog/ElfSectionReader.h"
#include "platform/eventlog/EventLogFile.h"
#include "platform/eventlog/EventLogFraming.h"
#include "platform/eventlog/EventLogRoot.h"
#include "platform/eventlog/EventRecord.h"
#include "platform/eventlog/EventSourceRegistry.h"
#include "platform/eventlog/MessageRenderer.h"
#include "platform/eventlog/MessageTable.h"
#include "platform/posix/ErrorMapping.h"
#include "platform/posix/HandleTable.h"
#include "platform/posix/Utf8Text.h"
#include "platform/posix/Win32Result.h"

namespace kv::eventlog {
namespace {

// The message table is read from the source's message file at the first report through the
// handle and kept with it (as a Windows process keeps a message module loaded), so a service's
// reports do not each read the executable again. A file registered for the source after that
// is seen by handles opened later; a table that could not be read is tried again next time.
// The log's path is taken when the handle is opened, so that a report does not look for the
// manager's root (and create what is missing of it) again.
class EventSource final : public platform::KernelObject {
 public:
  EventSource(PlatformWString sourceName, PlatformString path)
      : KernelObject(platform::ObjectKind::EventSource),
        name(std::move(sourceName)),
        logPath(std::move(path)) {}
  const PlatformWString name;
  const PlatformString logPath;
  std::mutex tableLock;
  bool tableLoaded = false;  // under tableLock
  Bytes table;               // under tableLock
};

bool IsEventType(WORD type) {
  return type == EVENTLOG_SUCCESS || type == EVENTLOG_ERROR_TYPE || type == EVENTLOG_WARNING_TYPE ||
         type == EVENTLOG_INFORMATION_TYPE || type == 0x0008 /* audit success */ ||
         type == 0x0010 /* audit failure */;
}

PlatformString UtcNow() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(now.tv_nsec / 1000000));
  return PlatformString(text);
}

// The source's message table, read from its message file, or the error that kept it from being
// read.
DWORD LoadMessageTable(const PlatformString& source, Bytes* table) {
  PlatformString messageFile;
  DWORD error = LookupEventMessageFile(source, &messageFile);
  if (error != 0) return error;
  int fd = open(messageFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::Win32ErrorFromErrno(errno);
  error = ReadElfSection(fd, kMessageTableSection, table);
  close(fd);
  return error;
}

// The message of id for the source, or the error that kept it from being found.
DWORD LoadMessage(EventSource& eventSource, const PlatformString& source, DWORD id,
                  PlatformWString* message) {
  std::lock_guard<std::mutex> lock(eventSource.tableLock);
  if (!eventSource.tableLoaded) {
    Bytes table;
    DWORD error = LoadMessageTable(source, &table);
    if (error != 0) return error;
    eventSource.table = std::move(table);
    eventSource.tableLoaded = true;
  }
  return FindMessage(eventSource.table, id, message);
}

int SyslogPriority(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
      return LOG_WARNING;
    default:
      return LOG_INFO;
  }
}

int64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Without a syslog daemon every syslog() call tries to connect to it again (three system calls
// that fail); whether one listens is looked at once in a while instead, and events reported
// while none does go to the event log only.
bool SyslogListens() {
  constexpr int64_t kLookIntervalMs = 10000;
  static std::mutex lock;
  static int64_t nextLook = 0;
  static bool listens = false;
  std::lock_guard<std::mutex> guard(lock);
  int64_t now = MonotonicMs();
  if (now >= nextLook) {
    listens = access(_PATH_LOG, W_OK) == 0;
    nextLook = now + kLookIntervalMs;
  }
  return listens;
}

void ToSyslog(const EventRecord& record) {
  if (!SyslogListens()) return;
  static const bool opened = [] {
    openlog(nullptr, LOG_PID, LOG_USER);
    return true;
  }();
  (void)opened;
  std::string_view text = record.text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  syslog(LOG_USER | SyslogPriority(static_cast<WORD>(record.type)), "%s: event %u: %.*s",
         record.source.c_str(), static_cast<unsigned>(record.id), static_cast<int>(text.size()),
         text.data());
}

DWORD Report(HANDLE eventLog, WORD type, DWORD id, WORD count, LPCWSTR* strings) {
  auto source = platform::Lookup<EventSource>(eventLog, platform::ObjectKind::EventSource);
  if (!source) return ERROR_INVALID_HANDLE;
  if (!IsEventType(type) || (count > 0 && strings == nullptr)) return ERROR_INVALID_PARAMETER;
  WideStringList wideStrings;
  EventRecord record;
  for (WORD i = 0; i < count; ++i) {
    if (strings[i] == nullptr) return ERROR_INVALID_PARAMETER;
    wideStrings.emplace_back(strings[i]);
    record.strings.push_back(platform::Utf8FromWide(strings[i]));
  }
  record.time = UtcNow();
  record.source = platform::Utf8FromWide(source->name.c_str());
  record.type = type;
  record.id = id;

  PlatformWString message;
  const DWORD missing = LoadMessage(*source, record.source, id, &message);
  const PlatformWString text = missing == 0
                                   ? RenderMessage(message, wideStrings)
                                   : MissingMessageText(source->name, id, missing, wideStrings);
  record.text = platform::Utf8FromWide(text.c_str());

  DWORD error = AppendEventRecord(source->logPath, FrameEventRecord(EncodeEventRecord(record)),
                                  EventLogLimit());
  if (error != 0) return error;
  ToSyslog(record);
  return 0;
}

}  // namespace
}  // namespace kv::eventlog

using namespace kv;

HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
  // Only the local event log exists here.
  if (lpUNCServerName != nullptr && lpUNCServerName[0] != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (lpSourceName == nullptr || lpSourceName[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // As on Windows, an unregistered source is accepted; its events say that their text is missing.
  DWORD error = 0;
  eventlog::PlatformString logPath = eventlog::EventLogPath(&error);
  if (logPath.empty()) {
    SetLastError(error);
    return nullptr;
  }
  auto source = platform::MakeObject<eventlog::EventSource>(eventlog::PlatformWString(lpSourceName),
                                                            std::move(logPath));
  if (!source) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return platform::InsertHandle(std::move(source));
}

BOOL DeregisterEventSource(HANDLE hEventLog) {
  return platform::RemoveHandle(hEventLog, platform::ObjectKind::EventSource) ? TRUE : FALSE;
}

// The category, user and raw data are accepted and not recorded.
BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD /*wCategory*/, DWORD dwEventID,
                  void* /*lpUserSid*/, WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings,
                  LPVOID lpRawData) {
  if (dwDataSize > 0 && lpRawData == nullptr) return platform::BoolResult(ERROR_INVALID_PARAMETER);
  return platform::BoolResult(platform::ErrorOf(
      [&] { return eventlog::Report(hEventLog, wType, dwEventID, wNumStrings, lpStrings); }));
}
