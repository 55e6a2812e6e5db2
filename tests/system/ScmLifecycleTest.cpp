// The service manager's lifecycle end to end, through build/bin/sc: what reaches the service
// (start arguments, environment), failure actions after a crash, and the host's boot and
// shutdown.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/system/ScRunner.h"
#include "tests/system/ScmTestRoot.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

pid_t ReadPid(const std::string& path) {
  long pid = 0;
  std::ifstream(path) >> pid;
  return static_cast<pid_t>(pid);
}

class ScmLifecycleTest : public ::testing::Test {
 protected:
  // A sample service with its process id in DIR/NAME.pid and the variables as its own.
  void Create(const std::string& name, const std::string& start,
              std::vector<std::string> variables) {
    Outcome created = Sc({"create", name, "binPath=", KV_SAMPLE_SERVICE, "start=", start});
    ASSERT_EQ(created.exitStatus, 0) << created.out;
    variables.push_back("KV_SAMPLE_PIDFILE=" + PidFile(name));
    std::vector<std::string> words = {"config", name};
    for (const std::string& variable : variables) {
      words.push_back("env=");
      words.push_back(variable);
    }
    Outcome configured = Sc(words);
    ASSERT_EQ(configured.exitStatus, 0) << configured.out;
  }

  std::string PidFile(const std::string& name) const { return root_.dir() + "/" + name + ".pid"; }

  bool WaitFor(const std::string& name, const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (Contains(Sc({"query", name}).out, text)) return true;
      usleep(10000);
    }
    return false;
  }

  // Waits until the service runs in a process other than notPid; its process id, or 0.
  pid_t WaitForRunningProcess(const std::string& name, pid_t notPid) {
    for (int i = 0; i < 1000; ++i) {
      pid_t pid = ReadPid(PidFile(name));
      if (pid > 0 && pid != notPid && Contains(Sc({"query", name}).out, "4  RUNNING")) return pid;
      usleep(10000);
    }
    return 0;
  }

  void Stop(const std::string& name) {
    Outcome stopped = Sc({"stop", name});
    EXPECT_EQ(stopped.exitStatus, 0) << stopped.out;
    EXPECT_TRUE(WaitFor(name, "1  STOPPED"));
  }

  ScmTestRoot root_;
};

