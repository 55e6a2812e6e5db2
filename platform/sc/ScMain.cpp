// sc: the service manager's front end, with the verbs and argument forms of Windows sc
// ("binPath= PATH": the option and its value are two arguments), plus verbs of its own:
// `history`, `events`, `config NAME env=`, `hostboot` and `hostshutdown`.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/Win32.h"
#include "platform/sc/ScText.h"
#include "platform/sc/ScVerbs.h"
#include "platform/scm/ControlCodes.h"
#include "platform/scm/ServiceManagerExtensions.h"
#include "tools/common/ToolPrologue.h"

namespace kv::sc {
namespace {

// The service's handle for a verb; prints the failure under the verb's call name when it fails.
SC_HANDLE OpenNamed(SC_HANDLE manager, const std::wstring& name) {
  // On failure this returns null and prints nothing; the caller reports the last error under its
  // own call name.
  return OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
}

bool ParseStartType(const std::wstring& text, DWORD* startType) {
  if (SameText(text, L"auto")) {
    *startType = SERVICE_AUTO_START;
  } else if (SameText(text, L"demand")) {
    *startType = SERVICE_DEMAND_START;
  } else if (SameText(text, L"disabled")) {
    *startType = SERVICE_DISABLED;
  } else {
    return false;
  }
  return true;
}

int Create(SC_HANDLE manager, const std::wstring& verb, const Arguments& args) {
  Options options;
  std::string problem;
  if (!ParseOptions(args, 1, &options, &problem)) return SyntaxError(verb, problem);
  std::wstring binPath, displayName;
  DWORD startType = SERVICE_DEMAND_START;
  for (const auto& [option, value] : options) {
    if (SameText(option, L"binPath=")) {
      binPath = value;
    } else if (SameText(option, L"DisplayName=")) {
      displayName = value;
    } else if (SameText(option, L"start=")) {
      if (!ParseStartType(value, &startType)) {
        return SyntaxError(verb, "start= takes demand, auto or disabled, not " + Quoted(value));
      }
    } else if (SameText(option, L"type=")) {
      if (!SameText(value, L"own")) return SyntaxError(verb, "type= takes own only");
    } else {
      return SyntaxError(verb, Narrow(option) + " is no option of create");
    }
  }
  if (binPath.empty()) return SyntaxError(verb, "binPath= is missing");
  ScHandle service(
      CreateServiceW(manager, args[0].c_str(), displayName.empty() ? nullptr : displayName.c_str(),
                     SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, startType, SERVICE_ERROR_NORMAL,
                     binPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (service.get() == nullptr) return Failed("CreateService");
  puts("[SC] CreateService SUCCESS");
  return 0;
}

int Delete(SC_HANDLE manager, const std::wstring&, const Arguments& args) {
  ScHandle service(OpenNamed(manager, args[0]));
  if (service.get() == nullptr || !DeleteService(service.get())) return Failed("DeleteService");
  puts("[SC] DeleteService SUCCESS");
  return 0;
}

int Start(SC_HANDLE manager, const std::wstring&, const Arguments& args) {
  ScHandle service(OpenNamed(manager, args[0]));
  std::vector<LPCWSTR> startArguments;
  for (size_t i = 1; i < args.size(); ++i) startArguments.push_back(args[i].c_str());
  if (service.get() == nullptr ||
      !StartServiceW(service.get(), static_cast<DWORD>(startArguments.size()),
                     startArguments.empty() ? nullptr : startArguments.data())) {
    return Failed("StartService");
  }
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service.get(), &status)) return Failed("QueryServiceStatus");
  PrintStatus(args[0], status);
  return 0;
}

// A record the manager could not keep is said on standard error, so that a status shown is
// never taken for the whole story.
void WarnOfLostRecords(SC_HANDLE service, const std::wstring& name) {
  DWORD lost = 0;
  BOOL endLost = FALSE;
  // If the query itself fails, the verb carries on without a warning, since its main answer is
  // already printed.
  if (!KvQueryServiceRecordsLost(service, &lost, &endLost)) return;
  if (lost != 0) {
    fprintf(stderr,
            "sc: %lu status report(s) of %ls could not be written to the service manager's root\n",
            static_cast<unsigned long>(lost), name.c_str());
  }
  if (endLost) {
    fprintf(stderr, "sc: the monitor of %ls ended before it recorded the end of the run\n",
            name.c_str());
  }
}

bool ParseListState(const std::wstring& verb, const Arguments& args, DWORD* state, int* status) {
  Options options;
  std::string problem;
  *state = SERVICE_ACTIVE;
  if (!ParseOptions(args, 0, &options, &problem)) {
    *status = SyntaxError(verb, problem);
    return false;
  }
  for (const auto& [option, value] : options) {
    if (!SameText(option, L"state=")) {
      *status = SyntaxError(verb, Narrow(option) + " is no option of " + Narrow(verb));
      return false;
    }
    if (SameText(value, L"all")) {
      *state = SERVICE_STATE_ALL;
    } else if (SameText(value, L"inactive")) {
      *state = SERVICE_INACTIVE;
    } else if (!SameText(value, L"active")) {
      *status = SyntaxError(verb, "state= takes active, inactive or all, not " + Quoted(value));
      return false;
    }
  }
  return true;
}

DWORD ProcessIdOf(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS full{};
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&full),
                              sizeof full, &needed)
             ? full.dwProcessId
             : 0;
}

