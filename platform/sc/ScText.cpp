// sc's arguments into wide strings and its output out as UTF-8.
#include "platform/sc/ScText.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <vector>

#include "platform/posix/SystemErrorText.h"
#include "platform/scm/ManagerRoot.h"

namespace kv::sc {
namespace {

// The state value is the index: SERVICE_STOPPED is 1 and SERVICE_PAUSED is 7, with an empty name
// filling place 0. The bound gives an unknown state an empty name, and PrintStatus still shows its
// number.
const char* StateName(DWORD state) {
  static const char* const kNames[] = {
      "",        "STOPPED",          "START_PENDING", "STOP_PENDING",
      "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "";
}

// Matches whole values, not bits, so a type with a further flag set gets no name and appears as
// its hex number alone.
const char* TypeName(DWORD type) {
  if (type == SERVICE_WIN32_OWN_PROCESS) return "WIN32_OWN_PROCESS";
  if (type == SERVICE_WIN32_SHARE_PROCESS) return "WIN32_SHARE_PROCESS";
  return "";
}

}  // namespace

// The first call measures and the second converts. Length -1 makes both count the terminating NUL,
// so a single "é" needs a size of 2. Text that can't be measured gives an empty string.
std::wstring Widen(const char* text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (size <= 0) return std::wstring();
  std::vector<wchar_t> buffer(static_cast<size_t>(size));
  MultiByteToWideChar(CP_UTF8, 0, text, -1, buffer.data(), size);
  // Built from the pointer, the string stops at the NUL, so the terminator isn't counted in its
  // length.
  return std::wstring(buffer.data());
}

// The reverse of Widen, in the same two steps: "é" needs 3 bytes, two for the letter and one for
// the NUL. Text after an embedded NUL is lost, because the length is found from the terminator.
std::string Narrow(const std::wstring& text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::vector<char> buffer(static_cast<size_t>(size));
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, buffer.data(), size, nullptr, nullptr);
  return std::string(buffer.data());
}

void PrintFailure(const char* call, DWORD error) {
  const char* text = platform::SystemErrorText(error);
  printf("[SC] %s FAILED %lu:\n\n", call, static_cast<unsigned long>(error));
  if (text != nullptr) {
    printf("%s\n\n", text);
  } else {
    printf("Error %lu.\n\n", static_cast<unsigned long>(error));
  }
  if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
    const std::wstring root = scm::ManagerRoot(nullptr);
    const char* set = getenv("KV_SCM_ROOT");
    printf("The service manager root looked in: %s (%s).\n\n", Narrow(root).c_str(),
           set != nullptr && *set != '\0' ? "KV_SCM_ROOT"
                                          : "the default root: KV_SCM_ROOT is not set");
  }
}

void PrintStatus(const std::wstring& name, const SERVICE_STATUS& status,
                 const std::wstring* displayName, const DWORD* processId) {
  DWORD accepted = status.dwControlsAccepted;
  printf("\nSERVICE_NAME: %s\n", Narrow(name).c_str());
  if (displayName != nullptr) printf("DISPLAY_NAME: %s\n", Narrow(*displayName).c_str());
  printf("        TYPE               : %lx  %s\n", static_cast<unsigned long>(status.dwServiceType),
         TypeName(status.dwServiceType));
  printf("        STATE              : %lu  %s\n",
         static_cast<unsigned long>(status.dwCurrentState), StateName(status.dwCurrentState));
  printf("                                (%s, %s, %s)\n",
         (accepted & SERVICE_ACCEPT_STOP) != 0 ? "STOPPABLE" : "NOT_STOPPABLE",
         (accepted & SERVICE_ACCEPT_PAUSE_CONTINUE) != 0 ? "PAUSABLE" : "NOT_PAUSABLE",
         (accepted & SERVICE_ACCEPT_SHUTDOWN) != 0 ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
  printf("        WIN32_EXIT_CODE    : %lu  (0x%lx)\n",
         static_cast<unsigned long>(status.dwWin32ExitCode),
         static_cast<unsigned long>(status.dwWin32ExitCode));
  printf("        SERVICE_EXIT_CODE  : %lu  (0x%lx)\n",
         static_cast<unsigned long>(status.dwServiceSpecificExitCode),
         static_cast<unsigned long>(status.dwServiceSpecificExitCode));
  printf("        CHECKPOINT         : 0x%lx\n", static_cast<unsigned long>(status.dwCheckPoint));
  printf("        WAIT_HINT          : 0x%lx\n", static_cast<unsigned long>(status.dwWaitHint));
  if (processId != nullptr) {
    printf("        PID                : %lu\n", static_cast<unsigned long>(*processId));
    printf("        FLAGS              :\n");
  }
}

void PrintHistoryLine(const KV_SERVICE_REPORT& report) {
  const SERVICE_STATUS& status = report.status;
  const time_t seconds = static_cast<time_t>(report.unixTimeMs / 1000);
  tm utc{};
  char when[32] = "?";
  if (gmtime_r(&seconds, &utc) != nullptr) strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
  printf("time=%s.%03uZ state=%lu accepted=0x%lx checkpoint=%lu waithint=%lu exit=0x%lx\n", when,
         static_cast<unsigned>(report.unixTimeMs % 1000),
         static_cast<unsigned long>(status.dwCurrentState),
         static_cast<unsigned long>(status.dwControlsAccepted),
         static_cast<unsigned long>(status.dwCheckPoint),
         static_cast<unsigned long>(status.dwWaitHint),
         static_cast<unsigned long>(status.dwWin32ExitCode));
}

}  // namespace kv::sc
