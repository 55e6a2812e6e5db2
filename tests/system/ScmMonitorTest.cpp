// The service monitor's own promises, through its socket and the sample service: who it
// answers, what it reads first, that a control that timed out lets the next one go, that its
// service outlives whoever started it, and that a monitor its root no longer leads to lets its
// service go and leaves.
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Win32.h"
#include "platform/scm/MonitorProtocol.h"
#include "platform/scm/ServiceManagerExtensions.h"
#include "tests/system/ScRunner.h"
#include "tests/system/ScmTestRoot.h"

namespace {

constexpr uid_t kOtherUser = 65534;

// The process's CPU time so far in clock ticks (user and system), -1 once it has gone.
long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  // After the name: state, then fields 4 to 13, then utime and stime.
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  for (int i = 3; i <= 13; ++i) fields >> field;
  long user = 0, system = 0;
  return fields >> user >> system ? user + system : -1;
}

class ScmMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Outcome created = Sc({"create", "KvSample", "binPath=", KV_SAMPLE_SERVICE});
    ASSERT_EQ(created.exitStatus, 0) << created.out;
  }
  void TearDown() override {
    if (service_ != nullptr) CloseServiceHandle(service_);
    if (manager_ != nullptr) CloseServiceHandle(manager_);
    Sc({"stop", "KvSample"});
    EXPECT_TRUE(root_.WaitUntilNothingRuns(10000));
  }

  void Configure(const std::vector<std::string>& variables) {
    std::vector<std::string> words = {"config", "KvSample"};
    for (const std::string& variable : variables) {
      words.push_back("env=");
      words.push_back(variable);
    }
    ASSERT_EQ(Sc(words).exitStatus, 0);
  }

  // Started; the handle holds every right.
  void Start() {
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    service_ = OpenServiceW(manager_, L"KvSample", SERVICE_ALL_ACCESS);
    ASSERT_NE(service_, nullptr) << GetLastError();
    ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
  }

  bool WaitForState(DWORD state) {
    SERVICE_STATUS status{};
    for (int i = 0; i < 1000; ++i) {
      if (QueryServiceStatus(service_, &status) && status.dwCurrentState == state) return true;
      usleep(10000);
    }
    return false;
  }

  bool WaitForFile(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
      if (std::ifstream(path).good()) return true;
      usleep(10000);
    }
    return false;
  }

  std::string RunPath(const char* suffix) const { return root_.root() + "/run/kvsample" + suffix; }

  pid_t MonitorPid() const {
    long pid = 0;
    std::ifstream(RunPath(".lock")) >> pid;
    return static_cast<pid_t>(pid);
  }

  // A connection to the monitor; -1 when it cannot be made.
  int Connect() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = RunPath(".sock");
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  static bool Send(int fd, uint32_t op, uint32_t control) {
    kv::scm::MonitorRequest request{kv::scm::kProtocolMagic, op, control, 0};
    return send(fd, &request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request);
  }

  // A connection to the monitor with the request sent; -1 when it cannot be made.
  int SendRequest(uint32_t op, uint32_t control) const {
    int fd = Connect();
    if (fd >= 0 && !Send(fd, op, control)) {
      close(fd);
      return -1;
    }
    return fd;
  }

  ScmTestRoot root_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// A caller of another user gets no answer, though it reached the socket; this user's does.
TEST_F(ScmMonitorTest, AnswersOnlyThisUserAndRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Start();
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  for (bool other : {false, true}) {
    SCOPED_TRACE(other ? "another user" : "this user");
    pid_t child = fork();
    if (child == 0) {
      // Another user to the monitor (the peer's effective user), still this one to the file
      // system, so that the private root's socket can be reached at all.
      if (other && (setresuid(0, kOtherUser, 0) != 0 || (setfsuid(0), setfsuid(0)) != 0)) {
        _exit(3);
      }
      int fd = Connect();
      if (fd < 0) _exit(4);
      // A refusal may close the connection before the request is even sent.
      if (!Send(fd, kv::scm::kRequestQuery, 0)) _exit(1);
      kv::scm::MonitorReply reply{};
      ssize_t got = recv(fd, &reply, sizeof reply, 0);
      // Closed with the request unread: the end of the connection or its reset.
      _exit(got == static_cast<ssize_t>(sizeof reply) ? 0 : got <= 0 ? 1 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), other ? 1 : 0) << "0 answered, 1 closed unanswered";
  }
}

