// POSIX host: the service monitor's event loop. One thread; it polls the control socket and
// the service's channel and reaps the service process, so no signal handler is needed.
#include "platform/scm/ServiceMonitor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/ErrorMapping.h"
#include "platform/posix/RecordFile.h"
#include "platform/posix/WideText.h"
#include "platform/scm/FailureCount.h"
#include "platform/scm/ImageCommandLine.h"
#include "platform/scm/ManagerEnvironment.h"
#include "platform/scm/MonitorProtocol.h"
#include "platform/scm/ScmPaths.h"
#include "platform/scm/ServiceRegistry.h"
#include "platform/scm/SpawnChild.h"

namespace kv::scm {
namespace {

constexpr int kPollSliceMs = 50;
// While a restart waits, the record is read this often: a deleted service is not restarted.
constexpr int kRestartCheckMs = 250;
constexpr int kLockPatienceMs = 500;
// A caller sends its request right after connecting; one that has not within this is dropped.
constexpr int kRequestPatienceMs = 1000;
// Connections waiting for their request; past this the longest-waiting one makes room.
constexpr size_t kMaxWaitingClients = 64;
// New connections taken per turn of the loop, so that a flood cannot keep it from the channel.
constexpr int kAcceptsPerTurn = 16;

// For tests, from the manager's environment: KV_SCM_CONTROL_TIMEOUT_MS shortens the Windows
// bound of 30 seconds.
DWORD ControlTimeoutMs() {
  const char* text = getenv("KV_SCM_CONTROL_TIMEOUT_MS");
  unsigned long value = text != nullptr ? strtoul(text, nullptr, 10) : 0;
  return value > 0 && value < kControlTimeoutMs ? static_cast<DWORD>(value) : kControlTimeoutMs;
}

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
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
        arguments_(std::move(arguments)) {}

  int Run() {
    DWORD error = Prepare();
    if (error == 0) error = Launch();
    if (error != 0) {
      SignalReady(error);
      // A run that never began leaves nothing behind but its lock.
      if (statusFd_ >= 0) unlink(paths_.status.c_str());
      if (listenFd_ >= 0) Teardown();
      return 1;
    }
    for (;;) {
      Loop();
      bool failed = Finish();
      // The SCM restarts a service that failed, never one that was ended on purpose.
      if (!failed || ended_ || !WaitForRestart() || Relaunch() != 0) break;
    }
    WriteFinalStatus();
    Teardown();
    return 0;
  }

 private:
  struct Pending {
    int fd;
    DWORD control;
    DWORD eventType;
  };
  struct Waiting {
    int fd;
    int64_t deadline;
  };

