// kvcontrol: a client of the Windows service control manager for tests and people.
//
//   kvcontrol control NAME CODE [EVENTTYPE]   ControlService(CODE); prints result, error, status
//   kvcontrol query NAME                      QueryServiceStatus; prints the status
//   kvcontrol watch NAME MILLISECONDS         prints each status change until stopped or the time
//   is up kvcontrol sleep                           prints "sleeping", then sleeps until Ctrl+C or
//   killed (keeps a Wine prefix alive) kvcontrol pipe-server PIPE                connects to the
//   pipe, sends nothing; prints the server's
//                                             process id and token ("pid=N user=SID system=0|1
//                                             admin=0|1")
//   kvcontrol squat PIPE                      holds the pipe's name as its server: prints
//   "squatting", then
//                                             "client" and the bytes each client sent before it
//                                             hung up
//
// Status lines read "state=N accepted=0xN checkpoint=N waithint=N exit=0xN specific=N". The exit
// status is 0 when the call succeeded, else the Win32 error, 2 for a wrong command line.
#include <windows.h>

#include "components/ipc/PipeWin.h"
#include "tools/common/ToolPrologue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// Each control needs its own access right; asking for no more lets a plain user send user codes.
DWORD AccessFor(DWORD code) {
  if (code == SERVICE_CONTROL_STOP) return SERVICE_STOP;
  if (code == SERVICE_CONTROL_INTERROGATE) return SERVICE_INTERROGATE;
  if (code >= 128 && code <= 255) return SERVICE_USER_DEFINED_CONTROL;
  return SERVICE_PAUSE_CONTINUE;
}

void PrintStatus(const SERVICE_STATUS& status) {
  std::printf("state=%lu accepted=0x%lx checkpoint=%lu waithint=%lu exit=0x%lx specific=%lu\n",
              status.dwCurrentState, status.dwControlsAccepted, status.dwCheckPoint,
              status.dwWaitHint, status.dwWin32ExitCode, status.dwServiceSpecificExitCode);
  std::fflush(stdout);
}

// Prints the failure and returns its error; the handles are closed by the caller.
int Failed(const char* what) {
  DWORD error = GetLastError();
  std::printf("%s failed: error=%lu\n", what, error);
  return static_cast<int>(error);
}

SC_HANDLE OpenNamed(const wchar_t* name, DWORD access, SC_HANDLE* manager) {
  *manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (*manager == nullptr) return nullptr;
  return OpenServiceW(*manager, name, access);
}

int Control(const wchar_t* name, DWORD code, const wchar_t* eventType) {
  if (eventType != nullptr) {
    // ControlService carries no event type; power and session events come from the system only.
    std::printf("note: event type %ls not sent: ControlService has no event type\n", eventType);
  }
  SC_HANDLE manager = nullptr;
  SC_HANDLE service = OpenNamed(name, AccessFor(code) | SERVICE_QUERY_STATUS, &manager);
  if (service == nullptr) {
    int error = Failed("OpenService");
    if (manager != nullptr) CloseServiceHandle(manager);
    return error;
  }
  SERVICE_STATUS status = {};
  BOOL sent = ControlService(service, code, &status);
  DWORD error = sent ? 0 : GetLastError();
  std::printf("result=%d error=%lu\n", sent ? 1 : 0, error);
  // After a refusal the status is asked for anew: Wine leaves the block it returns unfilled.
  if (sent || QueryServiceStatus(service, &status)) PrintStatus(status);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return static_cast<int>(error);
}

int Query(const wchar_t* name) {
  SC_HANDLE manager = nullptr;
  SC_HANDLE service = OpenNamed(name, SERVICE_QUERY_STATUS, &manager);
  int result = 0;
  SERVICE_STATUS status = {};
  if (service == nullptr) {
    result = Failed("OpenService");
  } else if (!QueryServiceStatus(service, &status)) {
    result = Failed("QueryServiceStatus");
  } else {
    PrintStatus(status);
  }
  if (service != nullptr) CloseServiceHandle(service);
  if (manager != nullptr) CloseServiceHandle(manager);
  return result;
}

