// The built KvAgent installed under a private service manager with the worker running: the
// whole life, every control of the control table and the relay, driven through sc.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/system/AgentHost.h"

// KV_ACCEPTED, the controls the agent accepts as its status reports show them, comes from
// tests/TestFacts.cmake.

namespace {

// Drives the installed agent through sc and the agent's own options, then checks the status
// history, the event list and the commands in the worker's log. The fixture starts the worker
// first, and Start then installs and starts the agent and waits for the two to connect. Results
// arrive from separate processes, so several checks poll before they compare. Tests that need a
// broken or workerless setup make a host of their own beside the fixture's, and the AgentInstall
// tests do without the fixture.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class AgentService : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests can count on a
  // listening worker.
  void SetUp() override { ASSERT_GT(host.StartWorker(), 0); }
  void Start() {
    ASSERT_EQ(host.InstallAndStart(), "");
    // -start succeeds even with no worker, as StopWithoutWorkerCarriesTheStartupFailure shows, so
    // the worker's log is what proves the connection.
    ASSERT_TRUE(host.WaitForText("worker.log", "dispatch connected"));
  }
  std::string Control(const std::string& code, const std::string& eventType = "") {
    std::vector<std::string> arguments{"control", "KvAgent", code};
    if (!eventType.empty()) arguments.push_back(eventType);
    ProcessResult run = host.Run("sc", arguments);
    std::smatch match;
    std::regex result("handler result: (\\d+)");
    // Gives the handler's result as decimal text; without one the whole output comes back, which
    // matches no expected number and shows in the failure message.
    return std::regex_search(run.output, match, result) ? match[1].str()
                                                        : "no result: " + run.output;
  }
  std::vector<std::string> History() {
    return Lines(host.Run("sc", {"history", "KvAgent"}).output);
  }
  // "id=N type=N text" of every event, oldest first.
  std::vector<std::string> Events() {
    std::vector<std::string> events;
    // sc prints the type before the id and the two are swapped below: type=4 id=100 text="The
    // KvAgent service was installed." becomes 100 4 The KvAgent service was installed. The greedy
    // text group runs to the line's last quote.
    std::regex event(R"(type=(\d+) id=(\d+) text="(.*)\")");
    for (const auto& line : Lines(host.Run("sc", {"events"}).output)) {
      std::smatch match;
      if (std::regex_search(line, match, event))
        events.push_back(match[2].str() + " " + match[1].str() + " " + match[3].str());
    }
    return events;
  }
  // Command codes the worker received, in order.
  std::vector<int> Commands() {
    std::vector<int> commands;
    std::regex packet(R"(packet command=(\d+))");
    for (const auto& line : Lines(host.ReadFile("../worker.log"))) {
      std::smatch match;
      if (std::regex_search(line, match, packet)) commands.push_back(std::stoi(match[1]));
    }
    return commands;
  }
  bool WaitForCommands(std::size_t count) {
    // Polls for up to 500 waits of 10 ms, about five seconds. More commands than asked for also
    // pass, so a caller that needs the exact set compares the list itself.
    for (int i = 0; i < 500 && Commands().size() < count; ++i) usleep(10000);
    return Commands().size() >= count;
  }
  AgentHost host;
};

TEST_F(AgentService, NormalLife) {
  Start();
  ProcessResult stop = host.Run("KvAgent", {"-stop"});
  EXPECT_EQ(stop.status, 0) << stop.output;
  // The states are the Windows ones: 2 start pending, 4 running, 3 stop pending, 1 stopped. The
  // whole history is compared, so a report too many or too few fails, and both of the equal
  // state=3 lines are required.
  EXPECT_EQ(History(), (std::vector<std::string>{
                           "state=2 accepted=0x0 checkpoint=1 waithint=0 exit=0x0",
                           "state=4 " KV_ACCEPTED " checkpoint=0 waithint=0 exit=0x0",
                           "state=3 " KV_ACCEPTED " checkpoint=2 waithint=0 exit=0x0",
                           "state=3 " KV_ACCEPTED " checkpoint=2 waithint=0 exit=0x0",
                           "state=1 " KV_ACCEPTED " checkpoint=0 waithint=0 exit=0x0",
                       }));
  // Event 107 has type 4, information, for a zero code; other tests expect type 1, error, for a
  // nonzero one.
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"100 4 The KvAgent service was installed.",
                                      "105 4 The service was started.",
                                      "108 4 The service was stopped.", "107 4 Debug: Ret=(0x0)"}));
  EXPECT_NE(
      host.ReadFile("../worker.log").find("packet command=8 timeout=180000 size=312 valid=yes"),
      std::string::npos);
}

