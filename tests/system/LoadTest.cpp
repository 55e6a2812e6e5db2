// Many relay clients at once while the stop control arrives: the service stops promptly, every
// client ends with all its replies or one clear failure, and no program of the run leaves a
// sanitizer report (leaks under the asan preset, races under tsan).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "tests/system/AgentHost.h"
#include "tests/system/RelayClients.h"
#include "tests/system/ScmTestRoot.h"

namespace {

constexpr int kClients = 64;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitized programs relay several times slower; fewer messages keep the test within a minute
// on two cores. The stop still arrives while every client is busy.
constexpr int kMessages = 1000;
#else
constexpr int kMessages = 10000;
#endif

// How a client may end when the service goes away under it or the relay is full.
const std::set<std::uint32_t> kClearFailures = {
    0x92208,  // the Transmit side hung up: the service stopped, or refused one connection too many
    0x92209,  // the client's own connection was shut
    0x40209,  // Transmit: the stop had ended its deliveries when the request came
    0x50202,  // Dispatch: already closed by the stop when the request came
    0x50206,  // Dispatch: no worker attached any more
    0x50208,  // Dispatch: the worker's connection went before the reply
    0x50209,  // Dispatch: closed while the request waited (the stop)
    0x5020E,  // Dispatch: the agent's queue for a connection was full
    0x9020E,  // the worker's queue for the relay connection was full
};

std::vector<std::string> SanitizerReports(const std::string& directory) {
  std::vector<std::string> reports;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().filename().string().rfind("sanitizer.", 0) != 0) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    reports.push_back(entry.path().string() + ":\n" + text.str());
  }
  return reports;
}

TEST(AgentLoad, StopArrivesUnderFullRelayLoad) {
  AgentHost host;
  // Sanitizer reports of the agent, the monitor and the worker land here instead of on their
  // standard error, which the service manager sends to /dev/null.
  const std::string reports = host.Directory() + "/sanitizer";
  host.SetEnvironment("ASAN_OPTIONS", "log_path=" + reports + ":detect_leaks=1");
  host.SetEnvironment("TSAN_OPTIONS", "log_path=" + reports);
  ASSERT_GT(host.StartWorker(), 0);
  ASSERT_EQ(host.InstallAndStart(), "");
  ASSERT_TRUE(host.WaitForText("worker.log", "dispatch connected"));
  const pid_t service = host.ServicePid();
  ASSERT_GT(service, 0);

  std::map<std::uint32_t, int> endings;
  int replies = 0, complete = 0;
  std::chrono::milliseconds stopTook{};
  {
    RelayClients clients(host.Directory() + "/ipc", kClients, kMessages);
    // The stop comes a quarter of the way through, or after ten seconds of a slow relay.
    clients.WaitForReplies(kClients * kMessages / 4, 10000);
    ASSERT_GT(clients.Replies(), 0) << "nothing was relayed before the stop";
    auto before = std::chrono::steady_clock::now();
    ProcessResult stop = host.Run("KvAgent", {"-stop"});
    stopTook = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - before);
    EXPECT_EQ(stop.status, 0) << stop.output;
    ASSERT_TRUE(clients.Finish(30000)) << "a client still waits for a reply after the stop";
    for (const ClientOutcome& outcome : clients.Outcomes()) {
      replies += outcome.replies;
      if (outcome.ending == 0) {
        EXPECT_EQ(outcome.replies, kMessages);
        ++complete;
      } else {
        ++endings[Kind(outcome.ending)];
        EXPECT_EQ(kClearFailures.count(Kind(outcome.ending)), 1u) << std::hex << outcome.ending;
      }
    }
  }
  std::ostringstream summary;
  summary << replies << " replies; " << complete << " clients complete";
  for (const auto& [kind, count] : endings)
    summary << "; " << count << " ended by 0x" << std::hex << kind << std::dec;
  summary << "; stop took " << stopTook.count() << " ms";
  std::cout << summary.str() << "\n";
  EXPECT_LT(stopTook.count(), 10000)
      << summary.str();  // far below one 5-second wait slice plus start-up of sc

  std::string history = host.Run("sc", {"history", "KvAgent"}).output;
  EXPECT_TRUE(std::regex_search(history, std::regex("state=1 [^\n]*exit=0x0\n$"))) << history;
  EXPECT_NE(host.Run("sc", {"query", "KvAgent"}).output.find("STOPPED"), std::string::npos);
  // The agent and its monitor are gone (their leak checks ran at exit) before the reports are read.
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = !Alive(service) && !AnyMonitorRuns(host.Root() + "/run");
    if (!gone) usleep(10000);
  }
  ASSERT_TRUE(gone) << "the agent or its monitor still runs after the stop";
  for (const std::string& report : SanitizerReports(host.Directory())) ADD_FAILURE() << report;
}

}  // namespace