  DWORD Prepare() {
    DWORD error = EnsurePrivateDirectory(RunDir(root_));
    if (error != 0) return error;
    // Callers probe the lock for a moment; only a lock held for longer means another run.
    for (int64_t giveUp = NowMs() + kLockPatienceMs;;) {
      lock_ = std::make_unique<FileLock>(paths_.lock, false);
      if (lock_->held() || lock_->error() != ERROR_BUSY || NowMs() > giveUp) break;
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
    error = ReserveRecords();
    if (error != 0) {
      Complain("cannot reserve room for the run's status record", error);
      return error;
    }
    return Listen();
  }

  // Room for the run's record is taken while there is some: the status is rewritten in place
  // and the history grows into reserved space, so a file system that fills up during the run
  // cannot take them. A full one now fails the start with ERROR_DISK_FULL.
  DWORD ReserveRecords() {
    DWORD error = 0;
    statusFd_ =
        platform::OpenRecordFile(paths_.status.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0, &error);
    if (statusFd_ < 0) return error;
    historyFd_ = platform::OpenRecordFile(paths_.history.c_str(),
                                          O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0, &error);
    if (historyFd_ < 0) return error;
    if (!Reserve(statusFd_, sizeof(StatusFile)) ||
        !Reserve(historyFd_, kReservedHistoryReports * sizeof(SERVICE_STATUS)) ||
        !WriteStatusFile(false)) {
      return ERROR_DISK_FULL;
    }
    return 0;
  }

  // A file system that cannot reserve (no fallocate) runs without the reserve.
  static bool Reserve(int fd, size_t bytes) {
    return fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0 ||
           errno == EOPNOTSUPP || errno == ENOSYS;
  }

  bool WriteStatusFile(bool finished) {
    StatusFile file{status_, LostRecords(), finished ? 1u : 0u};
    return statusFd_ >= 0 &&
           pwrite(statusFd_, &file, sizeof file, 0) == static_cast<ssize_t>(sizeof file);
  }

  uint32_t LostRecords() const { return static_cast<uint32_t>(unwritten_.size() + dropped_); }

  // Reports that could not be written wait here, in order, and go out with the next one that
  // can be; past the cap the oldest are given up.
  void AppendHistory(const SERVICE_STATUS& status) {
    constexpr size_t kUnwrittenCap = 4096;
    if (unwritten_.size() == kUnwrittenCap) {
      unwritten_.pop_front();
      ++dropped_;
    }
    unwritten_.push_back(status);
    FlushHistory();
  }

  void FlushHistory() {
    while (!unwritten_.empty() && historyFd_ >= 0) {
      if (write(historyFd_, &unwritten_.front(), sizeof(SERVICE_STATUS)) !=
          static_cast<ssize_t>(sizeof(SERVICE_STATUS))) {
        if (!complained_)
          Complain("status reports cannot be written to the history",
                   platform::Win32ErrorFromErrno(errno));
        complained_ = true;
        return;
      }
      unwritten_.pop_front();
    }
  }

  // The root's records are what the service manager tells; when they fail, syslog says so.
  void Complain(const char* what, DWORD error) const {
    syslog(LOG_DAEMON | LOG_ERR, "kvscm-monitor: service %s: %s under %s (error %lu)", key_.c_str(),
           what, root_.c_str(), static_cast<unsigned long>(error));
  }

  DWORD Listen() {
    sockaddr_un address{};
    unsigned length = 0;
    if (!FillSocketAddress(paths_.socket, &address, &length)) return ERROR_FILENAME_EXCED_RANGE;
    // Whatever socket file is there belongs to a monitor that no longer holds the lock.
    unlink(paths_.socket.c_str());
    listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) return platform::Win32ErrorFromErrno(errno);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listenFd_, 64) != 0) {
      return platform::Win32ErrorFromErrno(errno);
    }
    return 0;
  }

  // The manager's environment and the service's own variables; the channel last, so that no
  // setting can take its place.
  std::vector<std::string> ServiceEnvironment(int channelFd) const {
    std::vector<std::string> variables = ManagerEnvironment(root_);
    std::vector<std::string> own;
    for (const std::wstring& variable : record_.environment)
      own.push_back(platform::ToUtf8(variable));
    MergeVariables(&variables, own);
    MergeVariables(&variables,
                   {std::string(kChannelVariable) + "=" + std::to_string(channelFd),
                    std::string(kServiceVariable) + "=" + platform::ToUtf8(record_.name),
                    "KV_SCM_ROOT=" + root_});
    return variables;
  }

  // The first packet on the channel, there before the dispatcher connects.
  void SendArguments() {
    std::string payload;
    for (const std::string& argument : arguments_) payload += argument + '\0';
    ChannelMessage header{};
    header.magic = kProtocolMagic;
    header.type = kChannelArguments;
    header.value = static_cast<uint32_t>(arguments_.size());
    std::string packet(reinterpret_cast<const char*>(&header), sizeof header);
    packet += payload;
    if (send(channelFd_, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) {
      // The service has gone already; the loop sees it end.
    }
  }

  DWORD Launch() {
    std::vector<std::string> arguments = SplitImageCommandLine(platform::ToUtf8(record_.imagePath));
    if (arguments.empty()) return ERROR_FILE_NOT_FOUND;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      return platform::Win32ErrorFromErrno(errno);
    }
    channelFd_ = pair[0];
    constexpr int kServiceChannelFd = 3;
    // dup2 onto the same number would keep close-on-exec set.
    if (pair[1] == kServiceChannelFd) {
      int moved = fcntl(pair[1], F_DUPFD_CLOEXEC, kServiceChannelFd + 1);
      close(pair[1]);
      pair[1] = moved;
    }
    int output = open(paths_.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ChildLaunch launch;
    launch.argv = arguments;
    launch.environment = ServiceEnvironment(kServiceChannelFd);
    const int out = output >= 0 ? output : -1;
    launch.descriptors = {-1, out, out, pair[1]};
    // Not the starter's directory: a service's start owes nothing to who asked for it.
    launch.directory = "/";
    int spawnError = SpawnChild(launch, &child_);
    close(pair[1]);
    if (output >= 0) close(output);
    if (spawnError != 0) {
      child_ = -1;
      return spawnError == ENOEXEC ? ERROR_BAD_EXE_FORMAT
                                   : platform::Win32ErrorFromErrno(spawnError);
    }
    startDeadline_ = NowMs() + startTimeoutMs_;
    SendArguments();
    return 0;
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
    reaped_ = false;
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
    // The actions as they are now: the SCM applies a change made while the service ran to the
    // failure that follows it.
    ServiceRecord current;
    if (ReadRecord(root_, key_, &current) == 0) record_.failure = current.failure;
    FailureCount count = ReadFailureCount();
    count = AfterFailure(count, static_cast<int64_t>(time(nullptr)), record_.failure.resetPeriod);
    WriteFailureCount(count);
    SC_ACTION action = ActionFor(record_.failure, count.count);
    if (action.Type != SC_ACTION_RESTART) return false;
    int64_t due = NowMs() + action.Delay;
    int64_t nextCheck = NowMs() + kRestartCheckMs;
    std::vector<pollfd> fds;
    for (int64_t now = NowMs(); !ended_ && now < due; now = NowMs()) {
      // As the loop does, with no service channel in the first place.
      fds.assign({{-1, POLLIN, 0}, {listenFd_, POLLIN, 0}});
      for (const Waiting& client : waiting_) fds.push_back({client.fd, POLLIN, 0});
      int64_t slice = due - now < kPollSliceMs ? due - now : kPollSliceMs;
      int count = poll(fds.data(), fds.size(), static_cast<int>(slice));
      if (count > 0) ReadRequests(fds);
      if (count > 0 && (fds[1].revents & POLLIN) != 0) AcceptClients();
      DropClientsWaitingSince(NowMs());
      if (NowMs() >= nextCheck) {
        ServiceRecord record;
        if (ReadRecord(root_, key_, &record) != 0 || record.markedForDelete) return false;
        nextCheck = NowMs() + kRestartCheckMs;
      }
    }
    return !ended_;
  }

  FailureCount ReadFailureCount() const {
    FailureCount count;
    FILE* file = fopen(paths_.failures.c_str(), "re");
    if (file == nullptr) return count;
    unsigned long number = 0;
    long long last = 0;
    if (fscanf(file, "%lu %lld", &number, &last) == 2) {
      count.count = static_cast<DWORD>(number);
      count.lastFailure = last;
    }
    fclose(file);
    return count;
  }

  void WriteFailureCount(const FailureCount& count) const {
    std::string text = std::to_string(count.count) + " " + std::to_string(count.lastFailure) + "\n";
    ReplaceFileAtomically(paths_.failures, text);
  }

  // Never blocks on a caller: the service's channel is read first on every turn, then the
  // callers whose requests have come, and only then new connections.
  void Loop() {
    std::vector<pollfd> fds;
    while (!Reaped()) {
      fds.assign({{channelFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}});
      for (const Waiting& client : waiting_) fds.push_back({client.fd, POLLIN, 0});
      int count = poll(fds.data(), fds.size(), kPollSliceMs);
      if (count > 0 && channelFd_ >= 0 && fds[0].revents != 0) ReadChannel();
      if (count > 0) ReadRequests(fds);
      if (count > 0 && (fds[1].revents & POLLIN) != 0) AcceptClients();
      CheckDeadlines();
    }
    // Reports sent just before the process ended are still queued on the channel.
    if (channelFd_ >= 0) ReadChannel();
  }

  bool Reaped() {
    int waitStatus = 0;
    pid_t got = waitpid(child_, &waitStatus, WNOHANG);
    reaped_ = got == child_ || (got < 0 && errno == ECHILD);
    return reaped_;
  }

  void CheckDeadlines() {
    int64_t now = NowMs();
    if (!connected_ && !startTimedOut_ && now > startDeadline_) {
      startTimedOut_ = true;
      kill(child_, SIGKILL);
    }
    DropClientsWaitingSince(now);
    if (inFlight_ && now > controlDeadline_) {
      // The late result, if one comes, no longer matches the sequence number.
      Reply(current_.fd, ERROR_SERVICE_REQUEST_TIMEOUT, 0);
      inFlight_ = false;
      DispatchNext();
    }
    if (stoppedSince_ >= 0 && now - stoppedSince_ > kStoppedProcessGraceMs) {
      kill(child_, SIGKILL);
      stoppedSince_ = -1;
    }
  }

  void ReadChannel() {
    for (;;) {
      ChannelMessage message{};
      ssize_t got = recv(channelFd_, &message, sizeof message, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (got <= 0) {
        close(channelFd_);
        channelFd_ = -1;
        return;
      }
      if (got == static_cast<ssize_t>(sizeof message) && message.magic == kProtocolMagic) {
        OnChannelMessage(message);
      }
    }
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
        if (inFlight_ && message.sequence == sequence_) {
          Reply(current_.fd, 0, message.value);
          inFlight_ = false;
          DispatchNext();
        }
        break;
      default:
        break;
    }
  }

  // The SCM ignores what a service reports once it has reported that it stopped.
  // The service goes on whether or not its record can be written.
  void RecordStatus(const SERVICE_STATUS& status) {
    if (status_.dwCurrentState == SERVICE_STOPPED) return;
    status_ = status;
    AppendHistory(status_);
    WriteStatusFile(false);
    if (status.dwCurrentState == SERVICE_STOPPED) stoppedSince_ = NowMs();
  }

  void AcceptClients() {
    for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      if (!IsTrustedPeer(fd)) {
        close(fd);
        continue;
      }
      // Most callers' requests are already there; the rest wait their turn in the poll.
      if (TryRequest(fd)) continue;
      if (waiting_.size() >= kMaxWaitingClients) {
        close(waiting_.front().fd);
        waiting_.erase(waiting_.begin());
      }
      waiting_.push_back(Waiting{fd, NowMs() + kRequestPatienceMs});
    }
  }

  // fds holds the channel, the listener, then one entry per waiting caller in order.
  void ReadRequests(const std::vector<pollfd>& fds) {
    std::vector<Waiting> still;
    for (size_t i = 0; i < waiting_.size(); ++i) {
      if (fds[i + 2].revents == 0 || !TryRequest(waiting_[i].fd)) still.push_back(waiting_[i]);
    }
    waiting_.swap(still);
  }

  // True when the connection is done with: its request taken, or the connection closed.
  bool TryRequest(int fd) {
    MonitorRequest request{};
    ssize_t got = recv(fd, &request, sizeof request, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (got != static_cast<ssize_t>(sizeof request) || request.magic != kProtocolMagic) {
      close(fd);
      return true;
    }
    OnRequest(fd, request);
    return true;
  }

  void DropClientsWaitingSince(int64_t now) {
    std::vector<Waiting> still;
    for (const Waiting& client : waiting_) {
      if (now > client.deadline) {
        close(client.fd);
      } else {
        still.push_back(client);
      }
    }
    waiting_.swap(still);
  }

  void OnRequest(int fd, const MonitorRequest& request) {
    if (request.op == kRequestEnd) {
      ended_ = true;
      if (child_ > 0 && !reaped_) kill(child_, SIGKILL);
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
    queue_.push_back(Pending{fd, request.control, request.eventType});
    DispatchNext();
  }

  void DispatchNext() {
    while (!inFlight_ && !queue_.empty()) {
      Pending next = queue_.front();
      queue_.pop_front();
      // The state may have moved on while the control waited for the one before it.
      DWORD refusal =
          channelFd_ < 0 ? ERROR_SERVICE_NOT_ACTIVE : ControlRefusal(status_, next.control);
      if (refusal != 0) {
        Reply(next.fd, refusal, 0);
        continue;
      }
      ChannelMessage message{};
      message.magic = kProtocolMagic;
      message.type = kChannelControl;
      message.sequence = ++sequence_;
      message.control = next.control;
      message.eventType = next.eventType;
      if (send(channelFd_, &message, sizeof message, MSG_NOSIGNAL) != sizeof message) {
        Reply(next.fd, ERROR_SERVICE_NOT_ACTIVE, 0);
        continue;
      }
      current_ = next;
      inFlight_ = true;
      controlDeadline_ = NowMs() + ControlTimeoutMs();
    }
  }

  void Reply(int fd, DWORD error, DWORD handlerResult) {
    MonitorReply reply{};
    reply.magic = kProtocolMagic;
    reply.error = error;
    reply.status = status_;
    reply.handlerResult = handlerResult;
    reply.recordsLost = LostRecords();
    // The reply is one small packet into an empty socket; a caller gone by then loses it.
    send(fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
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
    if (inFlight_) Reply(current_.fd, reportedStop ? 0 : ERROR_PROCESS_ABORTED, 0);
    inFlight_ = false;
    for (const Pending& pending : queue_) Reply(pending.fd, ERROR_SERVICE_NOT_ACTIVE, 0);
    queue_.clear();
    for (const Waiting& client : waiting_) close(client.fd);
    waiting_.clear();
    if (channelFd_ >= 0) close(channelFd_);
    channelFd_ = -1;
    return !reportedStop && !startTimedOut_;
  }

  // Retried for a while: space freed in the meantime still saves the record.
  void WriteFinalStatus() {
    constexpr int kAttempts = 20;
    constexpr useconds_t kPauseUs = 100000;
    bool written = false;
    for (int attempt = 0; attempt < kAttempts && !written; ++attempt) {
      if (attempt > 0) usleep(kPauseUs);
      FlushHistory();
      written = WriteStatusFile(true) && fsync(statusFd_) == 0 && unwritten_.empty();
    }
    if (LostRecords() != 0) {
      syslog(LOG_DAEMON | LOG_ERR,
             "kvscm-monitor: service %s: %u status reports of the run are lost under %s; the last: "
             "state %lu, exit code %lu",
             key_.c_str(), LostRecords(), root_.c_str(),
             static_cast<unsigned long>(status_.dwCurrentState),
             static_cast<unsigned long>(status_.dwWin32ExitCode));
    }
  }

  // Under the registry lock, so that a DeleteService either sees this monitor alive and marks
  // the record (removed here) or sees it gone and removes the record itself.
  void Teardown() {
    FileLock registry(RegistryLockPath(root_), true);
    RemoveIfDeletionDue(root_, key_, true);
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    unlink(paths_.socket.c_str());
    if (historyFd_ >= 0) close(historyFd_);
    historyFd_ = -1;
    if (statusFd_ >= 0) close(statusFd_);
    statusFd_ = -1;
    if (channelFd_ >= 0) close(channelFd_);
    channelFd_ = -1;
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
  int listenFd_ = -1;
  int channelFd_ = -1;
  int historyFd_ = -1;
  int statusFd_ = -1;
  std::deque<SERVICE_STATUS> unwritten_;
  uint32_t dropped_ = 0;
  bool complained_ = false;
  pid_t child_ = -1;
  bool connected_ = false;
  bool reaped_ = false;
  bool ended_ = false;  // told to end: no failure action
  bool startTimedOut_ = false;
  int64_t startDeadline_ = 0;
  int64_t stoppedSince_ = -1;
  SERVICE_STATUS status_{};
  std::deque<Pending> queue_;
  std::vector<Waiting> waiting_;
  Pending current_{-1, 0, 0};
  bool inFlight_ = false;
  uint32_t sequence_ = 0;
  int64_t controlDeadline_ = 0;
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
