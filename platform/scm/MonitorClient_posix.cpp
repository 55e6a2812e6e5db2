// POSIX host: asking a monitor over its socket, and reading what a finished run left behind.
#include "platform/posix/PeerCredentials.h"
#include "platform/scm/MonitorClient.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "platform/posix/ErrorMapping.h"
#include "platform/scm/ServiceRegistry.h"

namespace kv::scm {
namespace {

// A monitor that holds its lock but has no socket yet is starting; wait this long for it.
constexpr int kConnectPatienceMs = 3000;

// The monotonic clock does not jump when the wall clock is set, so a deadline built on it holds.
int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// AskMonitor tries again on both NoMonitor and Failed; the lock, not this value, decides whether a
// monitor exists.
enum class Exchange { Answered, NoMonitor, Failed };

Exchange TryOnce(const RunPaths& paths, const MonitorRequest& request, MonitorReply* reply) {
  sockaddr_un address{};
  unsigned length = 0;
  if (!FillSocketAddress(paths.socket, &address, &length)) return Exchange::Failed;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return Exchange::Failed;
  Exchange result = Exchange::NoMonitor;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      platform::PeerIsThisUserOrRoot(fd) &&
      send(fd, &request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request)) {
    pollfd waiting{fd, POLLIN, 0};
    int bound = static_cast<int>(kControlTimeoutMs) + 5000;
    if (poll(&waiting, 1, bound) == 1 &&
        recv(fd, reply, sizeof *reply, 0) == static_cast<ssize_t>(sizeof *reply) &&
        reply->magic == kProtocolMagic) {
      result = Exchange::Answered;
    }
  }
  close(fd);
  return result;
}

DWORD ReadStatusFile(const std::string& path, StatusFile* file) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::Win32ErrorFromErrno(errno);
  ssize_t got = read(fd, file, sizeof *file);
  close(fd);
  // A short read is an error, so a partly filled StatusFile is not taken for a status.
  return got == static_cast<ssize_t>(sizeof *file) ? 0 : ERROR_INVALID_DATA;
}

}  // namespace

// The deadline is tested only after a try, so it bounds the retries and not the wait for a reply.
// A try that waits its full 35 seconds and gets nothing is past the 3 second limit, so the request
// is not sent again.
DWORD AskMonitor(const RunPaths& paths, const MonitorRequest& request, MonitorReply* reply) {
  int64_t giveUp = NowMs() + kConnectPatienceMs;
  for (;;) {
    Exchange exchange = TryOnce(paths, request, reply);
    if (exchange == Exchange::Answered) return 0;
    // No answer: either nobody is there, or the monitor is starting or just leaving.
    if (!IsLockHeld(paths.lock)) return ERROR_SERVICE_NOT_ACTIVE;
    if (NowMs() > giveUp) return ERROR_SERVICE_REQUEST_TIMEOUT;
    usleep(10000);
  }
}

namespace {

// The run as its monitor tells it, or, once the monitor has gone, as its status file kept it.
struct RunView {
  bool live = false;
  MonitorReply reply{};
  bool recorded = false;  // the status file could be read
  StatusFile file{};
};

DWORD ViewRun(const RunPaths& paths, RunView* view) {
  MonitorRequest request{kProtocolMagic, kRequestQuery, 0, 0};
  DWORD error = AskMonitor(paths, request, &view->reply);
  view->live = error == 0;
  // ERROR_SERVICE_NOT_ACTIVE is no failure here: it means the run has to be read from its status
  // file. A file that cannot be read is no failure either and just leaves recorded false.
  if (error != 0 && error != ERROR_SERVICE_NOT_ACTIVE) return error;
  if (!view->live) view->recorded = ReadStatusFile(paths.status, &view->file) == 0;
  return 0;
}

}  // namespace

DWORD CurrentStatus(const RunPaths& paths, DWORD type, SERVICE_STATUS* status) {
  RunView view;
  if (DWORD error = ViewRun(paths, &view)) return error;
  if (view.live) {
    *status = view.reply.status;
  } else if (view.recorded && view.file.finished != 0) {
    *status = view.file.status;
  } else {
    *status = SERVICE_STATUS{};
    status->dwServiceType = type;
    status->dwCurrentState = SERVICE_STOPPED;
    // recorded is true here only when finished was 0, so a run that was cut short gives
    // ERROR_PROCESS_ABORTED, and an unreadable file counts as never started.
    status->dwWin32ExitCode = view.recorded ? ERROR_PROCESS_ABORTED : ERROR_SERVICE_NEVER_STARTED;
  }
  return 0;
}

DWORD RecordsLost(const RunPaths& paths, DWORD* lost, BOOL* endLost) {
  *lost = 0;
  *endLost = FALSE;
  RunView view;
  if (DWORD error = ViewRun(paths, &view)) return error;
  // While the monitor lives the end of the run is not yet due, so endLost stays FALSE.
  if (view.live) {
    *lost = view.reply.recordsLost;
  } else if (view.recorded) {
    *lost = view.file.recordsLost;
    *endLost = view.file.finished == 0;
  }
  return 0;
}

DWORD ReadHistory(const RunPaths& paths, std::vector<KV_SERVICE_REPORT>* history) {
  history->clear();
  for (const std::string* path : {&paths.olderHistory, &paths.history}) {
    int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) continue;
    if (fd < 0) return platform::Win32ErrorFromErrno(errno);
    KV_SERVICE_REPORT entry{};
    while (read(fd, &entry, sizeof entry) == static_cast<ssize_t>(sizeof entry)) {
      history->push_back(entry);
    }
    close(fd);
  }
  return 0;
}

}  // namespace kv::scm
