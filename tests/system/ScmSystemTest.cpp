// The service manager end to end: build/bin/sc driving the sample service in a fresh root.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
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

// Local loops that connect to a monitor's socket, send nothing, hold the connection until the
// monitor drops it, and connect again.
class MonitorLoris {
 public:
  // Each thread gets its own copy of the path but shares this object through the captured pointer.
  // The threads run from here on, while later ones are still being added, so they touch only stop_
  // and connections_, which are initialised before this body starts.
  MonitorLoris(const std::string& socketPath, int loops) {
    for (int i = 0; i < loops; ++i) threads_.emplace_back([this, socketPath] { Hold(socketPath); });
  }
  // The flag must be set before the joins, or the loops would never end. Joining is required too:
  // destroying a std::thread that is still joinable terminates the process.
  ~MonitorLoris() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  // The running threads hold a pointer to this object, so it has to stay where it was built.
  MonitorLoris(const MonitorLoris&) = delete;
  MonitorLoris& operator=(const MonitorLoris&) = delete;

  // Connections the monitor accepted into its backlog so far.
  int connections() const { return connections_; }

 private:
  // One thread's loop. It has at most one connection open at a time, so the number of loops is
  // also the most connections held at once.
  void Hold(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure is zeroed and its last byte is left out of the copy, so the path stays
    // terminated. A path that does not fit would be cut, so the test root's directory has to be
    // short.
    strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    while (!stop_) {
      // Close-on-exec matters because the test starts sc processes while these loops run: an
      // inherited descriptor would keep the connection open after the close below.
      int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // Counts every successful connect, reconnections included. On a Unix socket connect
        // succeeds once the connection is queued, before the other side accepts it.
        ++connections_;
        // Until the monitor closes the connection, or the test ends.
        pollfd held{fd, POLLIN, 0};
        // poll returns 0 when its 20 ms pass with nothing to report, so stop_ is looked at about
        // that often. A closed peer makes it return nonzero, which leads to the close and the next
        // connection.
        while (!stop_ && poll(&held, 1, 20) == 0) {
        }
      } else {
        // No listener, or one that refuses: a short pause keeps the loop from spinning until it
        // can connect.
        usleep(1000);
      }
      close(fd);
    }
  }

  std::vector<std::thread> threads_;
  // Atomic because the test's thread writes it while the loops read it.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
};

size_t OpenDescriptors(const std::string& process = "self") {
  size_t count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + process + "/fd", error)) {
    (void)entry;
    ++count;
  }
  return count;
}

class ScmSystemTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so a test may take it that KvSample
  // exists and has not been started.
  void SetUp() override {
    Outcome created =
        Sc({"create", "KvSample", "binPath=", KV_SAMPLE_SERVICE, "DisplayName=", "Sample"});
    ASSERT_EQ(created.exitStatus, 0) << created.out;
    EXPECT_EQ(created.out, "[SC] CreateService SUCCESS\n");
  }

  // The sample's own environment: its settings reach it only this way.
  void Configure(const std::vector<std::string>& variables) {
    // Each variable becomes two words: KV_SAMPLE_MODE=exit-on-stop gives "config KvSample env=
    // KV_SAMPLE_MODE=exit-on-stop".
    std::vector<std::string> words = {"config", "KvSample"};
    for (const std::string& variable : variables) {
      words.push_back("env=");
      words.push_back(variable);
    }
    Outcome configured = Sc(words);
    ASSERT_EQ(configured.exitStatus, 0) << configured.out;
  }

  // Polls `sc query` until the state line shows the state.
  bool WaitForState(const std::string& stateLine) {
    // Up to 500 tries with 10 ms between them: at least 5 seconds before giving up, plus the time
    // the sc runs take.
    for (int i = 0; i < 500; ++i) {
      if (Contains(Sc({"query", "KvSample"}).out, stateLine)) return true;
      usleep(10000);
    }
    return false;
  }

  // A successful start does not yet mean a running service, hence the wait. A failed ASSERT leaves
  // only this helper, not the test that called it.
  void StartRunning() {
    Outcome started = Sc({"start", "KvSample"});
    ASSERT_EQ(started.exitStatus, 0) << started.out;
    ASSERT_TRUE(Contains(started.out, "SERVICE_NAME: KvSample\n")) << started.out;
    ASSERT_TRUE(WaitForState("STATE              : 4  RUNNING"));
  }

  // The descriptors the service's monitor holds now.
  size_t MonitorDescriptors() const {
    long pid = 0;
    std::ifstream(root_.root() + "/run/kvsample.lock") >> pid;
    return pid > 0 ? OpenDescriptors(std::to_string(pid)) : 0;
  }

  // The exit status is only an EXPECT, so the wait takes place even after a failed stop. Waiting
  // for the processes, not just the status, lets a test start the service again without meeting
  // the previous run.
  void StopAndWait() {
    Outcome stopped = Sc({"stop", "KvSample"});
    EXPECT_EQ(stopped.exitStatus, 0) << stopped.out;
    EXPECT_TRUE(root_.WaitUntilNothingRuns(10000));
  }

  ScmTestRoot root_;
};

