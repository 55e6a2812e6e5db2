// sc verbs of the service's configuration: config, qc, description, qdescription, failure and
// qfailure.
#include <stdio.h>

#include <vector>

#include "platform/sc/ScText.h"
#include "platform/sc/ScVerbs.h"
#include "platform/scm/ServiceManagerExtensions.h"

namespace kv::sc {
namespace {

// "restart/60000/none/0": type and delay in turn, as Windows sc reads the actions= option.
bool ParseActions(const std::wstring& text, std::vector<SC_ACTION>* actions) {
  // With "restart/60000/none/0" the list becomes four parts, and an empty piece between two
  // slashes is kept as an empty part, so types stay at even places and delays at odd ones.
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (size_t slash; (slash = text.find(L'/', start)) != std::wstring::npos; start = slash + 1) {
    parts.push_back(text.substr(start, slash - start));
  }
  // The text after the last slash has no slash to end it, so the loop leaves it for this line.
  // Text without a slash gives one part and fails the parity test below.
  parts.push_back(text.substr(start));
  if (parts.size() % 2 != 0) return false;
  // An empty type counts as none, so "/5000" is a none action with a delay of 5000. A bad pair
  // returns false with the earlier pairs already in the caller's vector; Failure then prints the
  // usage and drops them.
  for (size_t i = 0; i < parts.size(); i += 2) {
    SC_ACTION action{SC_ACTION_NONE, 0};
    if (SameText(parts[i], L"restart"))
      action.Type = SC_ACTION_RESTART;
    else if (SameText(parts[i], L"run"))
      action.Type = SC_ACTION_RUN_COMMAND;
    else if (SameText(parts[i], L"reboot"))
      action.Type = SC_ACTION_REBOOT;
    else if (!SameText(parts[i], L"none") && !parts[i].empty())
      return false;
    if (!ParseNumber(parts[i + 1], &action.Delay)) return false;
    actions->push_back(action);
  }
  return true;
}

// NONE also stands for a type outside the three named ones, so QueryFailure has a word for
// whatever value it reads.
const char* ActionName(SC_ACTION_TYPE type) {
  switch (type) {
    case SC_ACTION_RESTART:
      return "RESTART";
    case SC_ACTION_REBOOT:
      return "REBOOT";
    case SC_ACTION_RUN_COMMAND:
      return "RUN PROCESS";
    default:
      return "NONE";
  }
}

const char* StartTypeName(DWORD startType) {
  switch (startType) {
    case SERVICE_AUTO_START:
      return "AUTO_START";
    case SERVICE_DEMAND_START:
      return "DEMAND_START";
    case SERVICE_DISABLED:
      return "DISABLED";
    default:
      return "";
  }
}

// What `sc config` changes: the main configuration and, apart, the service's environment.
struct ConfigChange {
  DWORD startType = SERVICE_NO_CHANGE;
  std::wstring binPath, displayName, environment;
  bool haveBinPath = false, haveDisplayName = false, haveEnvironment = false;
};

bool ReadConfigChange(const std::wstring& verb, const Options& options, ConfigChange* change,
                      int* status) {
  for (const auto& [option, value] : options) {
    if (SameText(option, L"env=")) {
      change->haveEnvironment = true;
      if (!value.empty()) change->environment += value + L'\0';
    } else if (SameText(option, L"start=")) {
      if (SameText(value, L"auto")) {
        change->startType = SERVICE_AUTO_START;
      } else if (SameText(value, L"demand")) {
        change->startType = SERVICE_DEMAND_START;
      } else if (SameText(value, L"disabled")) {
        change->startType = SERVICE_DISABLED;
      } else {
        *status = SyntaxError(verb, "start= takes demand, auto or disabled, not " + Quoted(value));
        return false;
      }
    } else if (SameText(option, L"binPath=")) {
      change->binPath = value;
      change->haveBinPath = true;
    } else if (SameText(option, L"DisplayName=")) {
      change->displayName = value;
      change->haveDisplayName = true;
    } else {
      *status = SyntaxError(verb, Narrow(option) + " is no option of config");
      return false;
    }
  }
  return true;
}

}  // namespace

int Config(SC_HANDLE manager, const std::wstring& verb, const Arguments& args) {
  Options options;
  std::string problem;
  if (!ParseOptions(args, 1, &options, &problem)) return SyntaxError(verb, problem);
  ConfigChange change;
  int status = 0;
  if (!ReadConfigChange(verb, options, &change, &status)) return status;
  ScHandle service(OpenServiceW(manager, args[0].c_str(), SERVICE_CHANGE_CONFIG));
  if (service.get() == nullptr) return Failed("ChangeServiceConfig");
  if (change.startType != SERVICE_NO_CHANGE || change.haveBinPath || change.haveDisplayName) {
    if (!ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, change.startType, SERVICE_NO_CHANGE,
                              change.haveBinPath ? change.binPath.c_str() : nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr,
                              change.haveDisplayName ? change.displayName.c_str() : nullptr)) {
      return Failed("ChangeServiceConfig");
    }
  }
  if (change.haveEnvironment) {
    change.environment += L'\0';
    if (!KvChangeServiceEnvironment(service.get(), change.environment.c_str())) {
      return Failed("ChangeServiceConfig");
    }
  }
  puts("[SC] ChangeServiceConfig SUCCESS");
  return 0;
}

