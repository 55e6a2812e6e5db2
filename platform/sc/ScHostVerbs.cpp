// sc verbs that need no service manager handle: the host coming up and going down (hostboot,
// hostshutdown) and the event log (events).
#include <stdio.h>

#include "platform/eventlog/EventsVerb.h"
#include "platform/sc/ScText.h"
#include "platform/sc/ScVerbs.h"
#include "platform/scm/ServiceManagerExtensions.h"

namespace kv::sc {
namespace {

// What Windows waits for its services before the system goes down (WaitToKillServiceTimeout).
constexpr DWORD kShutdownBudgetMs = 20000;

struct Tally {
  const char* call;
  DWORD firstFailure = 0;
};

void PrintOutcome(LPCWSTR name, DWORD outcome, LPVOID context) {
  auto* tally = static_cast<Tally*>(context);
  if (outcome == 0) {
    printf("[SC] %s %s SUCCESS\n", tally->call, Narrow(name).c_str());
    return;
  }
  printf("[SC] %s %s FAILED %lu\n", tally->call, Narrow(name).c_str(),
         static_cast<unsigned long>(outcome));
  if (tally->firstFailure == 0) tally->firstFailure = outcome;
}

struct EventLevel {
  const wchar_t* name;
  DWORD type;
};

constexpr EventLevel kLevels[] = {{L"error", EVENTLOG_ERROR_TYPE},
                                  {L"warning", EVENTLOG_WARNING_TYPE},
                                  {L"information", EVENTLOG_INFORMATION_TYPE},
                                  {L"audit-success", EVENTLOG_AUDIT_SUCCESS},
                                  {L"audit-failure", EVENTLOG_AUDIT_FAILURE}};

// "error,warning": the types of the names; false with the name it does not know.
bool ParseLevels(const std::wstring& text, DWORD* types, std::wstring* unknown) {
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(L',', start);
    std::wstring name = text.substr(start, comma == std::wstring::npos ? comma : comma - start);
    bool known = false;
    for (const EventLevel& level : kLevels) {
      if (SameText(name, level.name)) {
        *types |= level.type;
        known = true;
      }
    }
    if (!known) {
      *unknown = name;
      return false;
    }
    if (comma == std::wstring::npos) return true;
    start = comma + 1;
  }
}

}  // namespace

int HostBoot(SC_HANDLE, const std::wstring&, const Arguments&) {
  Tally tally{"StartService"};
  if (!KvBootServices(PrintOutcome, &tally)) return Failed("OpenSCManager");
  return ExitStatusFor(tally.firstFailure);
}

// A service ended after the budget, or one that does not accept the control, is reported as
// FAILED with 1053 or 1052; the exit status is still 0, the host went down either way.
int HostShutdown(SC_HANDLE, const std::wstring& verb, const Arguments& args) {
  DWORD budget = kShutdownBudgetMs;
  if (args.size() == 1 && !ParseNumber(args[0], &budget)) {
    return SyntaxError(verb, "MILLISECONDS " + Quoted(args[0]) + " is not a number");
  }
  Tally tally{"Shutdown"};
  if (!KvShutdownServices(budget, PrintOutcome, &tally)) return Failed("OpenSCManager");
  return 0;
}

int Events(SC_HANDLE, const std::wstring& verb, const Arguments& args) {
  Options options;
  std::string problem;
  if (!ParseOptions(args, 0, &options, &problem)) return SyntaxError(verb, problem);
  eventlog::EventsQuery query;
  for (const auto& [option, value] : options) {
    std::wstring unknown;
    if (SameText(option, L"level=")) {
      if (!ParseLevels(value, &query.types, &unknown)) {
        return SyntaxError(verb, Quoted(unknown) + " is no level");
      }
    } else if (SameText(option, L"count=")) {
      if (!ParseNumber(value, &query.count) || query.count == 0) {
        return SyntaxError(verb, "count= takes a number above 0, not " + Quoted(value));
      }
    } else if (SameText(option, L"order=")) {
      if (!SameText(value, L"newest") && !SameText(value, L"oldest")) {
        return SyntaxError(verb, "order= takes oldest or newest, not " + Quoted(value));
      }
      query.newestFirst = SameText(value, L"newest");
    } else {
      return SyntaxError(verb, Narrow(option) + " is no option of events");
    }
  }
  return ExitStatusFor(eventlog::PrintEvents(query));
}

}  // namespace kv::sc
