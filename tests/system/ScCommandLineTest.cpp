// sc as an administrator meets it: each mistake named with the verb's own usage, failures told
// apart by the exit status (the Win32 error's low byte), and the verbs that show a service's
// configuration, process and events.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Win32.h"
#include "tests/system/ScRunner.h"
#include "tests/system/ScmTestRoot.h"

namespace {

constexpr int kSyntax = 87;  // ERROR_INVALID_PARAMETER

SplitOutcome RunSc(const std::vector<std::string>& words,
                   const std::vector<std::string>* environment = nullptr) {
  std::vector<std::string> command = {KV_SC_PROGRAM};
  command.insert(command.end(), words.begin(), words.end());
  return RunSplit(command, environment);
}

class ScCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    SplitOutcome created = RunSc({"create", "KvSample", "binPath=", KV_SAMPLE_SERVICE,
                                  "DisplayName=", "Sample", "start=", "demand"});
    ASSERT_EQ(created.exitStatus, 0) << created.out << created.err;
  }
  void TearDown() override {
    RunSc({"stop", "KvSample"});
    EXPECT_TRUE(root_.WaitUntilNothingRuns(10000));
    RunSc({"delete", "KvSample"});
  }
  ScmTestRoot root_;
};

TEST_F(ScCommandLine, EachMistakeNamesItsArgumentWithTheVerbsUsage) {
  const std::string create =
      "usage: sc create NAME binPath= PATH [DisplayName= TEXT] [start= demand|auto|disabled] "
      "[type= own]\n";
  const std::string control =
      "usage: sc control NAME CODE|stop|pause|continue|interrogate|shutdown|paramchange|power|"
      "session [EVENTTYPE]\n";
  const std::string config =
      "usage: sc config NAME [binPath= PATH] [DisplayName= TEXT] [start= demand|auto|disabled] "
      "[env= NAME=VALUE ...]\n";
  const std::string events =
      "usage: sc events [level= error|warning|information|audit-success|audit-failure[,...]] "
      "[count= N] [order= oldest|newest]\n";
  const struct {
    std::vector<std::string> words;
    std::string err;
  } rows[] = {
      {{"delete"}, "[SC] delete: NAME is missing\nusage: sc delete NAME\n"},
      {{"stop", "KvSample", "now"},
       "[SC] stop: 'now' is one argument too many\nusage: sc stop NAME\n"},
      {{"create", "X"}, "[SC] create: binPath= is missing\n" + create},
      {{"create", "X", "binPath="}, "[SC] create: binPath= has no value\n" + create},
      {{"create", "X", "binPath=", "/bin/true", "start=", "sometimes"},
       "[SC] create: start= takes demand, auto or disabled, not 'sometimes'\n" + create},
      {{"create", "X", "binPath=", "/bin/true", "depend=", "Y"},
       "[SC] create: depend= is no option of create\n" + create},
      {{"create", "X", "/bin/true"},
       "[SC] create: '/bin/true' is no option (an option ends in '=', as binPath=)\n" + create},
      {{"control", "KvSample"}, "[SC] control: CODE is missing\n" + control},
      {{"control", "KvSample", "jump"},
       "[SC] control: 'jump' is no control: a number from 1 or a name\n" + control},
      {{"control", "KvSample", "13", "x"},
       "[SC] control: EVENTTYPE 'x' is not a number\n" + control},
      {{"config", "KvSample"}, "[SC] config: an option is missing\n" + config},
      {{"config", "KvSample", "start=", "boot"},
       "[SC] config: start= takes demand, auto or disabled, not 'boot'\n" + config},
      {{"description", "KvSample"},
       "[SC] description: TEXT is missing\nusage: sc description NAME TEXT\n"},
      {{"failure", "KvSample", "reset=", "60"},
       "[SC] failure: reset= needs actions=\nusage: sc failure NAME reset= SECONDS|infinite "
       "actions= restart|run|reboot|none/DELAY[/...] [reboot= TEXT] [command= TEXT]\n"},
      {{"query", "state=", "sleeping"},
       "[SC] query: state= takes active, inactive or all, not 'sleeping'\n"
       "usage: sc query [NAME | state= active|inactive|all]\n"},
      {{"events", "level=", "fatal"}, "[SC] events: 'fatal' is no level\n" + events},
      {{"events", "count=", "0"}, "[SC] events: count= takes a number above 0, not '0'\n" + events},
      {{"events", "order=", "random"},
       "[SC] events: order= takes oldest or newest, not 'random'\n" + events},
      {{"hostboot", "now"}, "[SC] hostboot: 'now' is one argument too many\nusage: sc hostboot\n"},
      {{"hostshutdown", "soon"},
       "[SC] hostshutdown: MILLISECONDS 'soon' is not a number\n"
       "usage: sc hostshutdown [MILLISECONDS]\n"},
  };
  for (const auto& row : rows) {
    std::string shown;
    for (const std::string& word : row.words) shown += " " + word;
    SCOPED_TRACE("sc" + shown);
    SplitOutcome run = RunSc(row.words);
    EXPECT_EQ(run.exitStatus, kSyntax);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, row.err);
  }
}