int QueryConfig(SC_HANDLE manager, const std::wstring&, const Arguments& args) {
  ScHandle service(OpenServiceW(manager, args[0].c_str(), SERVICE_QUERY_CONFIG));
  if (service.get() == nullptr) return Failed("OpenService");
  std::vector<BYTE> buffer(1024);
  DWORD needed = 0;
  while (!QueryServiceConfigW(service.get(),
                              reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data()),
                              static_cast<DWORD>(buffer.size()), &needed)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return Failed("QueryServiceConfig");
    buffer.resize(needed);
  }
  const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
  printf("[SC] QueryServiceConfig SUCCESS\n\nSERVICE_NAME: %s\n", Narrow(args[0]).c_str());
  printf("        TYPE               : %lx  %s\n",
         static_cast<unsigned long>(config->dwServiceType),
         config->dwServiceType == SERVICE_WIN32_OWN_PROCESS ? "WIN32_OWN_PROCESS" : "");
  printf("        START_TYPE         : %lu   %s\n", static_cast<unsigned long>(config->dwStartType),
         StartTypeName(config->dwStartType));
  printf("        ERROR_CONTROL      : %lu   NORMAL\n",
         static_cast<unsigned long>(config->dwErrorControl));
  printf("        BINARY_PATH_NAME   : %s\n", Narrow(config->lpBinaryPathName).c_str());
  printf("        LOAD_ORDER_GROUP   : %s\n", Narrow(config->lpLoadOrderGroup).c_str());
  printf("        TAG                : %lu\n", static_cast<unsigned long>(config->dwTagId));
  printf("        DISPLAY_NAME       : %s\n", Narrow(config->lpDisplayName).c_str());
  printf("        DEPENDENCIES       : %s\n", Narrow(config->lpDependencies).c_str());
  printf("        SERVICE_START_NAME : %s\n", Narrow(config->lpServiceStartName).c_str());
  return 0;
}

int Description(SC_HANDLE manager, const std::wstring&, const Arguments& args) {
  ScHandle service(OpenServiceW(manager, args[0].c_str(), SERVICE_CHANGE_CONFIG));
  std::wstring text = args[1];
  SERVICE_DESCRIPTIONW description{text.data()};
  return ChangeConfig2(service.get(), SERVICE_CONFIG_DESCRIPTION, &description);
}

int QueryDescription(SC_HANDLE manager, const std::wstring&, const Arguments& args) {
  ScHandle service(OpenServiceW(manager, args[0].c_str(), SERVICE_QUERY_CONFIG));
  if (service.get() == nullptr) return Failed("OpenService");
  std::vector<BYTE> buffer(512);
  DWORD needed = 0;
  while (!QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, buffer.data(),
                               static_cast<DWORD>(buffer.size()), &needed)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return Failed("QueryServiceConfig2");
    buffer.resize(needed);
  }
  const auto* info = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buffer.data());
  printf("[SC] QueryServiceConfig2 SUCCESS\n\nSERVICE_NAME: %s\nDESCRIPTION:  %s\n",
         Narrow(args[0]).c_str(),
         info->lpDescription != nullptr ? Narrow(info->lpDescription).c_str() : "");
  return 0;
}