// A caller whose request comes a moment after its connection is still answered: the monitor
// waits for it (up to a second) instead of taking the connection for an empty one.
TEST_F(ScmMonitorTest, AnswersACallerWhoseRequestComesLater) {
  Start();
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = RunPath(".sock");
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Long enough for the monitor to have taken the connection with nothing in it yet; shorter
  // than its patience.
  usleep(200000);
  kv::scm::MonitorRequest request{kv::scm::kProtocolMagic, kv::scm::kRequestQuery, 0, 0};
  ASSERT_EQ(send(fd, &request, sizeof request, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof request));
  kv::scm::MonitorReply reply{};
  EXPECT_EQ(recv(fd, &reply, sizeof reply, 0), static_cast<ssize_t>(sizeof reply));
  EXPECT_EQ(reply.status.dwCurrentState, SERVICE_RUNNING);
  close(fd);
}

// What the service reported comes before what a caller asks: a control that arrives together
// with the report that the service runs is judged by that report.
TEST_F(ScmMonitorTest, ReadsTheServiceBeforeItsCallers) {
  Configure({"KV_SAMPLE_PENDING_MS=1000", "KV_SAMPLE_ACCEPT=0x1"});
  Start();
  pid_t monitor = MonitorPid();
  ASSERT_GT(monitor, 0);
  // The service is start pending for a second: the monitor stands still before it runs.
  ASSERT_EQ(kill(monitor, SIGSTOP), 0);
  bool reported = WaitForFile(root_.dir() + "/sample.pid.running");
  if (!reported) kill(monitor, SIGCONT);
  ASSERT_TRUE(reported);
  int fd = SendRequest(kv::scm::kRequestControl, SERVICE_CONTROL_INTERROGATE);
  ASSERT_EQ(kill(monitor, SIGCONT), 0);
  ASSERT_GE(fd, 0);
  kv::scm::MonitorReply reply{};
  ASSERT_EQ(recv(fd, &reply, sizeof reply, 0), static_cast<ssize_t>(sizeof reply));
  close(fd);
  EXPECT_EQ(reply.error, 0u);
  EXPECT_EQ(reply.status.dwCurrentState, SERVICE_RUNNING);
}

// A control whose handler does not return in time fails with ERROR_SERVICE_REQUEST_TIMEOUT, and
// the control queued behind it goes to the service then, not never; the timed-out handler's late
// result is not taken for the next one's (here a suspend query, which the service denies).
TEST_F(ScmMonitorTest, AControlThatTimedOutLetsTheNextOneGo) {
  std::ofstream(root_.root() + "/environment") << "KV_SCM_CONTROL_TIMEOUT_MS=2000\n";
  Configure(
      {"KV_SAMPLE_MODE=hold-129",
       "KV_SAMPLE_ACCEPT=" + std::to_string(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT)});
  Start();
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  const std::string sample = root_.dir() + "/sample.pid";
  DWORD heldError = 0;
  std::thread held([&] {
    SERVICE_STATUS status{};
    SetLastError(0);
    if (!ControlService(service_, 129, &status)) heldError = GetLastError();
  });
  ASSERT_TRUE(WaitForFile(sample + ".held"));
  BOOL next = FALSE;
  DWORD nextError = 0, nextResult = 0;
  std::thread queued([&] {
    SERVICE_STATUS status{};
    next = KvControlServiceEx(service_, SERVICE_CONTROL_POWEREVENT, PBT_APMQUERYSUSPEND, &status,
                              &nextResult);
    if (!next) nextError = GetLastError();
  });
  held.join();
  EXPECT_EQ(heldError, static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
  std::ofstream(sample + ".release") << "go\n";
  queued.join();
  EXPECT_TRUE(next) << nextError;
  EXPECT_EQ(nextResult, static_cast<DWORD>(ERROR_BUSY)) << "the held control's late result";
}

// Waits until neither process runs, and tells how many CPU ticks the first took meanwhile.
bool WaitUntilGone(pid_t monitor, pid_t sample, long* monitorTicks) {
  const long before = CpuTicks(monitor);
  long last = before;
  for (int waited = 0; waited < 20000; waited += 10) {
    long ticks = CpuTicks(monitor);
    if (ticks >= 0) last = ticks;
    *monitorTicks = last - before;
    if (!Alive(monitor) && !Alive(sample)) return true;
    usleep(10000);
  }
  return false;
}

// The root, its run directory or the monitor's lock file removed under a running service (a
// test's clean-up, say): no caller reaches that monitor any more, and a new start would not see
// it. The monitor lets the service go, as when it is killed (the service's dispatcher stops
// it), and leaves without spinning meanwhile and without touching what a new start's monitor
// has put in its place.
TEST_F(ScmMonitorTest, AMonitorItsRootNoLongerLeadsToLetsTheServiceGoAndLeaves) {
  const struct {
    const char* removed;
    std::string path;
    bool startsAgain;
  } kCases[] = {
      {"the lock file, and a new start follows", RunPath(".lock"), true},
      {"the run directory", root_.root() + "/run", false},
      {"the root", root_.root(), false},
  };
  manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  service_ = OpenServiceW(manager_, L"KvSample", SERVICE_ALL_ACCESS);
  ASSERT_NE(service_, nullptr) << GetLastError();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.removed);
    ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    const pid_t monitor = MonitorPid();
    const pid_t sample = root_.SamplePid();
    ASSERT_GT(monitor, 0);
    ASSERT_TRUE(Alive(sample));
    std::error_code error;
    std::filesystem::remove_all(c.path, error);
    if (c.startsAgain) ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
    long ticks = 0;
    EXPECT_TRUE(WaitUntilGone(monitor, sample, &ticks))
        << "monitor " << (Alive(monitor) ? "runs" : "left") << ", service "
        << (Alive(sample) ? "runs" : "left");
    EXPECT_LT(ticks, 50) << "CPU ticks the monitor took to leave";
    if (!c.startsAgain) continue;
    // The new run is intact: its monitor answers on its socket, and its record ends running
    // (the old service's stop was not written into it).
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(service_, &status)) << GetLastError();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    std::vector<SERVICE_STATUS> history(64);
    DWORD reports = 0;
    ASSERT_TRUE(KvQueryServiceStatusHistory(service_, history.data(),
                                            static_cast<DWORD>(history.size()), &reports))
        << GetLastError();
    ASSERT_GT(reports, 0u);
    EXPECT_EQ(history[reports - 1].dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING))
        << "the new run's record ends with another run's report";
    EXPECT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_TRUE(root_.WaitUntilNothingRuns(10000));
  }
}