TEST_F(ScCommandLine, AnUnknownOrMissingVerbListsTheVerbs) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"boot"}, std::vector<std::string>{"shutdown"},
        std::vector<std::string>{}}) {
    SplitOutcome run = RunSc(words);
    SCOPED_TRACE(words.empty() ? "(none)" : words[0]);
    EXPECT_EQ(run.exitStatus, kSyntax);
    EXPECT_EQ(run.out, "");
    const std::string head = words.empty() ? "[SC] a verb is missing; the verbs are:\n"
                                           : "[SC] '" + words[0] + "' is no verb; the verbs are:\n";
    EXPECT_EQ(run.err.substr(0, head.size()), head) << run.err;
    EXPECT_NE(run.err.find("\n  sc hostboot\n  sc hostshutdown [MILLISECONDS]\n"),
              std::string::npos)
        << run.err;
  }
}

// Each failure exits with its own error's low byte, and a missing service names the root.
TEST_F(ScCommandLine, FailuresExitWithTheirErrors) {
  const std::string root = root_.root();
  const struct {
    std::vector<std::string> words;
    int status;
    std::string out;
  } rows[] = {
      {{"query", "Missing"},
       1060 & 0xFF,
       "[SC] QueryServiceStatus FAILED 1060:\n\nThe specified service does not exist as an "
       "installed service.\n\nThe service manager root looked in: " +
           root + " (KV_SCM_ROOT).\n\n"},
      {{"stop", "KvSample"},
       1062 & 0xFF,
       "[SC] ControlService FAILED 1062:\n\nThe service has not been started.\n\n"},
      {{"create", "KvSample", "binPath=", "/bin/true"},
       1073 & 0xFF,
       "[SC] CreateService FAILED 1073:\n\nThe specified service already exists.\n\n"},
      {{"config", "KvSample", "binPath=", ""},
       87,
       "[SC] ChangeServiceConfig FAILED 87:\n\nThe parameter is incorrect.\n\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.words[0] + " " + row.words[1]);
    SplitOutcome run = RunSc(row.words);
    EXPECT_EQ(run.exitStatus, row.status);
    EXPECT_EQ(run.out, row.out);
  }
}

// With KV_SCM_ROOT forgotten, sc looks in the default root and says so: a service "missing"
// and an event log "empty" are not taken for the truth about the real root.
TEST_F(ScCommandLine, AForgottenRootIsNamed) {
  std::vector<std::string> environment;
  const std::string state = root_.dir() + "/state";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string variable = *entry;
    if (variable.rfind("KV_SCM_ROOT=", 0) != 0 && variable.rfind("XDG_STATE_HOME=", 0) != 0)
      environment.push_back(variable);
  }
  environment.push_back("XDG_STATE_HOME=" + state);
  SplitOutcome query = RunSc({"query", "KvSample"}, &environment);
  EXPECT_EQ(query.exitStatus, 1060 & 0xFF);
  EXPECT_NE(query.out.find("The service manager root looked in: " + state +
                           "/kvscm (the default root: KV_SCM_ROOT is not set).\n"),
            std::string::npos)
      << query.out;
  SplitOutcome events = RunSc({"events"}, &environment);
  EXPECT_EQ(events.exitStatus, 2);  // ERROR_FILE_NOT_FOUND
  EXPECT_EQ(events.out, "");
  EXPECT_EQ(events.err, "[SC] events: no event has been recorded in " + state +
                            "/kvscm/eventlog (the default root: KV_SCM_ROOT is not set)\n");
}

