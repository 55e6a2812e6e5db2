// Running this test program again as a child that crashes as told, and what came of it.
#include "tests/unit/dbghelp/CrashChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <sstream>
#include <thread>

#include "platform/Win32.h"
#include "platform/posix/AlternateSignalStack.h"
#include "tests/support/ChildProcess.h"
#include "tests/unit/dbghelp/DebugHelpLibrary.h"

// Starts this same program again as a child, lets it crash in a chosen way, and collects what its
// exception filter saw and how it ended. RunCrashChild passes the scenario in an environment
// variable; in the child, the initializer of childRan finds it and calls RunChild, which installs
// ReportingFilter and then crashes. The filter writes one text line to standard output, a pipe
// that the parent drains before it waits for the exit status. ParseReports turns that text into
// records, so the format in ReportingFilter and the names given to Field must change together.
extern char** environ;

namespace {

constexpr char kScenarioVariable[] = "KV_DBGHELP_CRASH_CHILD";
constexpr char kDumpVariable[] = "KV_DBGHELP_DUMP";
constexpr int kWatchdogMilliseconds = 60000;  // a hang guard, not a timing check
// Exit status 99 means the scenario returned without ending the process, or its name was unknown;
// 100 means the filter could not write its report.
constexpr int kNoCrashStatus = 99;

// The filter receives nothing but the exception pointers, so the request reaches it through these
// variables, set before the filter is installed.
std::string scenario;
LONG disposition = EXCEPTION_CONTINUE_SEARCH;
const char* dumpPath = nullptr;

// Plain stores in assembly, so that no sanitizer check gets there first.
__attribute__((noinline)) void CrashByNullWrite() {
  volatile uintptr_t address = 0;
  __asm__ volatile("movl $1, (%0)" : : "r"(address) : "memory");
}

__attribute__((noinline)) void CrashByDivideByZero() {
  volatile int divisor = 0;
  int dividend = 1, remainder = 0;
  int zero = divisor;
  // cltd extends the dividend 1 into edx, as idivl needs, and the division by zero then raises the
  // processor's own fault. A plain C++ division by zero is undefined, and the compiler could drop
  // it.
  __asm__ volatile("cltd\n\tidivl %2" : "+a"(dividend), "=&d"(remainder) : "r"(zero));
}

// Being volatile, the limit is read again at each level, so the compiler cannot assume the
// recursion's depth. At 512 bytes or more a frame, INT_MAX levels would take over a terabyte, so
// an ordinary stack runs out first.
volatile int recursionLimit = INT_MAX;

__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == recursionLimit) return 0;
  // Reading the frame after the call returns keeps this from becoming a tail call, which would
  // reuse one frame and never fill the stack.
  return Recurse(depth + 1) + frame[0];
}

// The preparation runs on the new thread itself, because an alternate signal stack belongs to one
// thread. The overflow scenario asks for it: a handler cannot run on a stack that is already full.
void CrashOnThread(void (*crash)(), bool prepare) {
  std::thread thread([crash, prepare] {
    if (prepare) KvPlatformPrepareThreadForCrash();
    crash();
  });
  thread.join();
}

void Overflow() { Recurse(0); }

LONG ReportingFilter(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD& r = *pointers->ExceptionRecord;
  const CONTEXT& c = *pointers->ContextRecord;
  char line[512];
  int length =
      snprintf(line, sizeof(line),
               "filter code=%x flags=%x address=%llx count=%u p0=%llx p1=%llx p2=%llx p3=%llx "
               "tid=%u pid=%u rip=%llx rsp=%llx cflags=%x\n",
               r.ExceptionCode, r.ExceptionFlags,
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(r.ExceptionAddress)),
               r.NumberParameters, static_cast<unsigned long long>(r.ExceptionInformation[0]),
               static_cast<unsigned long long>(r.ExceptionInformation[1]),
               static_cast<unsigned long long>(r.ExceptionInformation[2]),
               static_cast<unsigned long long>(r.ExceptionInformation[3]), GetCurrentThreadId(),
               GetCurrentProcessId(), static_cast<unsigned long long>(c.Rip),
               static_cast<unsigned long long>(c.Rsp), c.ContextFlags);
  // Written straight to the descriptor, so no buffered text is lost if the process dies next. It
  // also comes before the dump and the second crash, so the parent has the report even if those go
  // wrong.
  if (write(STDOUT_FILENO, line, static_cast<size_t>(length)) != length) _exit(kNoCrashStatus + 1);
  if (dumpPath != nullptr && !WriteDumpFile(dumpPath, GetCurrentThreadId(), pointers)) {
    dprintf(STDOUT_FILENO, "dump failed %u\n", GetLastError());
  }
  if (scenario == "crash_in_filter") CrashByNullWrite();
  if (scenario == "thread_crash_in_filter") CrashOnThread(CrashByNullWrite, false);
  return disposition;
}