int Failure(SC_HANDLE manager, const std::wstring& verb, const Arguments& args) {
  Options options;
  std::string problem;
  if (!ParseOptions(args, 1, &options, &problem)) return SyntaxError(verb, problem);
  SERVICE_FAILURE_ACTIONSW info{};
  std::vector<SC_ACTION> actions;
  std::wstring reboot, command;
  bool haveReset = false, haveActions = false;
  for (const auto& [option, value] : options) {
    if (SameText(option, L"reset=")) {
      haveReset = ParseNumber(value, &info.dwResetPeriod) || SameText(value, L"infinite");
      if (SameText(value, L"infinite")) info.dwResetPeriod = INFINITE;
      if (!haveReset) {
        return SyntaxError(verb, "reset= takes seconds or infinite, not " + Quoted(value));
      }
    } else if (SameText(option, L"actions=")) {
      haveActions = ParseActions(value, &actions);
      if (!haveActions) {
        return SyntaxError(
            verb, "actions= takes TYPE/DELAY pairs (restart/60000/none/0), not " + Quoted(value));
      }
    } else if (SameText(option, L"reboot=")) {
      reboot = value;
      info.lpRebootMsg = reboot.data();
    } else if (SameText(option, L"command=")) {
      command = value;
      info.lpCommand = command.data();
    } else {
      return SyntaxError(verb, Narrow(option) + " is no option of failure");
    }
  }
  // As Windows sc: the actions and the reset period go together.
  if (haveReset != haveActions) {
    return SyntaxError(verb, haveReset ? "reset= needs actions=" : "actions= needs reset=");
  }
  info.cActions = static_cast<DWORD>(actions.size());
  info.lpsaActions = haveActions ? actions.data() : nullptr;
  static SC_ACTION none{SC_ACTION_NONE, 0};
  if (haveActions && actions.empty()) info.lpsaActions = &none;
  DWORD access = SERVICE_CHANGE_CONFIG | SERVICE_START;
  ScHandle service(OpenServiceW(manager, args[0].c_str(), access));
  return ChangeConfig2(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &info);
}

int QueryFailure(SC_HANDLE manager, const std::wstring&, const Arguments& args) {
  ScHandle service(OpenServiceW(manager, args[0].c_str(), SERVICE_QUERY_CONFIG));
  if (service.get() == nullptr) return Failed("QueryServiceConfig2");
  std::vector<BYTE> buffer(256);
  DWORD needed = 0;
  while (!QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                               static_cast<DWORD>(buffer.size()), &needed)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return Failed("QueryServiceConfig2");
    buffer.resize(needed);
  }
  const auto* info = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
  printf("[SC] QueryServiceConfig2 SUCCESS\n\nSERVICE_NAME: %s\n", Narrow(args[0]).c_str());
  printf("        RESET_PERIOD (in seconds)    : %lu\n",
         static_cast<unsigned long>(info->dwResetPeriod));
  printf("        REBOOT_MESSAGE               : %s\n",
         info->lpRebootMsg != nullptr ? Narrow(info->lpRebootMsg).c_str() : "");
  printf("        COMMAND_LINE                 : %s\n",
         info->lpCommand != nullptr ? Narrow(info->lpCommand).c_str() : "");
  for (DWORD i = 0; i < info->cActions; ++i) {
    printf("%s%s -- Delay = %lu milliseconds.\n",
           i == 0 ? "        FAILURE_ACTIONS              : "
                  : "                                       ",
           ActionName(info->lpsaActions[i].Type),
           static_cast<unsigned long>(info->lpsaActions[i].Delay));
  }
  return 0;
}

}  // namespace kv::sc