TEST_F(ScmSystemTest, StartRunStopLeavesTheExactHistory) {
  Outcome never = Sc({"query", "KvSample"});
  EXPECT_EQ(never.exitStatus, 0);
  EXPECT_EQ(never.out,
            "\nSERVICE_NAME: KvSample\n"
            "        TYPE               : 10  WIN32_OWN_PROCESS\n"
            "        STATE              : 1  STOPPED\n"
            "                                (NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)\n"
            "        WIN32_EXIT_CODE    : 1077  (0x435)\n"
            "        SERVICE_EXIT_CODE  : 0  (0x0)\n"
            "        CHECKPOINT         : 0x0\n"
            "        WAIT_HINT          : 0x0\n");
  StartRunning();
  Outcome stopped = Sc({"stop", "KvSample"});
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.out;
  // The latest status: stop pending, or already stopped if the main function was quick.
  EXPECT_TRUE(Contains(stopped.out, "STATE              : 3  STOP_PENDING") ||
              Contains(stopped.out, "STATE              : 1  STOPPED"))
      << stopped.out;
  ASSERT_TRUE(root_.WaitUntilNothingRuns(10000));

  Outcome history = ScHistory("KvSample");
  EXPECT_EQ(history.exitStatus, 0);
  EXPECT_EQ(history.out,
            "state=2 accepted=0x0 checkpoint=1 waithint=0 exit=0x0\n"
            "state=4 accepted=0x1 checkpoint=0 waithint=0 exit=0x0\n"
            "state=3 accepted=0x1 checkpoint=2 waithint=0 exit=0x0\n"
            "state=3 accepted=0x1 checkpoint=2 waithint=0 exit=0x0\n"
            "state=1 accepted=0x1 checkpoint=0 waithint=0 exit=0x0\n");
  Outcome after = Sc({"query", "KvSample"});
  EXPECT_TRUE(Contains(after.out, "STATE              : 1  STOPPED")) << after.out;
  EXPECT_TRUE(Contains(after.out, "WIN32_EXIT_CODE    : 0  (0x0)")) << after.out;
}

TEST_F(ScmSystemTest, ControlsFollowTheAcceptedSetExceptUserCodes) {
  Configure({"KV_SAMPLE_ACCEPT=0x41"});  // stop and power events
  StartRunning();
  struct Case {
    std::vector<std::string> args;
    int exitStatus;
    const char* expected;
  } cases[] = {
      {{"128"}, 0, "handler result: 0\n"},
      {{"191"}, 0, "handler result: 0\n"},
      {{"192"}, 0, "handler result: 120\n"},
      {{"255"}, 0, "handler result: 120\n"},
      {{"13", "0"}, 0, "handler result: 170\n"},
      {{"13", "7"}, 0, "handler result: 0\n"},
      // The exit status is the error's low byte: 1052 exits 28.
      {{"2"}, 1052 & 0xFF, "[SC] ControlService FAILED 1052:\n"},
      {{"14", "5"}, 1052 & 0xFF, "[SC] ControlService FAILED 1052:\n"},
      {{"256"}, 1052 & 0xFF, "[SC] ControlService FAILED 1052:\n"},
      // sc's names of the codes, without regard to letter case.
      {{"power", "0"}, 0, "handler result: 170\n"},
      {{"Power", "7"}, 0, "handler result: 0\n"},
      {{"PAUSE"}, 1052 & 0xFF, "[SC] ControlService FAILED 1052:\n"},
      {{"session", "5"}, 1052 & 0xFF, "[SC] ControlService FAILED 1052:\n"},
  };
  for (const Case& row : cases) {
    std::vector<std::string> words = {"control", "KvSample"};
    words.insert(words.end(), row.args.begin(), row.args.end());
    SCOPED_TRACE(row.args[0]);
    Outcome outcome = Sc(words);
    EXPECT_EQ(outcome.exitStatus, row.exitStatus) << outcome.out;
    EXPECT_TRUE(Contains(outcome.out, row.expected)) << outcome.out;
  }
  Outcome interrogated = Sc({"interrogate", "KvSample"});
  EXPECT_EQ(interrogated.exitStatus, 0) << interrogated.out;
  EXPECT_TRUE(Contains(interrogated.out, "STATE              : 4  RUNNING")) << interrogated.out;
  StopAndWait();
}