// The request is the scenario and the filter's return value separated by a space, such as
// "null_write 1".
[[noreturn]] void RunChild(const char* request) {
  std::istringstream in(request);
  in >> scenario >> disposition;
  dumpPath = getenv(kDumpVariable);
  // Death by a signal must not leave core files behind in the test's directory.
  rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  SetUnhandledExceptionFilter(ReportingFilter);
  if (scenario == "null_write" || scenario == "crash_in_filter" ||
      scenario == "thread_crash_in_filter") {
    CrashByNullWrite();
  } else if (scenario == "divide_by_zero") {
    CrashByDivideByZero();
  } else if (scenario == "abort") {
    abort();
  } else if (scenario == "stack_overflow") {
    Overflow();
  } else if (scenario == "thread_null_write") {
    CrashOnThread(CrashByNullWrite, false);
  } else if (scenario == "thread_stack_overflow") {
    CrashOnThread(Overflow, true);
  }
  // Leaves at once, without running exit handlers or static destructors, as the program is still
  // in its static initialization here.
  _exit(kNoCrashStatus);
}

// Before any test: the child never returns to the test runner.
[[maybe_unused]] const bool childRan = [] {
  // In a normal run the variable is unset and the tests go on. This initializer must stay below
  // the definition of scenario, which has to be constructed before RunChild assigns to it.
  const char* request = getenv(kScenarioVariable);
  if (request != nullptr) RunChild(request);
  return false;
}();

// Reads until the pipe's write end is closed everywhere, normally when the child ends.
std::string ReadAll(int fd, pid_t child, bool* hung) {
  std::string output;
  char buffer[4096];
  for (;;) {
    pollfd ready = {fd, POLLIN, 0};
    int events = poll(&ready, 1, kWatchdogMilliseconds);
    // The limit applies to each wait, so it means a minute of silence, not a minute in total.
    // Killing the child lets the later waitpid return.
    if (events == 0) {
      kill(child, SIGKILL);
      *hung = true;
      return output;
    }
    if (events < 0) continue;
    ssize_t count = read(fd, buffer, sizeof(buffer));
    if (count <= 0) return output;
    output.append(buffer, static_cast<size_t>(count));
  }
}

uint64_t Field(const std::string& line, const std::string& name) {
  // The leading space and the "=" make the name match whole: "flags" is not found inside
  // "cflags=". A missing field gives 0, the same as a reported zero.
  size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return 0;
  int base = name == "tid" || name == "pid" || name == "count" ? 10 : 16;
  return strtoull(line.c_str() + at + name.size() + 2, nullptr, base);
}

}  // namespace

ChildOutcome RunCrashChild(const std::string& scenarioName, int childDisposition,
                           const std::string& dump) {
  ChildOutcome outcome;
  char self[PATH_MAX] = {};
  // readlink adds no terminator; the zeroed array and the one byte held back provide it.
  if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return outcome;
  std::vector<std::string> variables;
  std::string tsanOptions = "TSAN_OPTIONS=report_signal_unsafe=0";
  for (char** e = environ; *e != nullptr; ++e) {
    // The caller's own options are kept after the added one: "TSAN_OPTIONS=a=1" becomes
    // "TSAN_OPTIONS=report_signal_unsafe=0:a=1". Inherited variables of this harness are dropped,
    // so the child sees only this call's request.
    if (strncmp(*e, "TSAN_OPTIONS=", 13) == 0) {
      tsanOptions += std::string(":") + (*e + 13);
    } else if (strncmp(*e, "KV_DBGHELP_", 11) != 0) {
      variables.emplace_back(*e);
    }
  }
  // The filter, like a Windows one, does what a signal handler must not; that is its right.
  variables.push_back(tsanOptions);
  variables.push_back(std::string(kScenarioVariable) + "=" + scenarioName + " " +
                      std::to_string(childDisposition));
  if (!dump.empty()) variables.push_back(std::string(kDumpVariable) + "=" + dump);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return outcome;
  kv::test::ChildCommand launch;
  launch.program = self;
  launch.environment = std::move(variables);
  launch.descriptors = {{STDOUT_FILENO, pipeFds[1]}};
  pid_t child = -1;
  int failure = kv::test::StartChild(launch, &child);
  // The parent must close its copy of the write end before reading, or end of file would never
  // come and ReadAll would wait until its time limit.
  close(pipeFds[1]);
  if (failure != 0) {
    close(pipeFds[0]);
    return outcome;
  }
  // Draining comes before waitpid: a child blocked on a full pipe would never exit.
  outcome.output = ReadAll(pipeFds[0], child, &outcome.hung);
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  outcome.exited = WIFEXITED(status);
  outcome.exitStatus = outcome.exited ? WEXITSTATUS(status) : -1;
  outcome.signaled = WIFSIGNALED(status);
  outcome.signal = outcome.signaled ? WTERMSIG(status) : 0;
  return outcome;
}

std::vector<FilterReport> ParseReports(const std::string& output) {
  std::vector<FilterReport> reports;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // Other output, such as "dump failed 5", is skipped. A filter that runs more than once gives
    // one report for each line, in order.
    if (line.rfind("filter ", 0) != 0) continue;
    FilterReport report;
    report.code = static_cast<uint32_t>(Field(line, "code"));
    report.flags = static_cast<uint32_t>(Field(line, "flags"));
    report.address = Field(line, "address");
    report.count = static_cast<uint32_t>(Field(line, "count"));
    for (int i = 0; i < 4; ++i) report.parameters[i] = Field(line, "p" + std::to_string(i));
    report.threadId = static_cast<uint32_t>(Field(line, "tid"));
    report.processId = static_cast<uint32_t>(Field(line, "pid"));
    report.rip = Field(line, "rip");
    report.rsp = Field(line, "rsp");
    report.contextFlags = static_cast<uint32_t>(Field(line, "cflags"));
    reports.push_back(report);
  }
  return reports;
}
