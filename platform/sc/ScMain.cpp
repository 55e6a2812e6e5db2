// sc: the service manager's front end, with the verbs and argument forms of Windows sc
// ("binPath= PATH": the option and its value are two arguments), plus verbs of its own:
// `history`, `events`, `config NAME env=`, `boot` and `shutdown`.
#include <stdio.h>
#include <stdlib.h>
#include <wctype.h>

#include <string>
#include <vector>

#include "platform/Win32.h"
#include "platform/eventlog/EventsVerb.h"
#include "platform/sc/ScText.h"
#include "platform/sc/ScVerbs.h"
#include "platform/scm/ControlCodes.h"
#include "platform/scm/ServiceManagerExtensions.h"
#include "tools/common/ToolPrologue.h"

namespace kv::sc {

constexpr kv::tools::Tool kTool = {
    "sc", "sc VERB [NAME] [options]",
    "  create NAME binPath= PATH [DisplayName= TEXT] [start= demand|auto|disabled]\n"
    "  delete NAME | start NAME [ARGUMENTS] | stop NAME | query NAME | interrogate NAME\n"
    "  control NAME CODE [EVENTTYPE] | description NAME TEXT | history NAME | events\n"
    "  config NAME env= NAME=VALUE [env= ...] | qfailure NAME\n"
    "  failure NAME reset= SECONDS actions= restart|run|reboot|none/DELAY[/...]\n"
    "  boot | shutdown [MILLISECONDS]\n"};

int Usage() {
  puts(
      "Usage: sc VERB [NAME] [options]\n"
      "  create NAME binPath= PATH [DisplayName= TEXT] [start= demand|auto|disabled]\n"
      "  delete NAME | start NAME [ARGUMENTS] | stop NAME | query NAME | interrogate NAME\n"
      "  control NAME CODE [EVENTTYPE] | description NAME TEXT | history NAME | events\n"
      "  config NAME env= NAME=VALUE [env= ...] | qfailure NAME\n"
      "  failure NAME reset= SECONDS actions= restart|run|reboot|none/DELAY[/...]\n"
      "  boot | shutdown [MILLISECONDS]");
  return 1;
}

int Failed(const char* call) {
  PrintFailure(call, GetLastError());
  return 1;
}

int ChangeConfig2(SC_HANDLE service, DWORD level, void* info) {
  if (service == nullptr || !ChangeServiceConfig2W(service, level, info)) {
    return Failed("ChangeServiceConfig2");
  }
  puts("[SC] ChangeServiceConfig2 SUCCESS");
  return 0;
}

bool SameText(const std::wstring& a, const wchar_t* b) {
  if (a.size() != wcslen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (towlower(static_cast<wint_t>(a[i])) != towlower(static_cast<wint_t>(b[i]))) return false;
  }
  return true;
}

bool ParseNumber(const std::wstring& text, DWORD* value) {
  if (text.empty()) return false;
  wchar_t* end = nullptr;
  unsigned long parsed = wcstoul(text.c_str(), &end, 0);
  if (*end != L'\0' || parsed > 0xFFFFFFFFul) return false;
  *value = static_cast<DWORD>(parsed);
  return true;
}

bool ParseOptions(const Arguments& args, size_t first,
                  std::vector<std::pair<std::wstring, std::wstring>>* options) {
  for (size_t i = first; i < args.size(); ++i) {
    size_t equals = args[i].find(L'=');
    if (equals == std::wstring::npos) return false;
    std::wstring option = args[i].substr(0, equals + 1);
    std::wstring value = args[i].substr(equals + 1);
    if (value.empty() && i + 1 < args.size()) value = args[++i];
    options->emplace_back(option, value);
  }
  return true;
}

namespace {

// The service's handle for a verb; prints the failure under the verb's call name when it fails.
SC_HANDLE OpenNamed(SC_HANDLE manager, const std::wstring& name) {
  return OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
}

struct CreateOptions {
  std::wstring binPath, displayName;
  DWORD startType = SERVICE_DEMAND_START;
  bool valid = true;
};

CreateOptions ParseCreateOptions(const Arguments& args, size_t first) {
  CreateOptions options;
  std::vector<std::pair<std::wstring, std::wstring>> pairs;
  options.valid = ParseOptions(args, first, &pairs);
  for (const auto& [option, value] : pairs) {
    if (SameText(option, L"binPath=")) {
      options.binPath = value;
    } else if (SameText(option, L"DisplayName=")) {
      options.displayName = value;
    } else if (SameText(option, L"start=")) {
      if (SameText(value, L"auto"))
        options.startType = SERVICE_AUTO_START;
      else if (SameText(value, L"demand"))
        options.startType = SERVICE_DEMAND_START;
      else if (SameText(value, L"disabled"))
        options.startType = SERVICE_DISABLED;
      else
        options.valid = false;
    } else if (!SameText(option, L"type=") || !SameText(value, L"own")) {
      options.valid = false;
    }
  }
  return options;
}

int Create(SC_HANDLE manager, const Arguments& args) {
  CreateOptions options = ParseCreateOptions(args, 1);
  if (!options.valid || options.binPath.empty()) return Usage();
  ScHandle service(CreateServiceW(
      manager, args[0].c_str(), options.displayName.empty() ? nullptr : options.displayName.c_str(),
      SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, options.startType, SERVICE_ERROR_NORMAL,
      options.binPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (service.get() == nullptr) return Failed("CreateService");
  puts("[SC] CreateService SUCCESS");
  return 0;
}

int Delete(SC_HANDLE manager, const Arguments& args) {
  ScHandle service(OpenNamed(manager, args[0]));
  if (service.get() == nullptr || !DeleteService(service.get())) return Failed("DeleteService");
  puts("[SC] DeleteService SUCCESS");
  return 0;
}

int Start(SC_HANDLE manager, const Arguments& args) {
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

int Query(SC_HANDLE manager, const Arguments& args) {
  ScHandle service(OpenNamed(manager, args[0]));
  SERVICE_STATUS status{};
  if (service.get() == nullptr || !QueryServiceStatus(service.get(), &status)) {
    return Failed("QueryServiceStatus");
  }
  PrintStatus(args[0], status);
  WarnOfLostRecords(service.get(), args[0]);
  return 0;
}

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

DWORD NamedControl(const std::wstring& text) { return kv::scm::ControlCodeNamed(text.c_str()); }

int Control(SC_HANDLE manager, const Arguments& args) {
  DWORD control = 0;
  DWORD eventType = 0;
  if (args.size() < 2 || args.size() > 3) return Usage();
  if (!ParseNumber(args[1], &control)) control = NamedControl(args[1]);
  if (control == 0 || (args.size() == 3 && !ParseNumber(args[2], &eventType))) return Usage();
  return SendControl(manager, args[0], control, eventType, true);
}

int Description(SC_HANDLE manager, const Arguments& args) {
  if (args.size() != 2) return Usage();
  ScHandle service(OpenNamed(manager, args[0]));
  std::wstring text = args[1];
  SERVICE_DESCRIPTIONW description{text.data()};
  return ChangeConfig2(service.get(), SERVICE_CONFIG_DESCRIPTION, &description);
}

int History(SC_HANDLE manager, const Arguments& args) {
  ScHandle service(OpenNamed(manager, args[0]));
  if (service.get() == nullptr) return Failed("QueryServiceStatusHistory");
  std::vector<SERVICE_STATUS> history(16);
  DWORD needed = 0;
  while (!KvQueryServiceStatusHistory(service.get(), history.data(),
                                      static_cast<DWORD>(history.size()), &needed)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return Failed("QueryServiceStatusHistory");
    history.resize(needed);
  }
  history.resize(needed);
  for (const SERVICE_STATUS& entry : history) PrintHistoryLine(entry);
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

int RunVerb(const std::wstring& verb, const Arguments& args) {
  if (SameText(verb, L"boot")) return Boot(args);
  if (SameText(verb, L"shutdown")) return Shutdown(args);
  if (args.empty()) return Usage();
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (manager.get() == nullptr) return Failed("OpenSCManager");
  if (SameText(verb, L"create")) return Create(manager.get(), args);
  if (SameText(verb, L"delete")) return Delete(manager.get(), args);
  if (SameText(verb, L"start")) return Start(manager.get(), args);
  if (SameText(verb, L"query")) return Query(manager.get(), args);
  if (SameText(verb, L"stop")) {
    return SendControl(manager.get(), args[0], SERVICE_CONTROL_STOP, 0, false);
  }
  if (SameText(verb, L"interrogate")) {
    return SendControl(manager.get(), args[0], SERVICE_CONTROL_INTERROGATE, 0, false);
  }
  if (SameText(verb, L"control")) return Control(manager.get(), args);
  if (SameText(verb, L"description")) return Description(manager.get(), args);
  if (SameText(verb, L"history")) return History(manager.get(), args);
  if (SameText(verb, L"config")) return Config(manager.get(), args);
  if (SameText(verb, L"failure")) return Failure(manager.get(), args);
  if (SameText(verb, L"qfailure")) return QueryFailure(manager.get(), args);
  return Usage();
}

}  // namespace
}  // namespace kv::sc

int main(int argc, char** argv) {
  if (int answered = kv::tools::AnswerHelpOrVersion(kv::sc::kTool, argc, argv); answered >= 0)
    return answered;
  if (argc < 2) return kv::sc::Usage();
  std::vector<std::wstring> words;
  for (int i = 1; i < argc; ++i) words.push_back(kv::sc::Widen(argv[i]));
  if (kv::sc::SameText(words[0], L"events")) {
    std::vector<wchar_t*> rest;
    for (size_t i = 1; i < words.size(); ++i) rest.push_back(words[i].data());
    rest.push_back(nullptr);
    return kv::eventlog::RunEventsVerb(static_cast<int>(words.size() - 1), rest.data());
  }
  kv::sc::Arguments args(words.begin() + 1, words.end());
  return kv::sc::RunVerb(words[0], args);
}