// A root given in KV_SCM_ROOT is named as that one, so that an empty answer is not blamed on a
// forgotten variable.
TEST_F(ScCommandLine, AGivenRootIsNamedAsGiven) {
  const std::string given = root_.dir() + "/given";
  ASSERT_EQ(mkdir(given.c_str(), 0700), 0);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string(*entry).rfind("KV_SCM_ROOT=", 0) != 0) environment.push_back(*entry);
  }
  environment.push_back("KV_SCM_ROOT=" + given);
  SplitOutcome query = RunSc({"query", "KvSample"}, &environment);
  EXPECT_EQ(query.exitStatus, 1060 & 0xFF);
  EXPECT_NE(query.out.find("The service manager root looked in: " + given + " (KV_SCM_ROOT).\n"),
            std::string::npos)
      << query.out;
  SplitOutcome events = RunSc({"events"}, &environment);
  EXPECT_EQ(events.exitStatus, 2);  // ERROR_FILE_NOT_FOUND
  EXPECT_EQ(events.err,
            "[SC] events: no event has been recorded in " + given + "/eventlog (KV_SCM_ROOT)\n");
}

TEST_F(ScCommandLine, QcAndConfigShowAndChangeTheConfiguration) {
  SplitOutcome changed =
      RunSc({"config", "KvSample", "start=", "auto", "DisplayName=", "Renamed sample",
             "binPath=", std::string(KV_SAMPLE_SERVICE)});
  EXPECT_EQ(changed.exitStatus, 0) << changed.out;
  EXPECT_EQ(changed.out, "[SC] ChangeServiceConfig SUCCESS\n");
  SplitOutcome qc = RunSc({"qc", "KvSample"});
  EXPECT_EQ(qc.exitStatus, 0);
  EXPECT_EQ(qc.out, std::string("[SC] QueryServiceConfig SUCCESS\n\n"
                                "SERVICE_NAME: KvSample\n"
                                "        TYPE               : 10  WIN32_OWN_PROCESS\n"
                                "        START_TYPE         : 2   AUTO_START\n"
                                "        ERROR_CONTROL      : 1   NORMAL\n"
                                "        BINARY_PATH_NAME   : ") +
                        KV_SAMPLE_SERVICE +
                        "\n"
                        "        LOAD_ORDER_GROUP   : \n"
                        "        TAG                : 0\n"
                        "        DISPLAY_NAME       : Renamed sample\n"
                        "        DEPENDENCIES       : \n"
                        "        SERVICE_START_NAME : LocalSystem\n");
  ASSERT_EQ(RunSc({"description", "KvSample", "What it does"}).exitStatus, 0);
  SplitOutcome description = RunSc({"qdescription", "KvSample"});
  EXPECT_EQ(description.out,
            "[SC] QueryServiceConfig2 SUCCESS\n\nSERVICE_NAME: KvSample\n"
            "DESCRIPTION:  What it does\n");
  // A display name that is another service's name is refused and changes nothing.
  ASSERT_EQ(RunSc({"create", "KvOther", "binPath=", "/bin/true"}).exitStatus, 0);
  SplitOutcome clash = RunSc({"config", "KvSample", "DisplayName=", "kvother"});
  EXPECT_EQ(clash.exitStatus, 1078 & 0xFF) << clash.out;
  EXPECT_NE(RunSc({"qc", "KvSample"}).out.find("DISPLAY_NAME       : Renamed sample\n"),
            std::string::npos);
  RunSc({"delete", "KvOther"});
}

