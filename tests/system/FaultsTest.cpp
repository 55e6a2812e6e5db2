// Faults around the running agent: the worker dying mid-request or missing at the start, a log
// that cannot be written, a read-only install marker, a module crashing inside a call.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/system/AgentHost.h"
#include "tests/system/RelayClients.h"

namespace {

// Dispatch (module 0x50) codes for a worker that went away: the connection dropped under a
// request, or no worker attached any more when the request came.
constexpr std::uint32_t kWorkerLost = 0x50208;
constexpr std::uint32_t kNoWorker = 0x50206;
// Transmit (module 0x40): nobody listens on the worker's command endpoint.
constexpr std::uint32_t kWorkerAbsent = 0x40207;

std::string Query(const AgentHost& host) { return host.Run("sc", {"query", "KvAgent"}).output; }

// The exit code of the last stopped state the service reported, or "" when there is none.
std::string StoppedExitCode(const AgentHost& host) {
  std::istringstream history(host.Run("sc", {"history", "KvAgent"}).output);
  std::string code;
  std::smatch match;
  for (std::string line; std::getline(history, line);) {
    if (std::regex_search(line, match, std::regex("state=1 .* exit=0x([0-9a-f]+)$")))
      code = match[1];
  }
  return code;
}

bool WaitForState(const AgentHost& host, const char* state) {
  for (int i = 0; i < 1000; ++i) {
    if (Query(host).find(state) != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

bool WaitForStopped(const AgentHost& host) { return WaitForState(host, "STOPPED"); }

class AgentFaults : public ::testing::Test {
 protected:
  void StartWorker() {
    const std::string log = "worker." + std::to_string(++workers_) + ".log";
    worker_ = host.StartWorker(log);
    ASSERT_GT(worker_, 0);
    workerLog_ = log;
  }
  void InstallAndStart() { ASSERT_EQ(host.InstallAndStart(), ""); }
  std::string Ipc() const { return host.Directory() + "/ipc"; }
  AgentHost host;
  int worker_ = 0;
  int workers_ = 0;
  std::string workerLog_;
};

TEST_F(AgentFaults, WorkerKilledMidRequestFailsTheClientsAndTheServiceRelaysAgainLater) {
  StartWorker();
  InstallAndStart();
  ASSERT_TRUE(host.WaitForText(workerLog_, "dispatch connected"));
  {
    RelayClients clients(Ipc(), 8, 1000000);
    ASSERT_TRUE(clients.WaitForReplies(200, 20000));
    ASSERT_EQ(kill(worker_, SIGKILL), 0);  // with eight clients busy, requests are under way
    ASSERT_TRUE(clients.Finish(20000)) << "a client still waits for a reply from a dead worker";
    for (const ClientOutcome& outcome : clients.Outcomes()) {
      SCOPED_TRACE(outcome.replies);
      EXPECT_TRUE(Kind(outcome.ending) == kWorkerLost || Kind(outcome.ending) == kNoWorker)
          << std::hex << outcome.ending;
    }
  }
  EXPECT_NE(Query(host).find("RUNNING"), std::string::npos);
  // The worker comes back and connects again: the relay works as before.
  StartWorker();
  ASSERT_TRUE(host.WaitForText(workerLog_, "dispatch connected"));
  {
    RelayClients clients(Ipc(), 1, 10);
    ASSERT_TRUE(clients.Finish(20000));
    EXPECT_EQ(clients.Outcomes()[0].replies, 10) << std::hex << clients.Outcomes()[0].ending;
  }
  ProcessResult stop = host.Run("KvAgent", {"-stop"});
  EXPECT_EQ(stop.status, 0) << stop.output;
  EXPECT_EQ(StoppedExitCode(host), "0");
}

// The start-up command fails, the service runs all the same, and that failure is its exit code.
TEST_F(AgentFaults, WorkerAbsentAtStartIsTheExitCodeAtStop) {
  InstallAndStart();
  EXPECT_NE(Query(host).find("RUNNING"), std::string::npos);
  {
    RelayClients clients(Ipc(), 1, 1);
    ASSERT_TRUE(clients.Finish(20000));
    EXPECT_EQ(Kind(clients.Outcomes()[0].ending), kNoWorker)
        << std::hex << clients.Outcomes()[0].ending;
  }
  ASSERT_EQ(host.Run("KvAgent", {"-stop"}).status, 0);
  const std::string exit = StoppedExitCode(host);
  ASSERT_FALSE(exit.empty());
  EXPECT_EQ(Kind(std::stoul(exit, nullptr, 16)), kWorkerAbsent) << exit;
  std::vector<std::string> log = host.LogMessages();
  EXPECT_NE(std::find(log.begin(), log.end(), "Agent->OnStartup: LEAVE Ret=0x" + exit), log.end());
  EXPECT_NE(host.Run("sc", {"events"})
                .output.find("type=error id=107 text=\"Debug: Ret=(0x" + exit + ")\""),
            std::string::npos);
}

// The service's monitor killed under it: the agent takes its normal road down (the stop through
// its handler, the clean-up, events 108 and 107, the worker's link closed) and leaves through
// wWinMain with its run's result; the manager shows the run as ended without its record.
TEST_F(AgentFaults, KilledMonitorStopsTheServiceAsAStopWould) {
  StartWorker();
  InstallAndStart();
  ASSERT_TRUE(host.WaitForText(workerLog_, "dispatch connected"));
  std::ifstream lock(host.Root() + "/run/kvagent.lock");
  pid_t monitor = 0;
  lock >> monitor;
  ASSERT_GT(monitor, 0);
  ASSERT_EQ(kill(monitor, SIGKILL), 0);
  ASSERT_TRUE(host.WaitForText("bin/KvAgent.log", "Agent->ServiceMain: Leaving"));
  ASSERT_TRUE(host.WaitForText(workerLog_, "dispatch disconnected"));
  ASSERT_TRUE(WaitForStopped(host)) << Query(host);
  std::vector<std::string> log = host.LogMessages();
  for (const char* line :
       {"Agent->Handler: Enter (1)", "Agent->Run: Cleaning", "Agent->ServiceMain: Leaving"}) {
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
  }
  for (const std::string& line : log) EXPECT_EQ(line.find("Err=109"), std::string::npos) << line;
  const std::string events = host.Run("sc", {"events"}).output;
  EXPECT_NE(events.find("id=108"), std::string::npos) << events;
  EXPECT_NE(events.find("id=107"), std::string::npos) << events;
  const std::string query = Query(host);
  EXPECT_NE(query.find("WIN32_EXIT_CODE    : 1067  (0x42b)"), std::string::npos) << query;
}

// Lines that cannot be written are dropped; the service neither blocks nor fails for it.
TEST_F(AgentFaults, UnwritableLogNeverHoldsTheServiceUp) {
  struct Case {
    const char* name;
    void (*prepare)(const std::string& logDir);
  } cases[] = {
      {"log file on a full device",
       [](const std::string& dir) {
         std::filesystem::create_directory(dir);
         std::filesystem::create_symlink("/dev/full", dir + "/KvAgent.log");
       }},
      {"log directory is a file",
       [](const std::string& dir) { std::ofstream(dir) << "not a directory"; }},
      {"log directory missing", [](const std::string&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHost local;
    const std::string logDir = local.Directory() + "/logs";
    c.prepare(logDir);
    local.SetEnvironment("KV_LOG_DIR", logDir);
    ASSERT_GT(local.StartWorker(), 0);
    ASSERT_EQ(local.InstallAndStart(), "");
    ASSERT_TRUE(local.WaitForText("worker.log", "dispatch connected"));
    // Every failed relay writes trace lines: a few hundred of them must not stall anything.
    ProcessResult relay = local.Run("relayclient", {"--count", "200", "result=0x12345"});
    EXPECT_EQ(relay.status, 1) << relay.output;
    ProcessResult hello = local.Run("relayclient", {"hello"});
    EXPECT_EQ(hello.status, 0) << hello.output << local.Run("sc", {"events"}).output;
    ProcessResult stop = local.Run("KvAgent", {"-stop"});
    EXPECT_EQ(stop.status, 0) << stop.output;
    EXPECT_EQ(StoppedExitCode(local), "0");
    EXPECT_FALSE(std::filesystem::exists(local.Bin() + "/KvAgent.log"))
        << "the log moved beside the program";
  }
}

// A failed install whose marker cannot be written still ends with the install's code.
TEST_F(AgentFaults, ReadOnlyMarkerFileIsLeftAloneByAFailedInstall) {
  host.Remove("Transmit.dll");
  const std::string marker = host.Bin() + "/KvConfig.ini";
  const std::string old = "[Product]\r\nChannel=stable\r\n";
  std::ofstream(marker, std::ios::binary) << old;
  ASSERT_EQ(chmod(marker.c_str(), 0444), 0);
  ProcessResult run = host.Run("KvAgent", {"-i"});
  EXPECT_EQ(run.status, 0x10) << run.output;  // 0x05B06110: no service-control interface
  EXPECT_EQ(host.ReadFile("KvConfig.ini"), old);
  struct stat status {};
  ASSERT_EQ(stat(marker.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0444u);
  std::vector<std::string> log = host.LogMessages();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(std::regex_match(log.back(), std::regex(R"(FUN-->wWinMain,.*06110.*)")))
      << log.back();
}

// A module crashing inside a call of the service process itself: the dump lies beside the
// executable and the service manager sees the service gone.
TEST_F(AgentFaults, ModuleCrashingInTheServiceProcessLeavesTheDump) {
  host.UseFake("Transmit");
  host.SetEnvironment("KV_FAKE_CRASH", "OpenEventLog");
  ProcessResult create = host.Run("sc", {"create", "KvAgent", "binPath=", host.Bin() + "/KvAgent"});
  ASSERT_EQ(create.status, 0) << create.output;
  ASSERT_EQ(host.ConfigureService().status, 0);
  host.Run("sc", {"start", "KvAgent"});
  EXPECT_TRUE(WaitForStopped(host)) << Query(host);
  std::string dump = host.ReadFile("dump6.dmp");
  ASSERT_GT(dump.size(), 1000u);
  EXPECT_EQ(dump.substr(0, 4), "MDMP");
  host.Run("sc", {"delete", "KvAgent"});
}

// The stopped state does not wait for the relay's release: the service manager is told at once,
// and the process ends once the transports' threads have.
TEST_F(AgentFaults, StoppedIsReportedBeforeTheRelayIsReleased) {
  host.UseFake("Transmit");
  host.UseFake("Dispatch");
  const std::string go = host.Directory() + "/release";
  host.SetEnvironment("KV_FAKE_HOLD_RELEASE", go);
  struct LetGo {
    std::string path;
    ~LetGo() { std::ofstream(path) << "go"; }  // however the test ends, the process may end
  } letGo{go};
  ProcessResult create = host.Run("sc", {"create", "KvAgent", "binPath=", host.Bin() + "/KvAgent"});
  ASSERT_EQ(create.status, 0) << create.output;
  ASSERT_EQ(host.ConfigureService().status, 0);
  ASSERT_EQ(host.Run("sc", {"start", "KvAgent"}).status, 0);
  ASSERT_TRUE(WaitForState(host, "RUNNING")) << Query(host);
  host.Run("sc", {"stop", "KvAgent"});
  EXPECT_TRUE(WaitForStopped(host)) << Query(host);
  host.Run("sc", {"delete", "KvAgent"});
}

}  // namespace
