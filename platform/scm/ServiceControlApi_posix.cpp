// POSIX host: starting, controlling and querying services through their monitors.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/posix/ErrorMapping.h"
#include "platform/posix/WideText.h"
#include "platform/posix/Win32Result.h"
#include "platform/scm/ControlCodes.h"
#include "platform/scm/ManagerEnvironment.h"
#include "platform/scm/MonitorClient.h"
#include "platform/scm/ServiceAccess.h"
#include "platform/scm/ServiceManagerExtensions.h"
#include "platform/scm/ServiceObjects.h"
#include "platform/scm/ServiceRegistry.h"
#include "platform/scm/SpawnChild.h"

namespace kv::scm {
namespace {

// A stopped service's monitor leaves once the process has ended; a new start waits for that.
constexpr int kPreviousRunPatienceMs = 5000;

// kvscm-monitor lies beside the platform library, like every other program of build/bin.
std::string MonitorProgram() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&KvQueryServiceStatusHistory), &info) == 0 ||
      info.dli_fname == nullptr) {
    return "kvscm-monitor";
  }
  std::string library = info.dli_fname;
  size_t slash = library.rfind('/');
  return slash == std::string::npos ? "kvscm-monitor" : library.substr(0, slash) + "/kvscm-monitor";
}

// For tests: KV_SCM_START_TIMEOUT_MS shortens the Windows bound of 30 seconds.
DWORD StartTimeoutMs() {
  const char* text = getenv("KV_SCM_START_TIMEOUT_MS");
  unsigned long value = text != nullptr ? strtoul(text, nullptr, 10) : 0;
  return value > 0 && value < 600000 ? static_cast<DWORD>(value) : kStartTimeoutMs;
}

// A stopped service whose monitor waits to restart it is started now instead: the monitor
// gives its restart up and leaves.
DWORD WaitForPreviousRun(const RunPaths& paths, DWORD type) {
  if (!IsLockHeld(paths.lock)) return 0;
  SERVICE_STATUS status{};
  if (CurrentStatus(paths, type, &status) == 0 && status.dwCurrentState != SERVICE_STOPPED) {
    return ERROR_SERVICE_ALREADY_RUNNING;
  }
  MonitorRequest end{kProtocolMagic, kRequestEnd, 0, 0};
  MonitorReply ignored{};
  AskMonitor(paths, end, &ignored);
  for (int waited = 0; IsLockHeld(paths.lock); waited += 10) {
    if (waited > kPreviousRunPatienceMs) return ERROR_SERVICE_ALREADY_RUNNING;
    usleep(10000);
  }
  return 0;
}

// The start arguments as the monitor's own arguments, in UTF-8.
DWORD StartArguments(DWORD count, LPCWSTR* vectors, std::vector<std::string>* arguments) {
  if (count > 0 && vectors == nullptr) return ERROR_INVALID_PARAMETER;
  size_t bytes = 0;
  for (DWORD i = 0; i < count; ++i) {
    if (vectors[i] == nullptr) return ERROR_INVALID_PARAMETER;
    arguments->push_back(platform::ToUtf8(vectors[i]));
    bytes += arguments->back().size() + 1;
  }
  return bytes > kMaxArgumentBytes ? ERROR_INVALID_PARAMETER : 0;
}

// Spawns the monitor in a session of its own, with the manager's environment rather than the
// caller's, and reads the start's result from it.
DWORD SpawnMonitor(const std::string& root, const std::string& key,
                   const std::vector<std::string>& startArguments, DWORD timeoutMs) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return platform::Win32ErrorFromErrno(errno);
  // dup2 onto the same number would keep close-on-exec set; keep the write end off 3.
  if (ready[1] == 3) {
    int moved = fcntl(ready[1], F_DUPFD_CLOEXEC, 4);
    close(ready[1]);
    ready[1] = moved;
  }
  ChildLaunch launch;
  launch.argv = {MonitorProgram(), root, key, std::to_string(timeoutMs)};
  launch.argv.insert(launch.argv.end(), startArguments.begin(), startArguments.end());
  launch.environment = ManagerEnvironment(root);
  launch.descriptors = {-1, -1, -1, ready[1]};
  launch.newSession = true;
  pid_t pid = -1;
  int spawnError = SpawnChild(launch, &pid);
  close(ready[1]);
  if (spawnError != 0) {
    close(ready[0]);
    return platform::Win32ErrorFromErrno(spawnError);
  }
  // The monitor forks at once and its first process exits, so this wait is short.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  DWORD result = ERROR_SERVICE_REQUEST_TIMEOUT;
  pollfd waiting{ready[0], POLLIN, 0};
  if (poll(&waiting, 1, static_cast<int>(timeoutMs) + 10000) == 1 &&
      read(ready[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) {
    result = ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  close(ready[0]);
  return result;
}

}  // namespace
}  // namespace kv::scm

using namespace kv::scm;

