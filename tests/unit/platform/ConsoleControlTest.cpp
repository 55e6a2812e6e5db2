// Console control handlers, run in a child copy of this test program (chosen by an environment
// variable before main runs) that signals itself; the test watches it die or survive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/Win32.h"
#include "tests/support/ChildProcess.h"
#include "tests/unit/platform/PlatformTestSupport.h"

namespace {

// Tests handler order, handling, ignoring and removal by what a child process prints and how it
// ends. RunScenario starts this program again with the scenario in this variable; the initialiser
// of childRan sees it and enters RunChild, which installs handlers, signals itself and waits.
// Handlers write "id:event " to descriptor 1, a pipe the parent reads to its end before it
// collects the exit status. The parent then compares both with the expected order and ending.
constexpr char kScenarioVariable[] = "KV_CONSOLE_CONTROL_CHILD";

// ---- the child -------------------------------------------------------------------------------

HANDLE childDone;

void Say(const char* text) {
  // Writes straight to the descriptor, since text held in a stdio buffer would be lost when a
  // signal or _exit ends the process.
  ssize_t ignored = write(1, text, strlen(text));
  (void)ignored;
}

void Report(int id, DWORD event) {
  char line[32];
  snprintf(line, sizeof line, "%d:%u ", id, static_cast<unsigned>(event));
  Say(line);
}

// The comma expression reports first and then returns FALSE, which passes the event on to the next
// handler.
BOOL First(DWORD event) { return Report(1, event), FALSE; }
BOOL Second(DWORD event) { return Report(2, event), FALSE; }
BOOL Third(DWORD event) { return Report(3, event), FALSE; }
// Its 9 must not appear in any output: the child removes this handler again before the signal, and
// the parent never adds it.
BOOL Removed(DWORD event) { return Report(9, event), FALSE; }
BOOL Handling(DWORD event) {
  Report(2, event);
  // Set after the report, so that "2:6 " is in the pipe before the main thread can write
  // "survived".
  SetEvent(childDone);
  return TRUE;
}

[[noreturn]] void RunChild(const std::string& scenario) {
  childDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<int> signals;
  if (scenario == "all-decline") {
    SetConsoleCtrlHandler(First, TRUE);
    SetConsoleCtrlHandler(Second, TRUE);
    SetConsoleCtrlHandler(Removed, TRUE);
    SetConsoleCtrlHandler(Third, TRUE);
    // Removed was added between Second and Third, so taking it out must leave the order of its
    // neighbours intact.
    SetConsoleCtrlHandler(Removed, FALSE);
    signals = {SIGTERM};
  } else if (scenario == "one-handles") {
    SetConsoleCtrlHandler(First, TRUE);
    SetConsoleCtrlHandler(Handling, TRUE);
    SetConsoleCtrlHandler(Third, TRUE);
    signals = {SIGTERM};
  } else if (scenario == "ignore-ctrl-c") {
    SetConsoleCtrlHandler(First, TRUE);
    // A null handler with TRUE makes the process ignore Ctrl+C. SIGINT is sent first, so it must
    // be swallowed without a report or an exit for the "1:2 " of SIGHUP to be the sole output.
    SetConsoleCtrlHandler(nullptr, TRUE);
    signals = {SIGINT, SIGHUP};
  }
  // The process signals itself: each signal's handler has run when kill returns, so the signals
  // reach the handling thread in this order. (From outside, ThreadSanitizer now and then loses
  // a signal that arrives just after the handlers are installed.)
  for (int signalNumber : signals) kill(getpid(), signalNumber);
  // Where no handler returns TRUE the event stays unset, and the child waits here until the signal
  // ends it.
  while (WaitForSingleObject(childDone, INFINITE) != WAIT_OBJECT_0) {
  }
  Say("survived");
  // Leaves without running destructors or reaching main, so the child never starts the tests.
  _exit(0);
}

// Runs during static initialisation. In the parent the variable is unset and this is just false;
// in the child RunChild does not return.
const bool childRan = [] {
  if (const char* scenario = getenv(kScenarioVariable)) RunChild(scenario);
  return false;
}();

// ---- the parent ------------------------------------------------------------------------------

struct ChildOutcome {
  std::string output;
  int status = 0;
};

std::string ReadToEnd(int fd) {
  std::string text;
  for (;;) {
    pollfd entry = {fd, POLLIN, 0};
    // Up to 30 seconds are allowed for each piece of output, not for the whole. The marker tells
    // RunScenario that the child hangs.
    if (poll(&entry, 1, 30000) <= 0) return text + "<no end>";
    char buffer[256];
    ssize_t count = read(fd, buffer, sizeof buffer);
    if (count <= 0) return text;
    text.append(buffer, static_cast<size_t>(count));
  }
}

ChildOutcome RunScenario(const char* scenario) {
  ChildOutcome outcome;
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  kv::test::ChildCommand launch;
  launch.program = kv::test::ExecutablePath();
  launch.environment = kv::test::EnvironmentWith({std::string(kScenarioVariable) + "=" + scenario});
  launch.descriptors = {{1, fds[1]}};
  pid_t pid = -1;
  EXPECT_EQ(kv::test::StartChild(launch, &pid), 0);
  // The parent has to close its copy of the write end, or the pipe would never report its end
  // after the child is gone.
  close(fds[1]);
  outcome.output = ReadToEnd(fds[0]);
  close(fds[0]);
  // A hanging child is killed first, because waitpid would otherwise block for good.
  if (outcome.output.find("<no end>") != std::string::npos) kill(pid, SIGKILL);
  waitpid(pid, &outcome.status, 0);
  return outcome;
}

TEST(ConsoleControl, HandlersRunNewestFirstThenTheSignalEndsTheProcess) {
  ChildOutcome outcome = RunScenario("all-decline");
  // The last handler added reports first; SIGTERM arrives as event 6. No "survived" follows, as
  // nobody handled it.
  EXPECT_EQ(outcome.output, "3:6 2:6 1:6 ");
  ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.status;
  EXPECT_EQ(WTERMSIG(outcome.status), SIGTERM);
}

TEST(ConsoleControl, AHandlerReturningTrueEndsTheSearchAndTheProcessLives) {
  ChildOutcome outcome = RunScenario("one-handles");
  // Third declines and Handling accepts, so First, the oldest, is not asked.
  EXPECT_EQ(outcome.output, "3:6 2:6 survived");
  ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.status;
  EXPECT_EQ(WEXITSTATUS(outcome.status), 0);
}

TEST(ConsoleControl, IgnoringCtrlCLeavesTheOtherEvents) {
  ChildOutcome outcome = RunScenario("ignore-ctrl-c");
  EXPECT_EQ(outcome.output, "1:2 ");
  ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.status;
  EXPECT_EQ(WTERMSIG(outcome.status), SIGHUP);
}

TEST(ConsoleControl, RemovingAHandlerNeverAddedIsAnInvalidParameter) {
  SetLastError(0);
  EXPECT_FALSE(SetConsoleCtrlHandler(Removed, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