TEST_F(ScCommandLine, QueryListsAndQueryexShowsTheProcess) {
  SplitOutcome none = RunSc({"query"});
  EXPECT_EQ(none.exitStatus, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "[SC] query: no service is running (state= all lists every one)\n");
  SplitOutcome all = RunSc({"query", "state=", "all"});
  EXPECT_EQ(all.out.rfind("\nSERVICE_NAME: KvSample\nDISPLAY_NAME: Sample\n        TYPE ", 0), 0u)
      << all.out;
  ASSERT_EQ(RunSc({"start", "KvSample"}).exitStatus, 0);
  pid_t pid = 0;
  for (int i = 0; i < 200 && (pid = root_.SamplePid()) == 0; ++i) usleep(10000);
  ASSERT_GT(pid, 0);
  const std::string pidLine = "        PID                : " + std::to_string(pid) + "\n";
  // The sample's process is up before it reports running.
  SplitOutcome one = RunSc({"queryex", "KvSample"});
  for (int i = 0; i < 200 && one.out.find("RUNNING") == std::string::npos; ++i) {
    usleep(10000);
    one = RunSc({"queryex", "KvSample"});
  }
  EXPECT_EQ(one.exitStatus, 0);
  EXPECT_NE(one.out.find("STATE              : 4  RUNNING"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find(pidLine + "        FLAGS              :\n"), std::string::npos) << one.out;
  SplitOutcome running = RunSc({"queryex"});
  EXPECT_NE(running.out.find("SERVICE_NAME: KvSample\nDISPLAY_NAME: Sample\n"), std::string::npos)
      << running.out;
  EXPECT_NE(running.out.find(pidLine), std::string::npos) << running.out;
  ASSERT_EQ(RunSc({"stop", "KvSample"}).exitStatus, 0);
  ASSERT_TRUE(root_.WaitUntilNothingRuns(10000));
  EXPECT_NE(RunSc({"queryex", "KvSample"}).out.find("        PID                : 0\n"),
            std::string::npos);
}

TEST_F(ScCommandLine, EventsByLevelNewestFirstAndCounted) {
  HANDLE source = RegisterEventSourceW(nullptr, L"KvSample");
  ASSERT_NE(source, nullptr);
  const struct {
    WORD type;
    DWORD id;
  } reported[] = {{EVENTLOG_INFORMATION_TYPE, 1},
                  {EVENTLOG_ERROR_TYPE, 2},
                  {EVENTLOG_WARNING_TYPE, 3},
                  {EVENTLOG_ERROR_TYPE, 4}};
  for (const auto& event : reported) {
    ASSERT_TRUE(ReportEventW(source, event.type, 0, event.id, nullptr, 0, 0, nullptr, nullptr));
  }
  DeregisterEventSource(source);
  // "LEVEL ID" of each line, in the order printed.
  auto shown = [](const std::string& out) {
    std::string list;
    for (std::size_t at = 0; (at = out.find(" type=", at)) != std::string::npos; ++at) {
      std::size_t id = out.find(" id=", at);
      list += out.substr(at + 6, id - at - 6) + " " +
              out.substr(id + 4, out.find(' ', id + 1) - id - 4) + ";";
    }
    return list;
  };
  const struct {
    std::vector<std::string> words;
    std::string expected;
  } rows[] = {
      {{"events"}, "information 1;error 2;warning 3;error 4;"},
      {{"events", "level=", "error"}, "error 2;error 4;"},
      {{"events", "level=", "error,WARNING"}, "error 2;warning 3;error 4;"},
      {{"events", "order=", "newest"}, "error 4;warning 3;error 2;information 1;"},
      {{"events", "count=", "2"}, "warning 3;error 4;"},
      {{"events", "count=", "1", "order=", "newest", "level=", "information"}, "information 1;"},
  };
  for (const auto& row : rows) {
    std::string words;
    for (const std::string& word : row.words) words += " " + word;
    SCOPED_TRACE(words);
    SplitOutcome run = RunSc(row.words);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(shown(run.out), row.expected) << run.out;
  }
  SplitOutcome none = RunSc({"events", "level=", "audit-failure"});
  EXPECT_EQ(none.exitStatus, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "[SC] events: no event in " + root_.root() + "/eventlog matches\n");
}

}  // namespace