// Returns once the service's dispatcher has connected, as the SCM does; the service is then
// start-pending until it reports otherwise. The service main function receives the service
// name and then the arguments.
BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors) {
  auto service = LookupServiceFor(hService, SERVICE_START);
  if (service == nullptr) return FALSE;
  std::vector<std::string> arguments;
  DWORD error = StartArguments(dwNumServiceArgs, lpServiceArgVectors, &arguments);
  if (error != 0) return kv::platform::BoolResult(error);
  ServiceRecord record;
  error = ReadRecord(service->root, service->key, &record);
  if (error != 0) return kv::platform::BoolResult(error);
  if (record.markedForDelete) return kv::platform::BoolResult(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (record.startType == SERVICE_DISABLED) return kv::platform::BoolResult(ERROR_SERVICE_DISABLED);
  error = WaitForPreviousRun(RunPathsFor(service->root, service->key), record.type);
  if (error == 0) error = SpawnMonitor(service->root, service->key, arguments, StartTimeoutMs());
  return kv::platform::BoolResult(error);
}

BOOL KvControlServiceEx(SC_HANDLE hService, DWORD dwControl, DWORD dwEventType,
                        LPSERVICE_STATUS lpServiceStatus, LPDWORD handlerResult) {
  auto service =
      LookupServiceFor(hService, AccessForControl(dwControl), lpServiceStatus != nullptr);
  if (service == nullptr) return FALSE;
  ServiceRecord record;
  DWORD error = ReadRecord(service->root, service->key, &record);
  if (error != 0) return kv::platform::BoolResult(error);
  RunPaths paths = RunPathsFor(service->root, service->key);
  MonitorRequest request{kProtocolMagic, kRequestControl, dwControl, dwEventType};
  MonitorReply reply{};
  error = AskMonitor(paths, request, &reply);
  if (error == ERROR_SERVICE_NOT_ACTIVE) {
    CurrentStatus(paths, record.type, lpServiceStatus);
    *lpServiceStatus = VisibleStatus(*lpServiceStatus, record.type);
    return kv::platform::BoolResult(error);
  }
  if (error != 0) return kv::platform::BoolResult(error);
  // The SCM fills in the status for these refusals as well.
  *lpServiceStatus = VisibleStatus(reply.status, record.type);
  if (handlerResult != nullptr) *handlerResult = reply.handlerResult;
  return reply.error == 0 ? TRUE : kv::platform::BoolResult(reply.error);
}

// Shutdown, power, session and the system's other notifications come from the system alone:
// ControlService takes them for undefined, and KvControlServiceEx stands in for the system here.
bool CallerMaySend(DWORD control) {
  const ControlCode* code = FindControlCode(control);
  return code != nullptr && code->callerMaySend;
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
  if (!CallerMaySend(dwControl)) {
    if (LookupServiceFor(hService, 0) == nullptr) return FALSE;
    return kv::platform::BoolResult(ERROR_INVALID_PARAMETER);
  }
  return KvControlServiceEx(hService, dwControl, 0, lpServiceStatus, nullptr);
}

BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  auto service = LookupServiceFor(hService, SERVICE_QUERY_STATUS, lpServiceStatus != nullptr);
  if (service == nullptr) return FALSE;
  ServiceRecord record;
  DWORD error = ReadRecord(service->root, service->key, &record);
  if (error == 0) {
    error = CurrentStatus(RunPathsFor(service->root, service->key), record.type, lpServiceStatus);
  }
  if (error == 0) *lpServiceStatus = VisibleStatus(*lpServiceStatus, record.type);
  return kv::platform::BoolResult(error);
}

namespace {

template <class Entry, class Take>
BOOL CopyHistory(SC_HANDLE hService, Entry* buffer, DWORD count, LPDWORD needed, Take take) {
  auto service = LookupServiceFor(hService, SERVICE_QUERY_STATUS);
  if (service == nullptr) return FALSE;
  if (needed == nullptr || (buffer == nullptr && count != 0))
    return kv::platform::BoolResult(ERROR_INVALID_PARAMETER);
  std::vector<KV_SERVICE_REPORT> history;
  DWORD error = ReadHistory(RunPathsFor(service->root, service->key), &history);
  if (error != 0) return kv::platform::BoolResult(error);
  *needed = static_cast<DWORD>(history.size());
  if (history.size() > count) return kv::platform::BoolResult(ERROR_INSUFFICIENT_BUFFER);
  for (size_t i = 0; i < history.size(); ++i) buffer[i] = take(history[i]);
  return TRUE;
}

}  // namespace

BOOL KvQueryServiceStatusHistory(SC_HANDLE hService, LPSERVICE_STATUS buffer, DWORD count,
                                 LPDWORD needed) {
  return CopyHistory(hService, buffer, count, needed,
                     [](const KV_SERVICE_REPORT& report) { return report.status; });
}

BOOL KvQueryServiceReportHistory(SC_HANDLE hService, KV_SERVICE_REPORT* buffer, DWORD count,
                                 LPDWORD needed) {
  return CopyHistory(hService, buffer, count, needed,
                     [](const KV_SERVICE_REPORT& report) { return report; });
}

BOOL KvQueryServiceRecordsLost(SC_HANDLE hService, LPDWORD lost, BOOL* endLost) {
  auto service = LookupServiceFor(hService, SERVICE_QUERY_STATUS);
  if (service == nullptr) return FALSE;
  if (lost == nullptr || endLost == nullptr)
    return kv::platform::BoolResult(ERROR_INVALID_PARAMETER);
  DWORD error = RecordsLost(RunPathsFor(service->root, service->key), lost, endLost);
  return kv::platform::BoolResult(error);
}
