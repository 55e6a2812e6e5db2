// sc verbs of the host coming up and going down: boot and shutdown.
#include <stdio.h>

#include "platform/sc/ScText.h"
#include "platform/sc/ScVerbs.h"
#include "platform/scm/ServiceManagerExtensions.h"

namespace kv::sc {
namespace {

// What Windows waits for its services before the system goes down (WaitToKillServiceTimeout).
constexpr DWORD kShutdownBudgetMs = 20000;

struct Tally {
  const char* call;
  int failed = 0;
};

void PrintOutcome(LPCWSTR name, DWORD outcome, LPVOID context) {
  auto* tally = static_cast<Tally*>(context);
  if (outcome == 0) {
    printf("[SC] %s %s SUCCESS\n", tally->call, Narrow(name).c_str());
    return;
  }
  printf("[SC] %s %s FAILED %lu\n", tally->call, Narrow(name).c_str(),
         static_cast<unsigned long>(outcome));
  ++tally->failed;
}

}  // namespace

int Boot(const Arguments& args) {
  if (!args.empty()) return Usage();
  Tally tally{"StartService"};
  if (!KvBootServices(PrintOutcome, &tally)) return Failed("OpenSCManager");
  return tally.failed == 0 ? 0 : 1;
}

// A service ended after the budget, or one that does not accept the control, is reported as
// FAILED with 1053 or 1052; the exit status is still 0, the host went down either way.
int Shutdown(const Arguments& args) {
  DWORD budget = kShutdownBudgetMs;
  if (args.size() > 1 || (args.size() == 1 && !ParseNumber(args[0], &budget))) return Usage();
  Tally tally{"Shutdown"};
  if (!KvShutdownServices(budget, PrintOutcome, &tally)) return Failed("OpenSCManager");
  return 0;
}

}  // namespace kv::sc