// The service outlives whoever started it, killed in the middle of the start (a test host that
// timed out, say): the monitor learns nobody waits for the start's result, keeps the service
// running and answering, and waits idle, not spinning.
TEST_F(ScmMonitorTest, AStarterKilledMidStartLeavesTheServiceRunning) {
  Configure({"KV_SAMPLE_MODE=connect-on-release"});
  const std::string sample = root_.dir() + "/sample.pid";
  pid_t starter = fork();
  if (starter == 0) {
    execl(KV_SC_PROGRAM, "sc", "start", "KvSample", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(starter, 0);
  bool launched = WaitForFile(sample);
  kill(starter, SIGKILL);
  int status = 0;
  waitpid(starter, &status, 0);
  ASSERT_TRUE(launched);
  std::ofstream(sample + ".connect") << "go\n";
  manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  service_ = OpenServiceW(manager_, L"KvSample", SERVICE_ALL_ACCESS);
  ASSERT_NE(service_, nullptr) << GetLastError();
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  const pid_t monitor = MonitorPid();
  const long before = CpuTicks(monitor);
  // At least a second of the monitor's life, asked about all along.
  timespec start{}, now{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    usleep(10000);
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while (now.tv_sec - start.tv_sec < 2);
  EXPECT_LT(CpuTicks(monitor) - before, 20) << "CPU ticks of an idle monitor";
  EXPECT_TRUE(Alive(root_.SamplePid()));
}

// Callers queued behind a handler that does not return hold the monitor's descriptors until it
// has none left; the connections after them wait in the socket's backlog, which keeps its
// listener ready though accept fails. The monitor waits idle for a descriptor, not spinning.
TEST_F(ScmMonitorTest, AMonitorOutOfDescriptorsWaitsIdle) {
  Configure({"KV_SAMPLE_MODE=hold-129"});
  // The monitor inherits the limit of whoever starts it.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Start();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  const std::string sample = root_.dir() + "/sample.pid";
  std::vector<int> callers = {SendRequest(kv::scm::kRequestControl, 129)};
  ASSERT_TRUE(WaitForFile(sample + ".held"));
  for (int i = 0; i < 40; ++i) callers.push_back(SendRequest(kv::scm::kRequestControl, 128));
  const pid_t monitor = MonitorPid();
  const long before = CpuTicks(monitor);
  timespec start{}, now{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    usleep(10000);
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while (now.tv_sec - start.tv_sec < 2);
  EXPECT_LT(CpuTicks(monitor) - before, 20) << "CPU ticks of a monitor out of descriptors";
  std::ofstream(sample + ".release") << "go\n";
  // Every caller is answered once the handler has returned.
  for (int fd : callers) {
    ASSERT_GE(fd, 0);
    kv::scm::MonitorReply reply{};
    EXPECT_EQ(recv(fd, &reply, sizeof reply, 0), static_cast<ssize_t>(sizeof reply));
    close(fd);
  }
}

}  // namespace
