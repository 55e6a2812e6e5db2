// POSIX host: the service monitor's event loop. One thread; it polls the callers' socket and
// the service's channel and reaps the service process, so no signal handler is needed. The jobs
// are apart: the process's life (ServiceChild), the controls (ControlQueue, MonitorCallers), the
// record keeping (MonitorRecords) and the failure actions (FailureAction).
#include "platform/scm/ServiceMonitor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/posix/ErrorMapping.h"
#include "platform/scm/ControlQueue.h"
#include "platform/scm/FailureAction.h"
#include "platform/scm/MonitorCallers.h"
#include "platform/scm/MonitorProtocol.h"
#include "platform/scm/MonitorRecords.h"
#include "platform/scm/ScmPaths.h"
#include "platform/scm/ServiceChild.h"
#include "platform/scm/ServiceRegistry.h"

namespace kv::scm {
namespace {

constexpr int kPollSliceMs = 50;
// While a restart waits, the record is read this often: a deleted service is not restarted.
constexpr int kRestartCheckMs = 250;
constexpr int kLockPatienceMs = 500;
// How often the monitor looks whether its lock file is still where callers look for it.
constexpr int kRootCheckMs = 1000;

// For tests, from the manager's environment: KV_SCM_CONTROL_TIMEOUT_MS shortens the Windows
// bound of 30 seconds.
DWORD ControlTimeoutMs() {
  const char* text = getenv("KV_SCM_CONTROL_TIMEOUT_MS");
  unsigned long value = text != nullptr ? strtoul(text, nullptr, 10) : 0;
  return value > 0 && value < kControlTimeoutMs ? static_cast<DWORD>(value) : kControlTimeoutMs;
}

class ServiceMonitor {
 public:
  ServiceMonitor(std::string root, std::string key, DWORD startTimeoutMs, int readyFd,
                 std::vector<std::string> arguments)
      : root_(std::move(root)),
        key_(std::move(key)),
        paths_(RunPathsFor(root_, key_)),
        startTimeoutMs_(startTimeoutMs),
        readyFd_(readyFd),
        arguments_(std::move(arguments)),
        records_(root_, key_, paths_),
        callers_([this](int fd, const MonitorRequest& request) { OnRequest(fd, request); }),
        controls_(
            [this](int fd, DWORD error, DWORD handlerResult) { Reply(fd, error, handlerResult); },
            [this](DWORD control) { return ControlRefusal(status_, control); },
            ControlTimeoutMs()) {}

  int Run() {
    DWORD error = Prepare();
    if (error == 0) error = Launch();
    if (error != 0) {
      SignalReady(error);
      // A run that never began leaves nothing behind but its lock.
      records_.Discard();
      if (listening_) Teardown();
      return 1;
    }
    for (;;) {
      Loop();
      bool failed = Finish();
      // The SCM restarts a service that failed, never one that was ended on purpose.
      if (!failed || ended_ || !WaitForRestart() || Relaunch() != 0) break;
    }
    if (!abandoned_) records_.Finish(status_);
    Teardown();
    return 0;
  }