TEST_F(AgentService, ControlTable) {
  Start();
  // The rows share one service process and their order counts: 128 sends command 6, so event 5 of
  // control 14 after it sends nothing, while 129 and event 6 of control 14 send 7 each time.
  struct Row {
    std::string code, eventType, result;
    std::vector<int> commands;  // new commands at the worker
  } rows[] =
      {
          {"4", "", "0", {}},     {"128", "", "0", {6}},
          {"14", "5", "0", {}},  // the logon command goes out once per process
          {"129", "", "0", {7}},  {"14", "6", "0", {7}},
          {"14", "7", "0", {}},   {"130", "", "0", {9}},
          {"131", "", "120", {}}, {"255", "", "120", {}},
          {"13", "0", "0", {14}},  // the worker is idle: the suspend may proceed
          {"13", "7", "0", {}},
      };
  // The start-up command goes out after running is reported; the table starts once it is in.
  ASSERT_TRUE(WaitForCommands(1));
  std::size_t seen = Commands().size();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code + " " + row.eventType);
    EXPECT_EQ(Control(row.code, row.eventType), row.result);
    // A row without commands returns at once here, so a stray late command would show up in a
    // later row's comparison.
    ASSERT_TRUE(WaitForCommands(seen + row.commands.size()));
    std::vector<int> commands = Commands();
    EXPECT_EQ(std::vector<int>(commands.begin() + seen, commands.end()), row.commands);
    seen = commands.size();
  }
  // A task running on the worker denies the suspend, also after a failed suspend.
  std::ofstream(host.Directory() + "/ipc/task-running") << "";
  // The task-running file is what makes the difference: the same control gave 0 in the table.
  EXPECT_EQ(Control("13", "0"), "170");
  EXPECT_EQ(Control("13", "2"), "170");
  std::filesystem::remove(host.Directory() + "/ipc/task-running");
  EXPECT_EQ(Control("13", "2"), "0");
  // Still running after all of them; the unsupported ones left one event 106 each.
  EXPECT_NE(host.Run("sc", {"query", "KvAgent"}).output.find("RUNNING"), std::string::npos);
  auto events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(),
                       "106 1 The service received an unsupported request."),
            2);
  // Shutdown: the command first, then the stop.
  EXPECT_EQ(Control("5"), "0");
  ASSERT_TRUE(WaitForCommands(seen + 1));
  EXPECT_EQ(Commands().back(), 9);
  // The control may return before the service has stopped, so the last report is polled for; the
  // blank after state=1 ends the number.
  for (int i = 0; i < 500 && History().back().rfind("state=1 ", 0) != 0; ++i) usleep(10000);
  EXPECT_EQ(History().back(), "state=1 " KV_ACCEPTED " checkpoint=0 waithint=0 exit=0x0");
}

// A system shutdown reaches the service process as a console event (SIGTERM here): the console
// handler that ServiceMain installed sends the shutdown command, then lets the event end the
// process.
TEST_F(AgentService, ConsoleShutdownEventSendsTheShutdownCommand) {
  Start();
  ASSERT_TRUE(WaitForCommands(1));
  const pid_t service = host.ServicePid();
  // ServicePid gives -1 when it finds no entry line, and kill with -1 would signal every process
  // the user may signal, so this must stop the test first.
  ASSERT_GT(service, 0) << host.ReadFile("KvAgent.log");
  std::size_t seen = Commands().size();
  ASSERT_EQ(kill(service, SIGTERM), 0);
  ASSERT_TRUE(WaitForCommands(seen + 1));
  EXPECT_EQ(Commands().back(), 9);
  // WaitForText takes paths from the host's directory, unlike ReadFile, hence the bin/ prefix.
  EXPECT_TRUE(host.WaitForText("bin/KvAgent.log", "Agent Ctrl ShutDown Event!"));
}

