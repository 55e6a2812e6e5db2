// A small service that does what its environment says, so that the service manager can be
// proven without the agent. It reports like the agent: start pending (checkpoint 1), running,
// stop pending (checkpoint 2) from the handler, the current status again at the end of every
// control, and stopped from its main function. The shutdown control stops it as the stop does.
// Its service's name is the one its main function receives.
//
//   KV_SAMPLE_ACCEPT    the accepted set while running (default 0x1)
//   KV_SAMPLE_MODE      normal | exit-on-stop (ends without reporting stopped) | no-dispatcher |
//                       ignore-shutdown (the shutdown control changes nothing) |
//                       report-after-stopped (reports running again after stopped) |
//                       hold-129 (the handler of code 129 writes the process id file's name
//                       with ".held" added, then waits until one with ".release" appears) |
//                       connect-on-release (waits for the process id file's name with
//                       ".connect" added before it connects to the manager)
//   KV_SAMPLE_PENDING_MS  how long to stay start pending before running (default 0)
//   KV_SAMPLE_REPORTS   how many start-pending reports to make, checkpoint 1 upward (default 1)
//   KV_SAMPLE_RUNNING_WAIT_HINT  the wait hint it reports with running and after (default 0)
//   KV_SAMPLE_PIDFILE   a file that receives the process id (default: sample.pid beside the
//                       service manager's root)
// The main function writes its arguments, one a line, to the process id file's name with
// ".argv" added, and the process's environment, one variable a line, with ".env" added; once it
// has reported running, it writes the name with ".running" added.
#include <stdio.h>
#include <stdlib.h>

#include <fstream>

#include <mutex>
#include <string>

#include "platform/Win32.h"

extern char** environ;

namespace {

std::wstring Setting(const wchar_t* name, const wchar_t* fallback) {
  wchar_t buffer[512];
  DWORD length = GetEnvironmentVariableW(name, buffer, 512);
  return length > 0 && length < 512 ? std::wstring(buffer, length) : std::wstring(fallback);
}

struct Sample {
  std::wstring name;
  std::wstring mode;
  std::string pidFile;
  DWORD accepted = SERVICE_ACCEPT_STOP;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  HANDLE stopEvent = nullptr;
  std::mutex statusLock;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
};

Sample g_sample;

void Report(DWORD state, DWORD accepted, DWORD checkPoint) {
  std::lock_guard<std::mutex> lock(g_sample.statusLock);
  g_sample.status.dwCurrentState = state;
  g_sample.status.dwControlsAccepted = accepted;
  g_sample.status.dwCheckPoint = checkPoint;
  SetServiceStatus(g_sample.statusHandle, &g_sample.status);
}

void ReportCurrent() {
  std::lock_guard<std::mutex> lock(g_sample.statusLock);
  SetServiceStatus(g_sample.statusHandle, &g_sample.status);
}

bool Exists(const std::string& path) {
  FILE* file = fopen(path.c_str(), "r");
  if (file != nullptr) fclose(file);
  return file != nullptr;
}

// A handler that does not return until the test lets it, up to a minute.
void HoldUntilReleased() {
  if (g_sample.pidFile.empty()) return;
  std::ofstream(g_sample.pidFile + ".held") << "held\n";
  for (int waited = 0; waited < 60000 && !Exists(g_sample.pidFile + ".release"); waited += 10) {
    Sleep(10);
  }
}

DWORD Handle(DWORD control, DWORD eventType) {
  if (control == 129 && g_sample.mode == L"hold-129") HoldUntilReleased();
  switch (control) {
    case SERVICE_CONTROL_SHUTDOWN:
      if (g_sample.mode == L"ignore-shutdown") return NO_ERROR;
      [[fallthrough]];
    case SERVICE_CONTROL_STOP:
      if (g_sample.mode == L"exit-on-stop") _Exit(3);
      Report(SERVICE_STOP_PENDING, g_sample.accepted, 2);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    case SERVICE_CONTROL_POWEREVENT:
      // Denies a suspend query, as a service with work in progress does.
      return eventType == PBT_APMQUERYSUSPEND ? ERROR_BUSY : NO_ERROR;
    case SERVICE_CONTROL_SESSIONCHANGE:
      return NO_ERROR;
    default:
      // User-defined codes 128-191 are this service's own; everything else is unknown to it.
      return control >= 128 && control <= 191 ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
  }
}

DWORD WINAPI Handler(DWORD control, DWORD eventType, LPVOID, LPVOID) {
  DWORD result = Handle(control, eventType);
  ReportCurrent();
  // Only now, so that the stopped report cannot overtake the handler's closing report.
  bool stops = control == SERVICE_CONTROL_STOP ||
               (control == SERVICE_CONTROL_SHUTDOWN && g_sample.mode != L"ignore-shutdown");
  if (stops) SetEvent(g_sample.stopEvent);
  return result;
}

std::string Narrow(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), size, nullptr, nullptr);
  if (!narrow.empty()) narrow.pop_back();
  return narrow;
}