 private:
  DWORD Prepare() {
    DWORD error = EnsurePrivateDirectory(RunDir(root_));
    if (error != 0) return error;
    // Callers probe the lock for a moment; only a lock held for longer means another run.
    for (int64_t giveUp = MonotonicMs() + kLockPatienceMs;;) {
      lock_ = std::make_unique<FileLock>(paths_.lock, false);
      if (lock_->held() || lock_->error() != ERROR_BUSY || MonotonicMs() > giveUp) break;
      usleep(10000);
    }
    if (!lock_->held())
      return lock_->error() == ERROR_BUSY ? ERROR_SERVICE_ALREADY_RUNNING : lock_->error();
    lock_->WriteContents(std::to_string(getpid()) + "\n");
    error = ReadRecord(root_, key_, &record_);
    if (error != 0) return error;
    if (record_.markedForDelete) return ERROR_SERVICE_MARKED_FOR_DELETE;
    status_ = InitialStatus(record_.type);
    // The monitor's own complaints (a sanitizer's, say) land beside the service's output.
    int output = open(paths_.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (output >= 0) {
      dup2(output, STDERR_FILENO);
      close(output);
    }
    error = records_.Begin(status_);
    if (error != 0) {
      records_.Complain("cannot reserve room for the run's status record", error);
      return error;
    }
    error = callers_.Listen(paths_.socket);
    listening_ = true;
    return error;
  }

  DWORD Launch() {
    DWORD error = child_.Launch(root_, record_, paths_.output, arguments_);
    startDeadline_ = MonotonicMs() + startTimeoutMs_;
    return error;
  }

  // Another run after a failure, with the record as it is now and without start arguments, as
  // the SCM restarts a service.
  DWORD Relaunch() {
    ServiceRecord record;
    DWORD error = ReadRecord(root_, key_, &record);
    if (error != 0 || record.markedForDelete)
      return error != 0 ? error : ERROR_SERVICE_MARKED_FOR_DELETE;
    record_ = record;
    arguments_.clear();
    connected_ = false;
    startTimedOut_ = false;
    stoppedSince_ = -1;
    status_ = InitialStatus(record_.type);
    error = Launch();
    if (error != 0) RecordStatus(StoppedStatus(error));
    return error;
  }

  SERVICE_STATUS StoppedStatus(DWORD exitCode) const {
    SERVICE_STATUS stopped{};
    stopped.dwServiceType = record_.type;
    stopped.dwCurrentState = SERVICE_STOPPED;
    stopped.dwWin32ExitCode = exitCode;
    return stopped;
  }

  // Counts the failure and, when the action for it is a restart, waits its delay while still
  // answering as the stopped service. False when no restart is due, or when a new start, a
  // shutdown or a deletion gave it up.
  bool WaitForRestart() {
    SC_ACTION action = ActionForNewFailure(root_, key_, paths_, record_.failure);
    if (action.Type != SC_ACTION_RESTART) return false;
    int64_t due = MonotonicMs() + action.Delay;
    int64_t nextCheck = MonotonicMs() + kRestartCheckMs;
    for (int64_t now = MonotonicMs(); !ended_ && now < due; now = MonotonicMs()) {
      Turn(static_cast<int>(due - now < kPollSliceMs ? due - now : kPollSliceMs));
      if (MonotonicMs() >= nextCheck) {
        ServiceRecord record;
        if (ReadRecord(root_, key_, &record) != 0 || record.markedForDelete) return false;
        nextCheck = MonotonicMs() + kRestartCheckMs;
      }
    }
    return !ended_;
  }

  void Loop() {
    while (!child_.Reaped()) {
      Turn(kPollSliceMs);
      CheckDeadlines();
    }
    // Reports sent just before the process ended are still queued on the channel.
    ReadChannel();
  }

  // Every wait of the monitor, with or without a service process, is one of these. It never
  // blocks on a caller: the service's channel is read first, then the callers whose requests
  // have come, and only then new connections. Nothing that cannot change at once (a listener
  // that cannot accept, a failing poll) is waited on again at once, so no state of the peers
  // makes it spin; and it notices when callers can no longer find it.
  void Turn(int sliceMs) {
    fds_.assign({{child_.channel(), POLLIN, 0}});
    callers_.AddPollEntries(&fds_);
    int count = poll(fds_.data(), fds_.size(), sliceMs);
    if (count < 0) {
      if (errno != EINTR) usleep(static_cast<useconds_t>(sliceMs) * 1000);
      return;
    }
    if (count > 0 && child_.channel() >= 0 && fds_[0].revents != 0) ReadChannel();
    if (count > 0) callers_.Serve(fds_, 1);
    int64_t now = MonotonicMs();
    callers_.DropLate(now);
    if (!abandoned_ && now >= nextRootCheck_) {
      nextRootCheck_ = now + kRootCheckMs;
      if (!lock_->StillAt(paths_.lock)) Abandon();
    }
  }

  // The root, the run directory or the lock file has been removed (or the lock file replaced):
  // no caller can reach this monitor any more, and a new start would not see it and would start
  // a second process. The service is let go as when its monitor is killed: the channel closes,
  // its dispatcher stops it, and what still runs after the grace is ended. Nothing more is
  // written under the root, whose names may belong to another monitor by now.
  void Abandon() {
    abandoned_ = true;
    ended_ = true;
    records_.Close();
    child_.CloseChannel();
    stoppedSince_ = MonotonicMs();
  }

  void CheckDeadlines() {
    int64_t now = MonotonicMs();
    if (!connected_ && !startTimedOut_ && now > startDeadline_) {
      startTimedOut_ = true;
      child_.Kill();
    }
    controls_.CheckTimeout(now, &child_);
    if (stoppedSince_ >= 0 && now - stoppedSince_ > kStoppedProcessGraceMs) {
      child_.Kill();
      stoppedSince_ = -1;
    }
  }

  // A channel whose peer has gone reads as its end and is closed there, never polled again.
  void ReadChannel() {
    child_.ReadChannel([this](const ChannelMessage& message) { OnChannelMessage(message); });
  }

  void OnChannelMessage(const ChannelMessage& message) {
    switch (message.type) {
      case kChannelHello:
        connected_ = true;
        SignalReady(0);
        break;
      case kChannelStatus:
        RecordStatus(message.status);
        break;
      case kChannelControlResult:
        controls_.OnResult(message.sequence, message.value, &child_);
        break;
      default:
        break;
    }
  }

  // The SCM ignores what a service reports once it has reported that it stopped.
  void RecordStatus(const SERVICE_STATUS& status) {
    if (status_.dwCurrentState == SERVICE_STOPPED) return;
    status_ = status;
    records_.Record(status_);
    if (status.dwCurrentState == SERVICE_STOPPED) stoppedSince_ = MonotonicMs();
  }

  void OnRequest(int fd, const MonitorRequest& request) {
    if (request.op == kRequestEnd) {
      ended_ = true;
      child_.Kill();
      Reply(fd, 0, 0);
      return;
    }
    if (request.op != kRequestControl) {
      Reply(fd, 0, 0);
      return;
    }
    DWORD refusal = ControlRefusal(status_, request.control);
    if (refusal != 0) {
      Reply(fd, refusal, 0);
      return;
    }
    controls_.Add(fd, request.control, request.eventType, &child_);
  }

  void Reply(int fd, DWORD error, DWORD handlerResult) {
    ReplyToCaller(fd, error, status_, handlerResult, records_.Lost(), child_.liveProcessId());
  }

  void SignalReady(DWORD result) {
    if (readyFd_ < 0) return;
    if (write(readyFd_, &result, sizeof result) < 0) {
      // The starter has gone; it learns the state from QueryServiceStatus instead.
    }
    close(readyFd_);
    readyFd_ = -1;
  }

  // Records the end of one run; true when it was a failure: the process ended without
  // reporting that it stopped (a start that timed out is not one).
  bool Finish() {
    if (!connected_) SignalReady(ERROR_SERVICE_REQUEST_TIMEOUT);
    bool reportedStop = status_.dwCurrentState == SERVICE_STOPPED;
    if (!reportedStop) {
      // The process ended without telling: as the SCM records a service that died.
      SERVICE_STATUS aborted =
          StoppedStatus(startTimedOut_ ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_PROCESS_ABORTED);
      aborted.dwServiceType = status_.dwServiceType;
      RecordStatus(aborted);
    }
    controls_.EndAll(reportedStop ? 0 : ERROR_PROCESS_ABORTED);
    callers_.DropWaiting();
    child_.CloseChannel();
    return !reportedStop && !startTimedOut_;
  }

  // Under the registry lock, so that a DeleteService either sees this monitor alive and marks
  // the record (removed here) or sees it gone and removes the record itself.
  void Teardown() {
    if (!abandoned_) {
      FileLock registry(RegistryLockPath(root_), true);
      RemoveIfDeletionDue(root_, key_, true);
    }
    callers_.Close(!abandoned_);
    records_.Close();
    child_.CloseChannel();
    lock_.reset();
  }

  std::string root_;
  std::string key_;
  RunPaths paths_;
  DWORD startTimeoutMs_;
  int readyFd_;
  std::vector<std::string> arguments_;
  ServiceRecord record_;
  std::unique_ptr<FileLock> lock_;
  MonitorRecords records_;
  MonitorCallers callers_;
  ServiceChild child_;
  ControlQueue controls_;
  bool listening_ = false;
  bool connected_ = false;
  bool ended_ = false;  // told to end: no failure action
  bool startTimedOut_ = false;
  bool abandoned_ = false;  // the root no longer leads to this monitor
  int64_t startDeadline_ = 0;
  int64_t stoppedSince_ = -1;  // since when the process has been expected to end by itself
  int64_t nextRootCheck_ = 0;
  std::vector<pollfd> fds_;
  SERVICE_STATUS status_{};
};

}  // namespace
}  // namespace kv::scm

extern "C" int KvScmRunMonitor(int argc, char** argv) {
  constexpr int kReadyFd = 3;
  int readyFd = fcntl(kReadyFd, F_GETFD) >= 0 ? kReadyFd : -1;
  if (readyFd >= 0) fcntl(readyFd, F_SETFD, FD_CLOEXEC);
  if (argc < 4) {
    DWORD error = ERROR_INVALID_PARAMETER;
    if (readyFd >= 0 && write(readyFd, &error, sizeof error) < 0) return 2;
    return 2;
  }
  // A detached monitor keeps nothing of its starter's but the ready pipe: an inherited pipe
  // would keep whoever reads the starter's output waiting until the service stopped.
  if (close_range(kReadyFd + 1, ~0u, 0) != 0) {
    for (int fd = kReadyFd + 1; fd < 1024; ++fd) close(fd);
  }
  // The starter waits for this process; the monitor proper is its child, which init adopts.
  pid_t monitor = fork();
  if (monitor < 0) {
    DWORD error = kv::platform::Win32ErrorFromErrno(errno);
    if (readyFd >= 0 && write(readyFd, &error, sizeof error) < 0) return 2;
    return 2;
  }
  if (monitor > 0) _exit(0);
  signal(SIGPIPE, SIG_IGN);
  DWORD timeout = static_cast<DWORD>(strtoul(argv[3], nullptr, 10));
  std::vector<std::string> arguments(argv + 4, argv + argc);
  kv::scm::ServiceMonitor service(argv[1], argv[2], timeout, readyFd, std::move(arguments));
  return service.Run();
}