TEST_F(AgentService, RelaysBothWaysAndReportsNonZeroResults) {
  Start();
  ProcessResult echo = host.Run("relayclient", {"--show", "hello"});
  EXPECT_EQ(echo.status, 0) << echo.output;
  EXPECT_NE(echo.output.find("result=0x0"), std::string::npos) << echo.output;
  EXPECT_NE(echo.output.find("hello"), std::string::npos) << echo.output;
  ProcessResult failing = host.Run("relayclient", {"result=0x12345"});
  EXPECT_NE(failing.output.find("result=0x12345"), std::string::npos) << failing.output;
  auto events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "107 1 Debug: Ret=(0x12345)"), 1);
}

TEST_F(AgentService, FailedStartNeverReportsRunning) {
  struct Case {
    const char* name;
    std::uint32_t number;  // low 20 bits of the exit code
  } cases[] = {{"no Dispatch module", 0x06110}, {"endpoint directory open to others", 0x5020a}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHost local;
    if (c.number == 0x06110) {
      local.Remove("Dispatch.dll");
    } else {
      // Adds read for others to the 0700 the host gave the directory, making it 0704.
      std::filesystem::permissions(local.Directory() + "/ipc", std::filesystem::perms::others_read,
                                   std::filesystem::perm_options::add);
    }
    ASSERT_EQ(local.Run("KvAgent", {"-i"}).status, 0);
    ProcessResult start = local.Run("KvAgent", {"-start"});
    EXPECT_NE(start.status, 0);
    std::vector<std::string> history = Lines(local.Run("sc", {"history", "KvAgent"}).output);
    // Two reports, start pending and stopped, leave no room for a running one.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0], "state=2 accepted=0x0 checkpoint=1 waithint=0 exit=0x0");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        history[1], match,
        std::regex("state=1 " KV_ACCEPTED " checkpoint=0 waithint=0 exit=0x([0-9a-f]+)")))
        << history[1];
    // The upper 12 bits are masked off, so the test does not depend on them; the event below must
    // still carry the full code.
    EXPECT_EQ(std::stoul(match[1], nullptr, 16) & 0xFFFFF, c.number);
    std::string events = local.Run("sc", {"events"}).output;
    EXPECT_NE(events.find("type=1 id=107 text=\"Debug: Ret=(0x" + match[1].str() + ")\""),
              std::string::npos)
        << events;
    EXPECT_EQ(events.find("id=105"), std::string::npos);
  }
}

TEST_F(AgentService, StopWithoutWorkerCarriesTheStartupFailure) {
  // The fixture's worker belongs to another host with its own ipc directory, so this agent finds
  // none.
  AgentHost local;
  ASSERT_EQ(local.Run("KvAgent", {"-i"}).status, 0);
  ASSERT_EQ(local.Run("KvAgent", {"-start"}).status, 0);
  ASSERT_EQ(local.Run("KvAgent", {"-stop"}).status, 0);
  std::vector<std::string> history = Lines(local.Run("sc", {"history", "KvAgent"}).output);
  ASSERT_FALSE(history.empty());
  std::smatch match;
  ASSERT_TRUE(std::regex_match(history.back(), match, std::regex("state=1 .* exit=0x([0-9a-f]+)")))
      << history.back();
  EXPECT_NE(match[1].str(), "0");
  EXPECT_NE(local.Run("sc", {"events"})
                .output.find("type=1 id=107 text=\"Debug: Ret=(0x" + match[1].str()),
            std::string::npos);
}