void WriteArgumentsAndEnvironment(DWORD argc, LPWSTR* argv) {
  if (g_sample.pidFile.empty()) return;
  std::ofstream arguments(g_sample.pidFile + ".argv");
  for (DWORD i = 0; i < argc; ++i) arguments << Narrow(argv[i]) << "\n";
  std::ofstream environment(g_sample.pidFile + ".env");
  for (char** entry = environ; *entry != nullptr; ++entry) environment << *entry << "\n";
}

void WINAPI SampleMain(DWORD argc, LPWSTR* argv) {
  g_sample.name = argc > 0 ? argv[0] : L"";
  WriteArgumentsAndEnvironment(argc, argv);
  g_sample.statusHandle = RegisterServiceCtrlHandlerExW(g_sample.name.c_str(), Handler, nullptr);
  if (g_sample.statusHandle == nullptr) {
    fprintf(stderr, "RegisterServiceCtrlHandlerExW failed %lu\n",
            static_cast<unsigned long>(GetLastError()));
    return;
  }
  const DWORD reports =
      static_cast<DWORD>(wcstoul(Setting(L"KV_SAMPLE_REPORTS", L"1").c_str(), nullptr, 10));
  for (DWORD checkPoint = 1; checkPoint <= (reports > 0 ? reports : 1); ++checkPoint)
    Report(SERVICE_START_PENDING, 0, checkPoint);
  Sleep(static_cast<DWORD>(wcstoul(Setting(L"KV_SAMPLE_PENDING_MS", L"0").c_str(), nullptr, 10)));
  {
    // What a careless service may report while running; the manager shows no wait hint then.
    std::lock_guard<std::mutex> lock(g_sample.statusLock);
    g_sample.status.dwWaitHint = static_cast<DWORD>(
        wcstoul(Setting(L"KV_SAMPLE_RUNNING_WAIT_HINT", L"0").c_str(), nullptr, 10));
  }
  Report(SERVICE_RUNNING, g_sample.accepted, 0);
  if (!g_sample.pidFile.empty()) std::ofstream(g_sample.pidFile + ".running") << "reported\n";
  WaitForSingleObject(g_sample.stopEvent, INFINITE);
  Report(SERVICE_STOPPED, g_sample.accepted, 0);
  if (g_sample.mode == L"report-after-stopped") Report(SERVICE_RUNNING, g_sample.accepted, 0);
}

std::wstring PidFileSetting() {
  std::wstring root = Setting(L"KV_SCM_ROOT", L"");
  return Setting(L"KV_SAMPLE_PIDFILE", root.empty() ? L"" : (root + L"/../sample.pid").c_str());
}

void WritePidFile() {
  std::wstring path = PidFileSetting();
  if (path.empty()) return;
  g_sample.pidFile = Narrow(path.c_str());
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  char text[32];
  int length =
      snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(GetCurrentProcessId()));
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  g_sample.mode = Setting(L"KV_SAMPLE_MODE", L"normal");
  g_sample.accepted =
      static_cast<DWORD>(wcstoul(Setting(L"KV_SAMPLE_ACCEPT", L"1").c_str(), nullptr, 0));
  WritePidFile();
  if (g_sample.mode == L"no-dispatcher") {
    for (;;) Sleep(1000);
  }
  for (int waited = 0; g_sample.mode == L"connect-on-release" && waited < 60000 &&
                       !Exists(g_sample.pidFile + ".connect");
       waited += 10) {
    Sleep(10);
  }
  g_sample.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // An own-process service's name in the table is not looked at.
  wchar_t anyName[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{anyName, SampleMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    fprintf(stderr, "StartServiceCtrlDispatcherW failed %lu\n",
            static_cast<unsigned long>(GetLastError()));
    return 2;
  }
  CloseHandle(g_sample.stopEvent);
  return 0;
}