TEST_F(ScmLifecycleTest, StartArgumentsFollowTheServiceName) {
  Create("KvSample", "demand", {});
  struct Case {
    std::vector<std::string> arguments;
    const char* argv;
  } cases[] = {
      {{}, "KvSample\n"},
      {{"one"}, "KvSample\none\n"},
      {{"two words", "-x", "\xc3\xa9t\xc3\xa9"}, "KvSample\ntwo words\n-x\n\xc3\xa9t\xc3\xa9\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.argv);
    std::vector<std::string> words = {"start", "KvSample"};
    words.insert(words.end(), row.arguments.begin(), row.arguments.end());
    Outcome started = Sc(words);
    ASSERT_EQ(started.exitStatus, 0) << started.out;
    ASSERT_TRUE(WaitFor("KvSample", "4  RUNNING"));
    EXPECT_EQ(ReadText(PidFile("KvSample") + ".argv"), row.argv);
    Stop("KvSample");
    ASSERT_TRUE(root_.WaitUntilNothingRuns(10000));
  }
}

// Whoever runs `sc start` gives the service nothing of its own environment: the service gets
// the manager's, the root's settings and its own variables, which win.
TEST_F(ScmLifecycleTest, ServiceEnvironmentIsTheManagersAndItsOwn) {
  ASSERT_EQ(mkdir(root_.root().c_str(), 0700), 0);
  std::ofstream(root_.root() + "/environment")
      << "# settings for every service\nKV_MANAGER_WIDE=1\nKV_OVERRIDDEN=manager\n";
  Create("KvSample", "demand", {"KV_OWN=yes", "KV_OVERRIDDEN=service", "KV_EMPTY="});
  setenv("KV_CALLER_ONLY", "1", 1);
  Outcome started = Sc({"start", "KvSample"});
  unsetenv("KV_CALLER_ONLY");
  ASSERT_EQ(started.exitStatus, 0) << started.out;
  ASSERT_TRUE(WaitFor("KvSample", "4  RUNNING"));
  std::string environment = "\n" + ReadText(PidFile("KvSample") + ".env");
  struct Case {
    std::string line;
    bool present;
  } cases[] = {
      {"\nKV_OWN=yes\n", true},
      {"\nKV_EMPTY=\n", true},
      {"\nKV_MANAGER_WIDE=1\n", true},
      {"\nKV_OVERRIDDEN=service\n", true},
      {"\nKV_OVERRIDDEN=manager\n", false},
      {"\nKV_SCM_ROOT=" + root_.root() + "\n", true},
      {"\nKV_CALLER_ONLY=", false},
      // Set in this test's own process by the test root.
      {"\nKV_SAMPLE_PIDFILE=" + root_.dir() + "/sample.pid\n", false},
      {"\nPATH=", true},
      {"\nHOME=", true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(Contains(environment, row.line), row.present) << environment;
  }
  Stop("KvSample");
}

// Nor its working directory: the service starts in "/" wherever sc ran.
TEST_F(ScmLifecycleTest, ServiceStartsInTheRootDirectoryWhereverItsStarterIs) {
  Create("KvSample", "demand", {});
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(root_.dir().c_str()), 0);
  Outcome started = Sc({"start", "KvSample"});
  ASSERT_EQ(chdir(here), 0);
  ASSERT_EQ(started.exitStatus, 0) << started.out;
  pid_t pid = WaitForRunningProcess("KvSample", 0);
  ASSERT_GT(pid, 0);
  char directory[4096] = {};
  std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  ASSERT_GT(readlink(link.c_str(), directory, sizeof directory - 1), 0);
  EXPECT_STREQ(directory, "/");
  Stop("KvSample");
}

// A service that dies is restarted as its failure actions say: the first failure restarts it
// after the delay, the second takes the second action (none) and it stays stopped.
TEST_F(ScmLifecycleTest, CrashIsFollowedByTheFailureActions) {
  Create("KvSample", "demand", {});
  Outcome configured =
      Sc({"failure", "KvSample", "reset=", "86400", "actions=", "restart/50/none/0"});
  ASSERT_EQ(configured.exitStatus, 0) << configured.out;
  EXPECT_EQ(Sc({"qfailure", "KvSample"}).out,
            "[SC] QueryServiceConfig2 SUCCESS\n\n"
            "SERVICE_NAME: KvSample\n"
            "        RESET_PERIOD (in seconds)    : 86400\n"
            "        REBOOT_MESSAGE               : \n"
            "        COMMAND_LINE                 : \n"
            "        FAILURE_ACTIONS              : RESTART -- Delay = 50 milliseconds.\n"
            "                                       NONE -- Delay = 0 milliseconds.\n");
  ASSERT_EQ(Sc({"start", "KvSample"}).exitStatus, 0);
  pid_t first = WaitForRunningProcess("KvSample", 0);
  ASSERT_GT(first, 0);

  struct Case {
    const char* what;
    bool restarted;
  } kills[] = {{"first failure: restart", true}, {"second failure: none", false}};
  pid_t running = first;
  for (const Case& row : kills) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(kill(running, SIGKILL), 0);
    if (row.restarted) {
      running = WaitForRunningProcess("KvSample", running);
      ASSERT_GT(running, 0);
    } else {
      ASSERT_TRUE(root_.WaitUntilNothingRuns(10000));
      Outcome query = Sc({"query", "KvSample"});
      EXPECT_TRUE(Contains(query.out, "1  STOPPED")) << query.out;
      EXPECT_TRUE(Contains(query.out, "WIN32_EXIT_CODE    : 1067  (0x42b)")) << query.out;
    }
  }
  // The restart continues the run's history after the failure it followed.
  EXPECT_TRUE(Contains(ScHistory("KvSample").out,
                       "state=1 accepted=0x0 checkpoint=0 waithint=0 exit=0x42b\n"
                       "state=2 accepted=0x0 checkpoint=1 waithint=0 exit=0x0\n"));
}

// Failure actions changed while the service runs apply to its next failure, as on Windows.
TEST_F(ScmLifecycleTest, FailureActionsChangedWhileRunningApplyToTheNextFailure) {
  Create("KvSample", "demand", {});
  ASSERT_EQ(Sc({"start", "KvSample"}).exitStatus, 0);
  pid_t first = WaitForRunningProcess("KvSample", 0);
  ASSERT_GT(first, 0);
  Outcome configured = Sc({"failure", "KvSample", "reset=", "86400", "actions=", "restart/50"});
  ASSERT_EQ(configured.exitStatus, 0) << configured.out;
  ASSERT_EQ(kill(first, SIGKILL), 0);
  pid_t second = WaitForRunningProcess("KvSample", first);
  EXPECT_GT(second, 0);
  Stop("KvSample");
}