// `sc query` without a name: every service in the state asked for (the running ones unless
// state= says otherwise), each with its display name.
int List(SC_HANDLE manager, const std::wstring& verb, const Arguments& args, bool withPid) {
  DWORD state = 0;
  int status = 0;
  if (!ParseListState(verb, args, &state, &status)) return status;
  std::vector<BYTE> buffer(4096);
  DWORD needed = 0, count = 0;
  while (!EnumServicesStatusW(manager, SERVICE_WIN32, state,
                              reinterpret_cast<LPENUM_SERVICE_STATUSW>(buffer.data()),
                              static_cast<DWORD>(buffer.size()), &needed, &count, nullptr)) {
    if (GetLastError() != ERROR_MORE_DATA) return Failed("EnumServicesStatus");
    buffer.resize(needed);
  }
  const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUSW*>(buffer.data());
  for (DWORD i = 0; i < count; ++i) {
    const std::wstring name = entries[i].lpServiceName;
    const std::wstring display = entries[i].lpDisplayName;
    DWORD pid = 0;
    if (withPid) {
      ScHandle service(OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS));
      if (service.get() != nullptr) pid = ProcessIdOf(service.get());
    }
    PrintStatus(name, entries[i].ServiceStatus, &display, withPid ? &pid : nullptr);
  }
  if (count == 0) {
    fprintf(stderr, "[SC] %s: no service is %s\n", Narrow(verb).c_str(),
            state == SERVICE_ACTIVE     ? "running (state= all lists every one)"
            : state == SERVICE_INACTIVE ? "stopped"
                                        : "installed");
  }
  return 0;
}

int QueryVerb(SC_HANDLE manager, const std::wstring& verb, const Arguments& args, bool withPid) {
  if (args.empty() || args[0].find(L'=') != std::wstring::npos) {
    return List(manager, verb, args, withPid);
  }
  if (args.size() > 1) return SyntaxError(verb, Quoted(args[1]) + " is one argument too many");
  ScHandle service(OpenNamed(manager, args[0]));
  SERVICE_STATUS status{};
  if (service.get() == nullptr || !QueryServiceStatus(service.get(), &status)) {
    return Failed(withPid ? "QueryServiceStatusEx" : "QueryServiceStatus");
  }
  DWORD pid = withPid ? ProcessIdOf(service.get()) : 0;
  PrintStatus(args[0], status, nullptr, withPid ? &pid : nullptr);
  WarnOfLostRecords(service.get(), args[0]);
  return 0;
}

int Query(SC_HANDLE manager, const std::wstring& verb, const Arguments& args) {
  return QueryVerb(manager, verb, args, false);
}

int QueryEx(SC_HANDLE manager, const std::wstring& verb, const Arguments& args) {
  return QueryVerb(manager, verb, args, true);
}

// Serves stop, interrogate and control. Control alone passes showResult as true, so the handler's
// result is printed for that verb, and only after the control succeeded.
int SendControl(SC_HANDLE manager, const std::wstring& name, DWORD control, DWORD eventType,
                bool showResult) {
  ScHandle service(OpenNamed(manager, name));
  if (service.get() == nullptr) return Failed("ControlService");
  SERVICE_STATUS status{};
  DWORD handlerResult = 0;
  if (!KvControlServiceEx(service.get(), control, eventType, &status, &handlerResult)) {
    return Failed("ControlService");
  }
  PrintStatus(name, status);
  if (showResult) printf("handler result: %lu\n", static_cast<unsigned long>(handlerResult));
  return 0;
}

int Stop(SC_HANDLE manager, const std::wstring&, const Arguments& args) {
  return SendControl(manager, args[0], SERVICE_CONTROL_STOP, 0, false);
}

int Interrogate(SC_HANDLE manager, const std::wstring&, const Arguments& args) {
  return SendControl(manager, args[0], SERVICE_CONTROL_INTERROGATE, 0, false);
}

DWORD NamedControl(const std::wstring& text) { return kv::scm::ControlCodeNamed(text.c_str()); }

int Control(SC_HANDLE manager, const std::wstring& verb, const Arguments& args) {
  DWORD control = 0;
  DWORD eventType = 0;
  if (!ParseNumber(args[1], &control)) control = NamedControl(args[1]);
  if (control == 0) {
    return SyntaxError(verb, Quoted(args[1]) + " is no control: a number from 1 or a name");
  }
  if (args.size() == 3 && !ParseNumber(args[2], &eventType)) {
    return SyntaxError(verb, "EVENTTYPE " + Quoted(args[2]) + " is not a number");
  }
  return SendControl(manager, args[0], control, eventType, true);
}