TEST_F(ScmSystemTest, KilledServiceIsRecordedAsAborted) {
  StartRunning();
  ASSERT_GT(root_.SamplePid(), 0);
  ASSERT_EQ(kill(root_.SamplePid(), SIGKILL), 0);
  ASSERT_TRUE(root_.WaitUntilNothingRuns(10000));

  Outcome query = Sc({"query", "KvSample"});
  EXPECT_TRUE(Contains(query.out, "STATE              : 1  STOPPED")) << query.out;
  EXPECT_TRUE(Contains(query.out, "WIN32_EXIT_CODE    : 1067  (0x42b)")) << query.out;
  Outcome history = ScHistory("KvSample");
  EXPECT_TRUE(Contains(history.out,
                       "state=4 accepted=0x1 checkpoint=0 waithint=0 exit=0x0\n"
                       "state=1 accepted=0x0 checkpoint=0 waithint=0 exit=0x42b\n"))
      << history.out;
  Outcome control = Sc({"control", "KvSample", "128"});
  EXPECT_NE(control.exitStatus, 0);
  EXPECT_TRUE(Contains(control.out, "[SC] ControlService FAILED 1062:")) << control.out;
}

// Callers that connect and never send must not keep the monitor from its service: the stop is
// delivered and acknowledged, and the status that follows is the service's own.
TEST_F(ScmSystemTest, SilentCallersDoNotHoldUpTheMonitor) {
  struct Case {
    const char* name;
    int loops;
  } cases[] = {
      {"two loops", 2},
      {"more silent callers than the monitor keeps waiting", 100},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    StartRunning();
    // Built after the start, since the socket belongs to the running monitor, and destroyed at the
    // end of each pass, so the next row starts without silent callers.
    MonitorLoris loris(root_.root() + "/run/kvsample.sock", row.loops);
    // Each loop holds one connection at a time, so twice as many connections as loops, 200 for
    // 100, proves that the monitor has been dropping silent ones. The loops go on through the
    // query and the stop below.
    for (int i = 0; i < 1000 && loris.connections() < 2 * row.loops; ++i) usleep(10000);
    ASSERT_GE(loris.connections(), 2 * row.loops);
    Outcome running = Sc({"query", "KvSample"});
    EXPECT_TRUE(Contains(running.out, "STATE              : 4  RUNNING")) << running.out;
    Outcome stopped = Sc({"stop", "KvSample"});
    EXPECT_EQ(stopped.exitStatus, 0) << stopped.out;
    EXPECT_TRUE(root_.WaitUntilNothingRuns(10000));
    EXPECT_TRUE(WaitForState("STATE              : 1  STOPPED"));
    Outcome after = Sc({"query", "KvSample"});
    EXPECT_TRUE(Contains(after.out, "WIN32_EXIT_CODE    : 0  (0x0)")) << after.out;
  }
}

TEST_F(ScmSystemTest, ServiceEndingWithoutStoppedReportIsAborted) {
  Configure({"KV_SAMPLE_MODE=exit-on-stop"});
  StartRunning();
  Outcome stopped = Sc({"stop", "KvSample"});
  // The process ends on the stop without reporting that it stopped, so the stop itself fails with
  // 1067 instead of showing a status.
  EXPECT_NE(stopped.exitStatus, 0);
  EXPECT_TRUE(Contains(stopped.out, "FAILED 1067:")) << stopped.out;
  ASSERT_TRUE(root_.WaitUntilNothingRuns(10000));
  EXPECT_TRUE(Contains(Sc({"query", "KvSample"}).out, "WIN32_EXIT_CODE    : 1067  (0x42b)"));
}

