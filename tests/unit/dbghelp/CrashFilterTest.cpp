// The unhandled-exception filter on POSIX: each crash signal reaches the filter once with the
// Windows code, its parameters and the registers, and the filter's answer decides how the
// process ends.
#include <gtest/gtest.h>

#include <signal.h>

#include "platform/Win32.h"
#include "tests/unit/dbghelp/CrashChild.h"

namespace {

constexpr uint64_t kAnySignalCode = ~uint64_t{0};

// ThreadSanitizer blocks the signal while the filter runs, so there a second fault kills the
// process by the signal before the handler can end it.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

struct CrashCase {
  const char* scenario;
  uint32_t code;
  uint64_t access;      // parameter 0
  int signal;           // parameter 2
  uint64_t signalCode;  // parameter 3, or kAnySignalCode
  int handledStatus;    // exit status after EXCEPTION_EXECUTE_HANDLER: the code's low byte
  bool otherThread;
};

constexpr CrashCase kCrashes[] = {
    {"null_write", EXCEPTION_ACCESS_VIOLATION, 1, SIGSEGV, SEGV_MAPERR, 0x05, false},
    {"divide_by_zero", EXCEPTION_INT_DIVIDE_BY_ZERO, 0, SIGFPE, FPE_INTDIV, 0x94, false},
    {"abort", STATUS_FATAL_APP_EXIT, 0, SIGABRT, static_cast<uint64_t>(int64_t{SI_TKILL}), 0x15,
     false},
    // The main thread runs into the gap below its stack, a thread into its guard page.
    {"stack_overflow", EXCEPTION_STACK_OVERFLOW, 1, SIGSEGV, kAnySignalCode, 0xFD, false},
    {"thread_null_write", EXCEPTION_ACCESS_VIOLATION, 1, SIGSEGV, SEGV_MAPERR, 0x05, true},
    {"thread_stack_overflow", EXCEPTION_STACK_OVERFLOW, 1, SIGSEGV, kAnySignalCode, 0xFD, true},
};

void ExpectReport(const CrashCase& c, const ChildOutcome& outcome) {
  std::vector<FilterReport> reports = ParseReports(outcome.output);
  ASSERT_EQ(reports.size(), 1u) << outcome.output;
  const FilterReport& r = reports[0];
  EXPECT_EQ(r.code, c.code);
  EXPECT_EQ(r.flags, c.signal == SIGABRT ? EXCEPTION_NONCONTINUABLE : 0u);
  EXPECT_EQ(r.count, 4u);
  EXPECT_EQ(r.parameters[0], c.access);
  EXPECT_EQ(r.parameters[2], static_cast<uint64_t>(c.signal));
  if (c.signalCode != kAnySignalCode) {
    EXPECT_EQ(r.parameters[3], c.signalCode);
  }
  // The address of the faulting instruction, and the registers it ran with.
  EXPECT_EQ(r.address, r.rip);
  EXPECT_NE(r.rsp, 0u);
  EXPECT_EQ(r.contextFlags, CONTEXT_FULL | CONTEXT_SEGMENTS);
  if (c.code == EXCEPTION_ACCESS_VIOLATION) {
    EXPECT_EQ(r.parameters[1], 0u);  // the null page
  }
  if (c.code == EXCEPTION_INT_DIVIDE_BY_ZERO) {
    EXPECT_EQ(r.parameters[1], r.rip);
  }
  if (c.code == EXCEPTION_STACK_OVERFLOW) {
    // Just below the stack pointer, or just above it once a large frame has moved it down.
    uint64_t distance = r.rsp > r.parameters[1] ? r.rsp - r.parameters[1] : r.parameters[1] - r.rsp;
    EXPECT_LT(distance, 64u * 1024);
  }
  EXPECT_EQ(r.threadId != r.processId, c.otherThread);
}

TEST(UnhandledExceptionFilter, ExecuteHandlerEndsTheProcessWithTheCodesStatus) {
  for (const CrashCase& c : kCrashes) {
    SCOPED_TRACE(c.scenario);
    ChildOutcome outcome = RunCrashChild(c.scenario, EXCEPTION_EXECUTE_HANDLER);
    ASSERT_FALSE(outcome.hung) << outcome.output;
    ExpectReport(c, outcome);
    // An exit, so no core dump and no death by the signal.
    EXPECT_TRUE(outcome.exited) << "signal " << outcome.signal;
    EXPECT_EQ(outcome.exitStatus, c.handledStatus);
  }
}

TEST(UnhandledExceptionFilter, ContinueSearchLetsTheSignalKillTheProcess) {
  for (const CrashCase& c : kCrashes) {
    SCOPED_TRACE(c.scenario);
    ChildOutcome outcome = RunCrashChild(c.scenario, EXCEPTION_CONTINUE_SEARCH);
    ASSERT_FALSE(outcome.hung) << outcome.output;
    ExpectReport(c, outcome);
    EXPECT_TRUE(outcome.signaled) << "exit status " << outcome.exitStatus;
    EXPECT_EQ(outcome.signal, c.signal);
  }
}

TEST(UnhandledExceptionFilter, CrashWhileTheFilterRunsEndsTheProcess) {
  // The second access violation ends the process as its own handled exception would.
  for (const char* scenario : {"crash_in_filter", "thread_crash_in_filter"}) {
    SCOPED_TRACE(scenario);
    ChildOutcome outcome = RunCrashChild(scenario, EXCEPTION_CONTINUE_SEARCH);
    ASSERT_FALSE(outcome.hung) << outcome.output;
    EXPECT_EQ(ParseReports(outcome.output).size(), 1u) << outcome.output;
    if (kThreadSanitizer && outcome.signaled) {
      EXPECT_EQ(outcome.signal, SIGSEGV);
      continue;
    }
    EXPECT_TRUE(outcome.exited) << "signal " << outcome.signal;
    EXPECT_EQ(outcome.exitStatus, 0x05);
  }
}

}  // namespace
