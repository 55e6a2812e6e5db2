// sc verbs of the service's configuration: config (its environment), failure and qfailure.
#include <stdio.h>

#include <vector>

#include "platform/sc/ScText.h"
#include "platform/sc/ScVerbs.h"
#include "platform/scm/ServiceManagerExtensions.h"

namespace kv::sc {
namespace {

using Options = std::vector<std::pair<std::wstring, std::wstring>>;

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

}  // namespace

// Replaces the environment with one block built from the env= options in the order given. The
// first argument is the service name, so the options start at index 1.
int Config(SC_HANDLE manager, const Arguments& args) {
  Options options;
  if (!ParseOptions(args, 1, &options) || options.empty()) return Usage();
  std::wstring block;
  for (const auto& [option, value] : options) {
    if (!SameText(option, L"env=")) return Usage();
    // Every entry carries its own terminator, so env= A=1 env= B=2 gives A=1, NUL, B=2, NUL. An
    // empty value is left out, because a lone NUL in the middle would read as the end of the
    // block.
    if (!value.empty()) block += value + L'\0';
  }
  // The closing NUL ends the list. When env= had no value, it is the whole block: an empty list
  // instead of a null pointer.
  block += L'\0';
  ScHandle service(OpenServiceW(manager, args[0].c_str(), SERVICE_CHANGE_CONFIG));
  // The test stops at a null handle, so the last error Failed prints is the one from OpenServiceW.
  // Failed also runs before the ScHandle goes out of scope, so closing the handle can't replace
  // the error first.
  if (service.get() == nullptr || !KvChangeServiceEnvironment(service.get(), block.c_str())) {
    return Failed("ChangeServiceConfig");
  }
  puts("[SC] ChangeServiceConfig SUCCESS");
  return 0;
}

int Failure(SC_HANDLE manager, const Arguments& args) {
  Options options;
  if (!ParseOptions(args, 1, &options) || options.empty()) return Usage();
  SERVICE_FAILURE_ACTIONSW info{};
  std::vector<SC_ACTION> actions;
  // These strings and the actions vector live outside the loop because info keeps bare pointers
  // into them; they have to last until ChangeConfig2 returns.
  std::wstring reboot, command;
  bool haveReset = false, haveActions = false;
  for (const auto& [option, value] : options) {
    if (SameText(option, L"reset=")) {
      // ParseNumber leaves the period alone when it fails, so "infinite" passes through the second
      // test and the next line stores INFINITE. Other text that isn't a number ends in the usage.
      haveReset = ParseNumber(value, &info.dwResetPeriod) || SameText(value, L"infinite");
      if (SameText(value, L"infinite")) info.dwResetPeriod = INFINITE;
      if (!haveReset) return Usage();
    } else if (SameText(option, L"actions=")) {
      haveActions = ParseActions(value, &actions);
      if (!haveActions) return Usage();
    } else if (SameText(option, L"reboot=")) {
      reboot = value;
      // The pointer is taken after the assignment, since assigning may move the string's storage.
      // Without the option it stays null, which in Win32 leaves the stored message unchanged,
      // while an empty string removes it.
      info.lpRebootMsg = reboot.data();
    } else if (SameText(option, L"command=")) {
      command = value;
      info.lpCommand = command.data();
    } else {
      return Usage();
    }
  }
  // As Windows sc: the actions and the reset period go together.
  if (haveReset != haveActions) return Usage();
  info.cActions = static_cast<DWORD>(actions.size());
  // A null array tells Win32 to ignore the action count and the reset period, so a command with
  // just reboot= or command= keeps the stored actions.
  info.lpsaActions = haveActions ? actions.data() : nullptr;
  static SC_ACTION none{SC_ACTION_NONE, 0};
  if (haveActions && actions.empty()) info.lpsaActions = &none;
  // Win32 asks for the start right as well when a restart action is set, as the service manager
  // will start the service on the strength of this handle.
  DWORD access = SERVICE_CHANGE_CONFIG | SERVICE_START;
  ScHandle service(OpenServiceW(manager, args[0].c_str(), access));
  // The handle may be null here: ChangeConfig2 tests it and reports the error left by
  // OpenServiceW, so no call that could change the last error belongs between the two lines.
  return ChangeConfig2(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &info);
}

int QueryFailure(SC_HANDLE manager, const Arguments& args) {
  ScHandle service(OpenServiceW(manager, args[0].c_str(), SERVICE_QUERY_CONFIG));
  if (service.get() == nullptr) return Failed("QueryServiceConfig2");
  std::vector<BYTE> buffer(256);
  DWORD needed = 0;
  // 256 bytes is a first guess. When it is too small, the call puts the size it wants in needed
  // and the loop tries again; it is a loop because the stored texts may grow between two calls.
  // Other errors end the verb.
  while (!QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                               static_cast<DWORD>(buffer.size()), &needed)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return Failed("QueryServiceConfig2");
    buffer.resize(needed);
  }
  // The texts and the action array that info points to lie in this same buffer, so it must not be
  // resized or freed until the last line is printed.
  const auto* info = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
  printf("[SC] QueryServiceConfig2 SUCCESS\n\nSERVICE_NAME: %s\n", Narrow(args[0]).c_str());
  printf("        RESET_PERIOD (in seconds)    : %lu\n",
         static_cast<unsigned long>(info->dwResetPeriod));
  // The string Narrow returns is a temporary that lasts to the end of the whole printf statement,
  // so its c_str() is still valid while printf reads it. Kept in a pointer for a later statement,
  // it would dangle.
  printf("        REBOOT_MESSAGE               : %s\n",
         info->lpRebootMsg != nullptr ? Narrow(info->lpRebootMsg).c_str() : "");
  printf("        COMMAND_LINE                 : %s\n",
         info->lpCommand != nullptr ? Narrow(info->lpCommand).c_str() : "");
  // The label goes on the first action and later ones are padded to the same column. With no
  // actions, the label isn't printed either.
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
