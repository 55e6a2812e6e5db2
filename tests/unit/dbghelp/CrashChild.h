// The crash tests re-run this test binary as a child that installs a reporting filter and then
// crashes as told (switched by an environment variable, before any test runs). The filter
// writes one line per call to stdout, writes a dump when asked, and returns the disposition.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ChildOutcome {
  bool exited = false;
  int exitStatus = -1;
  bool signaled = false;
  int signal = 0;
  bool hung = false;  // killed by the watchdog
  std::string output;
};

// Scenarios: null_write, divide_by_zero, abort, stack_overflow, thread_null_write,
// thread_stack_overflow, crash_in_filter, thread_crash_in_filter.
ChildOutcome RunCrashChild(const std::string& scenario, int disposition,
                           const std::string& dumpPath = "");

// One line of the filter: what it was handed.
struct FilterReport {
  uint32_t code = 0;
  uint32_t flags = 0;
  uint64_t address = 0;
  uint32_t count = 0;
  uint64_t parameters[4] = {};
  uint32_t threadId = 0;
  uint32_t processId = 0;
  uint64_t rip = 0;
  uint64_t rsp = 0;
  uint32_t contextFlags = 0;
};

std::vector<FilterReport> ParseReports(const std::string& output);