// The host's start begins every failure count anew: the first failure after it takes the first
// action again, though the reset period has not passed.
TEST_F(ScmLifecycleTest, BootStartsTheFailureCountsAgain) {
  Create("KvSample", "demand", {});
  ASSERT_EQ(
      Sc({"failure", "KvSample", "reset=", "86400", "actions=", "restart/50/none/0"}).exitStatus,
      0);
  ASSERT_EQ(Sc({"start", "KvSample"}).exitStatus, 0);
  pid_t first = WaitForRunningProcess("KvSample", 0);
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  pid_t restarted = WaitForRunningProcess("KvSample", first);
  ASSERT_GT(restarted, 0);
  Stop("KvSample");
  ASSERT_TRUE(root_.WaitUntilNothingRuns(10000));
  EXPECT_EQ(Sc({"hostboot"}).exitStatus, 0);
  ASSERT_EQ(Sc({"start", "KvSample"}).exitStatus, 0);
  pid_t again = WaitForRunningProcess("KvSample", restarted);
  ASSERT_GT(again, 0);
  ASSERT_EQ(kill(again, SIGKILL), 0);
  EXPECT_GT(WaitForRunningProcess("KvSample", again), 0) << "the first action again: a restart";
  Stop("KvSample");
}

TEST_F(ScmLifecycleTest, BootStartsTheAutoStartServices) {
  struct Case {
    const char* name;
    const char* start;
    bool runs;
  } cases[] = {
      {"KvAutoA", "auto", true},
      {"KvDemand", "demand", false},
      {"KvDisabled", "disabled", false},
      {"KvAutoB", "auto", true},
  };
  for (const Case& row : cases) Create(row.name, row.start, {});
  Outcome boot = Sc({"hostboot"});
  EXPECT_EQ(boot.exitStatus, 0) << boot.out;
  EXPECT_EQ(boot.out, "[SC] StartService KvAutoA SUCCESS\n[SC] StartService KvAutoB SUCCESS\n");
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    if (row.runs) {
      EXPECT_TRUE(WaitFor(row.name, "4  RUNNING"));
    } else {
      EXPECT_TRUE(Contains(Sc({"query", row.name}).out, "1  STOPPED"));
    }
  }
  // Running already is a failure of that one start, as at a second boot.
  Outcome again = Sc({"hostboot"});
  EXPECT_EQ(again.exitStatus, 1056 & 0xFF);  // the first failure's error, as sc exits
  EXPECT_TRUE(Contains(again.out, "[SC] StartService KvAutoA FAILED 1056\n")) << again.out;
  for (const Case& row : cases) {
    if (row.runs) Stop(row.name);
  }
}

// The shutdown goes to every service that accepts it, at once; one that does not stop within
// the time, and one that does not accept the control, are ended, and neither is restarted.
TEST_F(ScmLifecycleTest, ShutdownStopsWhatItCanAndEndsTheRest) {
  struct Case {
    const char* name;
    std::vector<std::string> variables;
    const char* outcome;
    const char* exitLine;
  } cases[] = {
      {"KvStops",
       {"KV_SAMPLE_ACCEPT=0x5"},
       "[SC] Shutdown KvStops SUCCESS\n",
       "WIN32_EXIT_CODE    : 0  (0x0)"},
      {"KvIgnores",
       {"KV_SAMPLE_ACCEPT=0x5", "KV_SAMPLE_MODE=ignore-shutdown"},
       "[SC] Shutdown KvIgnores FAILED 1053\n",
       "WIN32_EXIT_CODE    : 1067  (0x42b)"},
      {"KvRefuses",
       {"KV_SAMPLE_ACCEPT=0x1"},
       "[SC] Shutdown KvRefuses FAILED 1052\n",
       "WIN32_EXIT_CODE    : 1067  (0x42b)"},
  };
  for (const Case& row : cases) {
    Create(row.name, "demand", row.variables);
    ASSERT_EQ(Sc({"failure", row.name, "reset=", "86400", "actions=", "restart/0"}).exitStatus, 0);
    ASSERT_EQ(Sc({"start", row.name}).exitStatus, 0);
    ASSERT_TRUE(WaitFor(row.name, "4  RUNNING"));
  }
  Outcome shutdown = Sc({"hostshutdown", "500"});
  EXPECT_EQ(shutdown.exitStatus, 0) << shutdown.out;
  // sc returns once every monitor has recorded its end and let go of its lock; the process
  // itself may take a moment more to exit (a sanitizer's exit is slow), never long.
  EXPECT_TRUE(root_.WaitUntilNothingRuns(5000));
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(Contains(shutdown.out, row.outcome)) << shutdown.out;
    Outcome query = Sc({"query", row.name});
    EXPECT_TRUE(Contains(query.out, "1  STOPPED")) << query.out;
    EXPECT_TRUE(Contains(query.out, row.exitLine)) << query.out;
  }
}

}  // namespace