// -i installs the agent as Windows has it: auto-start, so the host's start starts it, with three
// restarts as its failure actions; the host's shutdown stops it through its shutdown control.
TEST_F(AgentService, StartsAtBootAndStopsAtShutdown) {
  ASSERT_EQ(host.Run("KvAgent", {"-i"}).status, 0);
  // sc boot does not pass through Run's -start case, so the service's environment has to be set
  // explicitly before it.
  ASSERT_EQ(host.ConfigureService().status, 0);
  std::string failure = host.Run("sc", {"qfailure", "KvAgent"}).output;
  EXPECT_NE(failure.find("RESET_PERIOD (in seconds)    : 86400\n"), std::string::npos) << failure;
  EXPECT_NE(failure.find(
                "RESTART -- Delay = 60000 milliseconds.\n"
                "                                       RESTART -- Delay = 60000 milliseconds.\n"
                "                                       RESTART -- Delay = 60000 milliseconds.\n"),
            std::string::npos)
      << failure;
  ProcessResult boot = host.Run("sc", {"boot"});
  EXPECT_EQ(boot.output, "[SC] StartService KvAgent SUCCESS\n");
  ASSERT_TRUE(host.WaitForText("worker.log", "dispatch connected"));
  ProcessResult shutdown = host.Run("sc", {"shutdown"});
  EXPECT_EQ(shutdown.output, "[SC] Shutdown KvAgent SUCCESS\n");
  // Read without polling, so the test counts on sc shutdown returning after the service's last
  // report.
  std::vector<std::string> history = History();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back(), "state=1 " KV_ACCEPTED " checkpoint=0 waithint=0 exit=0x0");
}

TEST(AgentInstall, ActionsUnderTheServiceManager) {
  AgentHost host;
  auto events = [&] { return host.Run("sc", {"events"}).output; };
  EXPECT_EQ(host.Run("KvAgent", {"-i"}).status, 0);
  std::string query = host.Run("sc", {"query", "KvAgent"}).output;
  EXPECT_NE(query.find("STATE              : 1  STOPPED"), std::string::npos) << query;
  EXPECT_NE(events().find("id=100 text=\"The KvAgent service was installed.\""), std::string::npos);
  std::string afterFirst = events();
  // A second install succeeds and adds no event, and so does a second removal below.
  EXPECT_EQ(host.Run("KvAgent", {"-i"}).status, 0);
  EXPECT_EQ(events(), afterFirst);
  EXPECT_EQ(host.Run("KvAgent", {"-v"}).status, 0);
  EXPECT_EQ(host.Run("KvAgent", {"-u"}).status, 0);
  EXPECT_NE(events().find("id=101 text=\"The KvAgent service was removed.\""), std::string::npos);
  std::string afterRemove = events();
  EXPECT_EQ(host.Run("KvAgent", {"-u"}).status, 0);
  EXPECT_EQ(events(), afterRemove);
  EXPECT_NE(host.Run("KvAgent", {"-v"}).status, 0);
  std::smatch match;
  std::string results = host.ReadFile("KvAgent.results");
  // Takes the first code in the results file, so the test counts on the earlier runs having
  // written none.
  ASSERT_TRUE(std::regex_search(results, match, std::regex("code=0x([0-9a-f]+)"))) << results;
  std::vector<std::string> log = host.LogMessages();
  EXPECT_NE(log.back().find("Ret=0x" + match[1].str() + "("), std::string::npos) << log.back();
}

TEST(AgentInstall, FailedInstallMarksAndReportsNoEvent) {
  AgentHost host;
  // The root is still an empty directory here, which remove can delete; the plain file put in its
  // place cannot hold the manager's entries.
  std::filesystem::remove(host.Root());
  std::ofstream(host.Root()) << "a file where the root should be";
  EXPECT_NE(host.Run("KvAgent", {"-i"}).status, 0);
  std::string marker = host.ReadFile("KvConfig.ini");
  EXPECT_TRUE(std::regex_search(marker, std::regex("\\[Install\\]\r\nService=-?\\d+\r\n")))
      << marker;
  EXPECT_EQ(host.ReadFile("KvAgent.results"), "");
  EXPECT_EQ(host.ReadFile("../root"), "a file where the root should be");
}

}  // namespace