TEST_F(ScmSystemTest, StartFailures) {
  StartRunning();
  Outcome twice = Sc({"start", "KvSample"});
  EXPECT_NE(twice.exitStatus, 0);
  EXPECT_TRUE(Contains(twice.out, "[SC] StartService FAILED 1056:\n\n")) << twice.out;
  StopAndWait();

  Outcome missing = Sc({"start", "Missing"});
  EXPECT_EQ(missing.exitStatus, 1060 & 0xFF);
  EXPECT_EQ(missing.out,
            "[SC] StartService FAILED 1060:\n\n"
            "The specified service does not exist as an installed service.\n\n"
            "The service manager root looked in: " +
                root_.root() + " (KV_SCM_ROOT).\n\n");

  // A program that never connects its dispatcher is ended when the start times out.
  Configure({"KV_SAMPLE_MODE=no-dispatcher"});
  setenv("KV_SCM_START_TIMEOUT_MS", "300", 1);
  Outcome hung = Sc({"start", "KvSample"});
  EXPECT_NE(hung.exitStatus, 0);
  EXPECT_TRUE(Contains(hung.out, "[SC] StartService FAILED 1053:")) << hung.out;
  ASSERT_TRUE(root_.WaitUntilNothingRuns(10000));
  Outcome timedOut = Sc({"query", "KvSample"});
  EXPECT_TRUE(Contains(timedOut.out, "STATE              : 1  STOPPED")) << timedOut.out;
  // Recorded as the time-out it was, not as a process that died.
  EXPECT_TRUE(Contains(timedOut.out, "WIN32_EXIT_CODE    : 1053  (0x41d)")) << timedOut.out;
}

TEST_F(ScmSystemTest, DeletingARunningServiceMarksItUntilItStops) {
  StartRunning();
  EXPECT_EQ(Sc({"delete", "KvSample"}).out, "[SC] DeleteService SUCCESS\n");
  Outcome again = Sc({"delete", "KvSample"});
  EXPECT_TRUE(Contains(again.out, "[SC] DeleteService FAILED 1072:")) << again.out;
  Outcome reuse = Sc({"create", "kvsample", "binPath=", KV_SAMPLE_SERVICE});
  EXPECT_TRUE(Contains(reuse.out, "[SC] CreateService FAILED 1072:")) << reuse.out;
  StopAndWait();
  // The monitor removes the record as it leaves, not the next caller that looks.
  EXPECT_FALSE(std::filesystem::exists(root_.root() + "/services/kvsample.svc"));
  Outcome gone = Sc({"query", "KvSample"});
  EXPECT_TRUE(Contains(gone.out, "FAILED 1060:")) << gone.out;
}

TEST_F(ScmSystemTest, ConsoleStartHasNoServiceController) {
  // Run directly instead of through sc start, the program has no manager to connect its dispatcher
  // to; it reports 1063 and exits with 2.
  Outcome console = RunProgram({KV_SAMPLE_SERVICE});
  EXPECT_EQ(console.exitStatus, 2);
  EXPECT_TRUE(Contains(console.out, "StartServiceCtrlDispatcherW failed 1063")) << console.out;
}

// The verb reaches the event log of the root: an event reported here is rendered there.
TEST_F(ScmSystemTest, EventsVerbRendersTheRootsEventLog) {
  HANDLE source = RegisterEventSourceW(nullptr, L"KvSample");
  ASSERT_NE(source, nullptr);
  LPCWSTR strings[] = {L"first \"quoted\""};
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 4242, nullptr, 1, 0, strings, nullptr));
  DeregisterEventSource(source);
  Outcome events = Sc({"events"});
  EXPECT_EQ(events.exitStatus, 0) << events.out;
  EXPECT_TRUE(Contains(events.out, " source=KvSample type=error id=4242 text=\"")) << events.out;
  EXPECT_TRUE(Contains(events.out, "first \\\"quoted\\\"")) << events.out;
}

// The history is of the current or last run only; a new start begins it afresh.
TEST_F(ScmSystemTest, HistoryStartsAfreshWithEachRun) {
  const std::string kOneRun =
      "state=2 accepted=0x0 checkpoint=1 waithint=0 exit=0x0\n"
      "state=4 accepted=0x1 checkpoint=0 waithint=0 exit=0x0\n"
      "state=3 accepted=0x1 checkpoint=2 waithint=0 exit=0x0\n"
      "state=3 accepted=0x1 checkpoint=2 waithint=0 exit=0x0\n"
      "state=1 accepted=0x1 checkpoint=0 waithint=0 exit=0x0\n";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    StartRunning();
    StopAndWait();
    ASSERT_TRUE(WaitForState("STATE              : 1  STOPPED"));
    EXPECT_EQ(ScHistory("KvSample").out, kOneRun);
  }
}

