#include "platform/sc/ScText.h"

#include <stdio.h>

#include <vector>

namespace kv::sc {
namespace {

struct ErrorText {
  DWORD code;
  const char* text;
};

constexpr ErrorText kErrorTexts[] = {
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_INVALID_LEVEL, "The system call level is not correct."},
    {ERROR_BAD_EXE_FORMAT, "The service's image is not a valid program."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
    {ERROR_SERVICE_REQUEST_TIMEOUT,
     "The service did not respond to the start or control request in a timely fashion."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_SERVICE_DISABLED, "The service cannot be started because it is disabled."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
     "The service process could not connect to the service controller."},
    {ERROR_DATABASE_DOES_NOT_EXIST, "The database specified does not exist."},
    {ERROR_PROCESS_ABORTED, "The process terminated unexpectedly."},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
    {ERROR_SERVICE_NEVER_STARTED, "No attempts to start the service have been made."},
    {ERROR_DUPLICATE_SERVICE_NAME,
     "The name is already in use as either a service name or a service display name."},
};

const char* StateName(DWORD state) {
  static const char* const kNames[] = {"",        "STOPPED",          "START_PENDING",
                                       "STOP_PENDING", "RUNNING",     "CONTINUE_PENDING",
                                       "PAUSE_PENDING", "PAUSED"};
  return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "";
}

const char* TypeName(DWORD type) {
  if (type == SERVICE_WIN32_OWN_PROCESS) return "WIN32_OWN_PROCESS";
  if (type == SERVICE_WIN32_SHARE_PROCESS) return "WIN32_SHARE_PROCESS";
  return "";
}

}  // namespace

std::wstring Widen(const char* text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (size <= 0) return std::wstring();
  std::vector<wchar_t> buffer(static_cast<size_t>(size));
  MultiByteToWideChar(CP_UTF8, 0, text, -1, buffer.data(), size);
  return std::wstring(buffer.data());
}

std::string Narrow(const std::wstring& text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::vector<char> buffer(static_cast<size_t>(size));
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, buffer.data(), size, nullptr, nullptr);
  return std::string(buffer.data());
}

void PrintFailure(const char* call, DWORD error) {
  const char* text = nullptr;
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code == error) text = entry.text;
  }
  printf("[SC] %s FAILED %lu:\n\n", call, static_cast<unsigned long>(error));
  if (text != nullptr) {
    printf("%s\n\n", text);
  } else {
    printf("Error %lu.\n\n", static_cast<unsigned long>(error));
  }
}

void PrintStatus(const std::wstring& name, const SERVICE_STATUS& status) {
  DWORD accepted = status.dwControlsAccepted;
  printf("\nSERVICE_NAME: %s\n", Narrow(name).c_str());
  printf("        TYPE               : %lx  %s\n", static_cast<unsigned long>(status.dwServiceType),
         TypeName(status.dwServiceType));
  printf("        STATE              : %lu  %s\n", static_cast<unsigned long>(status.dwCurrentState),
         StateName(status.dwCurrentState));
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
}

void PrintHistoryLine(const SERVICE_STATUS& status) {
  printf("state=%lu accepted=0x%lx checkpoint=%lu waithint=%lu exit=0x%lx\n",
         static_cast<unsigned long>(status.dwCurrentState),
         static_cast<unsigned long>(status.dwControlsAccepted),
         static_cast<unsigned long>(status.dwCheckPoint),
         static_cast<unsigned long>(status.dwWaitHint),
         static_cast<unsigned long>(status.dwWin32ExitCode));
}

}  // namespace kv::sc