// Polls as fast as the manager answers; a report that repeats the last one is not seen.
int Watch(const wchar_t* name, DWORD milliseconds) {
  SC_HANDLE manager = nullptr;
  SC_HANDLE service = OpenNamed(name, SERVICE_QUERY_STATUS, &manager);
  int result = 0;
  if (service == nullptr) {
    result = Failed("OpenService");
  } else {
    SERVICE_STATUS last = {};
    bool any = false;
    ULONGLONG end = GetTickCount64() + milliseconds;
    while (GetTickCount64() < end) {
      SERVICE_STATUS status = {};
      if (!QueryServiceStatus(service, &status)) {
        result = Failed("QueryServiceStatus");
        break;
      }
      if (!any || std::memcmp(&status, &last, sizeof(status)) != 0) PrintStatus(status);
      bool stoppedAfterStart =
          any && status.dwCurrentState == SERVICE_STOPPED && last.dwCurrentState != SERVICE_STOPPED;
      last = status;
      any = true;
      if (stoppedAfterStart) break;
      Sleep(1);
    }
  }
  if (service != nullptr) CloseServiceHandle(service);
  if (manager != nullptr) CloseServiceHandle(manager);
  return result;
}

int PipeServer(const wchar_t* pipeName) {
  HANDLE pipe = CreateFileW(pipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return Failed("CreateFile");
  kv::ipc::PipeServerIdentity identity;
  bool known = kv::ipc::IdentifyPipeServer(pipe, &identity);
  DWORD error = known ? 0 : GetLastError();
  CloseHandle(pipe);
  std::printf("pid=%lu user=%ls system=%d admin=%d\n", identity.processId,
              identity.user.empty() ? L"?" : identity.user.c_str(), identity.localSystem ? 1 : 0,
              identity.administrator ? 1 : 0);
  if (!known) std::printf("identify failed: error=%lu\n", error);
  return static_cast<int>(error);
}

// A process of whoever runs it that takes a pipe name before its owner does.
int Squat(const wchar_t* pipeName) {
  HANDLE pipe =
      CreateNamedPipeW(pipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return Failed("CreateNamedPipe");
  std::printf("squatting\n");
  std::fflush(stdout);
  for (;;) {
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
      return Failed("ConnectNamedPipe");
    DWORD total = 0, got = 0;
    char buffer[4096];
    while (ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr) && got > 0) total += got;
    std::printf("client sent %lu bytes\n", total);
    std::fflush(stdout);
    DisconnectNamedPipe(pipe);
  }
}

constexpr kv::tools::Tool kTool = {
    "kvcontrol",
    "kvcontrol control NAME CODE [EVENTTYPE]\n"
    "kvcontrol query NAME\n"
    "kvcontrol watch NAME MILLISECONDS\n"
    "kvcontrol sleep\n"
    "kvcontrol pipe-server PIPE\n"
    "kvcontrol squat PIPE",
    "A client of the Windows service control manager for tests and people:\n"
    "  control      ControlService(CODE), prints the result, the error and the status\n"
    "  query        QueryServiceStatus, prints the status\n"
    "  watch        prints each status change until stopped or the time is up\n"
    "  sleep        prints \"sleeping\", then sleeps until Ctrl+C (keeps a Wine prefix alive)\n"
    "  pipe-server  connects to the pipe, sends nothing, prints the server's process id and\n"
    "               token (\"pid=N user=SID system=0|1 admin=0|1\")\n"
    "  squat        holds the pipe's name as its server: prints \"squatting\", then \"client\"\n"
    "               and the bytes each client sent before it hung up\n"
    "Status lines read \"state=N accepted=0xN checkpoint=N waithint=N exit=0xN specific=N\".\n"
    "Exit status: 0 when the call succeeded, else the Win32 error; 2 for a wrong command line.\n"};

int Usage() { return kv::tools::UsageError(kTool); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (int answered = kv::tools::AnswerHelpOrVersion(kTool, argc, argv); answered >= 0)
    return answered;
  if (argc < 2) return Usage();
  const wchar_t* verb = argv[1];
  if (std::wcscmp(verb, L"sleep") == 0 && argc == 2) {
    std::printf("sleeping\n");  // tells a waiting script that the process is up
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
  }
  if (std::wcscmp(verb, L"query") == 0 && argc == 3) return Query(argv[2]);
  if (std::wcscmp(verb, L"pipe-server") == 0 && argc == 3) return PipeServer(argv[2]);
  if (std::wcscmp(verb, L"squat") == 0 && argc == 3) return Squat(argv[2]);
  if (std::wcscmp(verb, L"watch") == 0 && argc == 4) {
    return Watch(argv[2], static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 0)));
  }
  if (std::wcscmp(verb, L"control") == 0 && (argc == 4 || argc == 5)) {
    return Control(argv[2], static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 0)),
                   argc == 5 ? argv[4] : nullptr);
  }
  return Usage();
}