// The manager ignores what a service reports after it reported that it stopped.
TEST_F(ScmSystemTest, ReportsAfterStoppedAreIgnored) {
  Configure({"KV_SAMPLE_MODE=report-after-stopped"});
  StartRunning();
  StopAndWait();
  Outcome history = ScHistory("KvSample");
  EXPECT_EQ(history.out,
            "state=2 accepted=0x0 checkpoint=1 waithint=0 exit=0x0\n"
            "state=4 accepted=0x1 checkpoint=0 waithint=0 exit=0x0\n"
            "state=3 accepted=0x1 checkpoint=2 waithint=0 exit=0x0\n"
            "state=3 accepted=0x1 checkpoint=2 waithint=0 exit=0x0\n"
            "state=1 accepted=0x1 checkpoint=0 waithint=0 exit=0x0\n");
  Outcome query = Sc({"query", "KvSample"});
  EXPECT_TRUE(Contains(query.out, "STATE              : 1  STOPPED")) << query.out;
  EXPECT_TRUE(Contains(query.out, "WIN32_EXIT_CODE    : 0  (0x0)")) << query.out;
}

// A long run's history is capped as the results file is: at the cap the file moves to .1 whole
// and a new one starts, so sc history shows the newest reports, in order and unbroken; the next
// run starts afresh without the older part.
TEST_F(ScmSystemTest, HistoryAtItsCapMovesAsideWhole) {
  constexpr size_t kPerFile = kv::scm::kHistoryCapBytes / sizeof(KV_SERVICE_REPORT);
  constexpr size_t kPending = 2 * kPerFile + 100;
  Configure({"KV_SAMPLE_REPORTS=" + std::to_string(kPending)});
  ASSERT_EQ(Sc({"start", "KvSample"}).exitStatus, 0);
  bool running = false;
  for (int i = 0; i < 6000 && !running; ++i) {
    running = Contains(Sc({"query", "KvSample"}).out, "STATE              : 4  RUNNING");
    if (!running) usleep(10000);
  }
  ASSERT_TRUE(running);
  // Each file moved aside was let go: the monitor holds what a run without a move holds.
  const size_t monitorHolds = MonitorDescriptors();
  StopAndWait();
  const std::string history = root_.root() + "/run/kvsample.history";
  EXPECT_EQ(std::filesystem::file_size(history + ".1"), kPerFile * sizeof(KV_SERVICE_REPORT));
  // The first file's reports were dropped when the second took its place.
  std::string expected;
  for (size_t checkPoint = kPerFile + 1; checkPoint <= kPending; ++checkPoint) {
    expected +=
        "state=2 accepted=0x0 checkpoint=" + std::to_string(checkPoint) + " waithint=0 exit=0x0\n";
  }
  expected +=
      "state=4 accepted=0x1 checkpoint=0 waithint=0 exit=0x0\n"
      "state=3 accepted=0x1 checkpoint=2 waithint=0 exit=0x0\n"
      "state=3 accepted=0x1 checkpoint=2 waithint=0 exit=0x0\n"
      "state=1 accepted=0x1 checkpoint=0 waithint=0 exit=0x0\n";
  EXPECT_TRUE(ScHistory("KvSample").out == expected) << "not the newest reports in order";
  // The same through the call, which leaves no descriptor of either file open.
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(manager, L"KvSample", SERVICE_QUERY_STATUS);
  ASSERT_NE(service, nullptr) << GetLastError();
  const size_t openBefore = OpenDescriptors();
  std::vector<KV_SERVICE_REPORT> reports(kPending);
  DWORD needed = 0;
  EXPECT_TRUE(KvQueryServiceReportHistory(service, reports.data(),
                                          static_cast<DWORD>(reports.size()), &needed));
  EXPECT_EQ(needed, kPending - kPerFile + 4);
  EXPECT_EQ(OpenDescriptors(), openBefore);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);

  Configure({"KV_SAMPLE_REPORTS=1"});
  StartRunning();
  EXPECT_EQ(monitorHolds, MonitorDescriptors());
  StopAndWait();
  EXPECT_FALSE(std::filesystem::exists(history + ".1"));
  EXPECT_EQ(ScHistory("KvSample").out,
            "state=2 accepted=0x0 checkpoint=1 waithint=0 exit=0x0\n"
            "state=4 accepted=0x1 checkpoint=0 waithint=0 exit=0x0\n"
            "state=3 accepted=0x1 checkpoint=2 waithint=0 exit=0x0\n"
            "state=3 accepted=0x1 checkpoint=2 waithint=0 exit=0x0\n"
            "state=1 accepted=0x1 checkpoint=0 waithint=0 exit=0x0\n");
}

}  // namespace