int History(SC_HANDLE manager, const std::wstring&, const Arguments& args) {
  ScHandle service(OpenNamed(manager, args[0]));
  if (service.get() == nullptr) return Failed("QueryServiceStatusHistory");
  std::vector<KV_SERVICE_REPORT> history(16);
  DWORD needed = 0;
  while (!KvQueryServiceReportHistory(service.get(), history.data(),
                                      static_cast<DWORD>(history.size()), &needed)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return Failed("QueryServiceStatusHistory");
    history.resize(needed);
  }
  history.resize(needed);
  for (const KV_SERVICE_REPORT& entry : history) PrintHistoryLine(entry);
  DWORD lost = 0;
  BOOL endLost = FALSE;
  if (KvQueryServiceRecordsLost(service.get(), &lost, &endLost)) {
    if (lost != 0)
      printf("records lost: %lu status report(s) could not be written\n",
             static_cast<unsigned long>(lost));
    if (endLost) puts("records lost: the monitor ended before it recorded the end of the run");
  }
  WarnOfLostRecords(service.get(), args[0]);
  return 0;
}

constexpr size_t kAny = static_cast<size_t>(-1);

// Each verb with the count of arguments after it that its usage allows, and what the first of
// them are ('|' between), for the message when one is missing.
struct Verb {
  const wchar_t* name;
  size_t least, most;
  const char* required;
  bool needsManager;
  VerbFunction run;
};

constexpr Verb kVerbs[] = {
    {L"create", 1, kAny, "NAME", true, Create},
    {L"delete", 1, 1, "NAME", true, Delete},
    {L"start", 1, kAny, "NAME", true, Start},
    {L"stop", 1, 1, "NAME", true, Stop},
    {L"query", 0, kAny, "", true, Query},
    {L"queryex", 0, kAny, "", true, QueryEx},
    {L"interrogate", 1, 1, "NAME", true, Interrogate},
    {L"control", 2, 3, "NAME|CODE", true, Control},
    {L"qc", 1, 1, "NAME", true, QueryConfig},
    {L"config", 2, kAny, "NAME|an option", true, Config},
    {L"description", 2, 2, "NAME|TEXT", true, Description},
    {L"qdescription", 1, 1, "NAME", true, QueryDescription},
    {L"failure", 2, kAny, "NAME|an option", true, Failure},
    {L"qfailure", 1, 1, "NAME", true, QueryFailure},
    {L"history", 1, 1, "NAME", true, History},
    {L"events", 0, kAny, "", false, Events},
    {L"hostboot", 0, 0, "", false, HostBoot},
    {L"hostshutdown", 0, 1, "", false, HostShutdown},
};

std::string Missing(const Verb& verb, size_t given) {
  std::string words = verb.required;
  for (size_t i = 0; i < given && words.find('|') != std::string::npos; ++i) {
    words = words.substr(words.find('|') + 1);
  }
  return words.substr(0, words.find('|')) + " is missing";
}

int RunVerb(const std::wstring& name, const Arguments& args) {
  for (const Verb& verb : kVerbs) {
    if (!SameText(name, verb.name)) continue;
    if (args.size() < verb.least) return SyntaxError(name, Missing(verb, args.size()));
    if (verb.most != kAny && args.size() > verb.most) {
      return SyntaxError(name, Quoted(args[verb.most]) + " is one argument too many");
    }
    if (!verb.needsManager) return verb.run(nullptr, name, args);
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (manager.get() == nullptr) return Failed("OpenSCManager");
    return verb.run(manager.get(), name, args);
  }
  fflush(stdout);
  fprintf(stderr, "[SC] %s is no verb; the verbs are:\n%s", Quoted(name).c_str(),
          VerbList().c_str());
  return ExitStatusFor(ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace kv::sc

int main(int argc, char** argv) {
  const std::string about = "The verbs:\n" + kv::sc::VerbList() +
                            "A failure prints \"[SC] CALL FAILED N:\" and the text of the Win32 "
                            "error N; the exit\nstatus is N's low byte (1060 exits 36), 87's for a "
                            "command line a verb cannot use.\n";
  const kv::tools::Tool tool = {"sc", "sc VERB [NAME] [options]", about.c_str()};
  if (int answered = kv::tools::AnswerHelpOrVersion(tool, argc, argv); answered >= 0)
    return answered;
  if (argc < 2) {
    fprintf(stderr, "[SC] a verb is missing; the verbs are:\n%s", kv::sc::VerbList().c_str());
    return kv::sc::ExitStatusFor(ERROR_INVALID_PARAMETER);
  }
  std::vector<std::wstring> words;
  for (int i = 1; i < argc; ++i) words.push_back(kv::sc::Widen(argv[i]));
  kv::sc::Arguments args(words.begin() + 1, words.end());
  return kv::sc::RunVerb(words[0], args);
}
