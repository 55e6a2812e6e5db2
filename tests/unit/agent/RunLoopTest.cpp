// The run loop through fake transports: start, the failure table, the clean-up order and the
// race of the running-task query against the transport's release.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

#include "agent/ControlHandler.h"
#include "agent/Service.h"
#include "framework/ComponentLoader.h"
#include "tests/unit/agent/FakeModules.h"

namespace {

constexpr ResultCode kFailed = 0x0AB40460;

class RunLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    service.pServiceCtl = CreateServiceCtl();
    g_pService = &service;
    fakes.ClearJournal();
  }
  void TearDown() override {
    // A failed assertion leaves the run going: stop it, so that the next test starts clean.
    fakes.Control("Dispatch").holdSends = false;
    if (runner.joinable()) {
      Handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
      runner.join();
    }
    g_pService = nullptr;
  }

  // Runs the service body on a thread of its own, as the dispatcher would.
  void Start() {
    runner = std::thread([this] { result = service.Run(); });
  }
  // Waits (up to half a minute, for a loaded machine) for the nth entry equal to entry.
  bool WaitFor(const std::wstring& entry, int nth = 1) {
    for (int i = 0; i < 6000; ++i) {
      if (fakes.Count(entry) >= nth) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Milliseconds between the journal entries a and b (each the nth of its kind).
  long long Between(const std::wstring& a, int nthA, const std::wstring& b, int nthB) {
    auto from = fakes.TimeOf(a, nthA), to = fakes.TimeOf(b, nthB);
    if (!from || !to) return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*to - *from).count();
  }
  // The run's end, and what the service main does after the stopped report.
  ResultCode Finish() {
    runner.join();
    service.ReleaseRelay();
    return result;
  }
  std::vector<std::wstring> Calls() {
    std::vector<std::wstring> calls;
    for (const auto& entry : fakes.Journal()) {
      if (entry.rfind(L"CodeLog: ", 0) != 0) calls.push_back(entry);
    }
    return calls;
  }
  // Calls(), with the relay's two Closes, which run side by side, in one order.
  std::vector<std::wstring> CallsInOneOrder() {
    std::vector<std::wstring> calls = Calls();
    auto closes = std::find(calls.begin(), calls.end(), L"Dispatch: Close()");
    if (closes + 1 < calls.end() && closes[1] == L"Transmit: Close()")
      std::iter_swap(closes, closes + 1);
    return calls;
  }

  FakeModules fakes;
  Service service;
  std::thread runner;
  ResultCode result = 0;
};

const std::wstring kStarted = L"Transmit: ReportEvent(4, 105, (null), 0, 0)";
const std::wstring kStopped = L"Transmit: ReportEvent(4, 108, (null), 0, 0)";
const std::wstring kCommandSent = L"Transmit: Send(312, same buffer, 312)";
const std::wstring kConnectionReleased = L"Transmit: Release()";
const std::wstring kLookup = L"Utility: OpenProcessByName(explorer.exe)";
const std::wstring kUtilityMissing = L"CodeLog: Write(1, 0x6000) Failed to Load lib (Err=0x";
// One wait slice is 5000 ms; a wait ends no earlier than asked, and a loaded machine may end
// it late.
constexpr long long kSliceAtLeastMs = 4950, kSliceAtMostMs = 9000;

TEST_F(RunLoop, StartsRelaysAndStopsInOrder) {
  Start();
  // The command's connection is released before the stop's event, so the order below is fixed.
  ASSERT_TRUE(WaitFor(L"Transmit: Release()"));
  EXPECT_EQ(service.status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_NE(service.pDispatch, nullptr);
  EXPECT_EQ(Handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(Finish(), 0u);
  std::vector<std::wstring> calls = Calls();
  // Both relay transports are closed side by side, so their Closes come in either order.
  auto closes = std::find(calls.begin(), calls.end(), L"Transmit: Close()");
  ASSERT_NE(closes, calls.end());
  if (closes != calls.begin() && *(closes - 1) == L"Dispatch: Close()")
    std::iter_swap(closes, closes - 1);
  EXPECT_EQ(calls, (std::vector<std::wstring>{
                       L"Dispatch: Open(1, callback, context, 0)",
                       L"Transmit: Open(1, callback, context, 0)",
                       kStarted,
                       L"Transmit: Open(0, null, null, 0)",
                       L"Transmit: Send(312, same buffer, 312)",
                       L"Transmit: Release()",
                       kStopped,
                       L"Transmit: Close()",
                       L"Dispatch: Close()",
                       L"Transmit: ReportEvent(4, 107, Ret=(0x0), 0, 0)",
                       L"Dispatch: Release()",
                       L"Transmit: Release()",
                   }));
  EXPECT_EQ(service.pDispatch, nullptr);
  EXPECT_EQ(service.hStopEvent.load(), nullptr);
  EXPECT_EQ(service.bRunning.load(), 0);
  std::vector<std::wstring> lines = fakes.LogLines();
  EXPECT_EQ(lines.front(), L"Agent->Run: Entering\n");
  // The handler's own closing line may land after the run's, which the stop let go on.
  std::vector<std::wstring> runLines;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(runLines),
               [](const std::wstring& line) { return line.rfind(L"Agent->Run:", 0) == 0; });
  EXPECT_EQ(runLines.back(), L"Agent->Run: Leaving\n");
  EXPECT_NE(std::find(lines.begin(), lines.end(), L"Agent->Run: Cleaning\n"), lines.end());
}

// An earlier failure left in the block (a command-line step's code) is cleared at the
// start-pending step, so the manager never sees a running service with a failure code.
TEST_F(RunLoop, RunningIsReportedWithExitCodeZero) {
  service.status.dwWin32ExitCode = kFailed;
  ASSERT_TRUE(service.Initialize());
  EXPECT_EQ(service.status.dwCurrentState, SERVICE_START_PENDING);
  EXPECT_EQ(service.status.dwWin32ExitCode, 0u);
  Start();
  ASSERT_TRUE(WaitFor(kCommandSent));
  EXPECT_EQ(service.status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(service.status.dwWin32ExitCode, 0u);
  Handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
  EXPECT_EQ(Finish(), 0u);
}

TEST_F(RunLoop, FailedStartTakesDownWhatItHas) {
  struct Row {
    const char* name;
    std::initializer_list<const char*> modules;
    ResultCode dispatchOpen, transmitOpen;
    ResultCode number;  // low 20 bits of the run's result
    std::vector<std::wstring> calls;
  } rows[] = {
      {"no Transmit", {"CodeLog", "Dispatch"}, 0, 0, 0x06110, {L"107"}},
      {"no Dispatch", {"CodeLog", "Transmit"}, 0, 0, 0x06110, {L"107", L"Transmit: Release()"}},
      {"Dispatch Open fails",
       {"CodeLog", "Transmit", "Dispatch"},
       kFailed,
       0,
       kFailed & 0xFFFFF,
       {L"Dispatch: Open(1, callback, context, 0)", L"Dispatch: Close()", L"107",
        L"Dispatch: Release()", L"Transmit: Release()"}},
      {"Transmit Open fails",
       {"CodeLog", "Transmit", "Dispatch"},
       0,
       kFailed,
       kFailed & 0xFFFFF,
       {L"Dispatch: Open(1, callback, context, 0)", L"Transmit: Open(1, callback, context, 0)",
        L"Dispatch: Close()", L"107", L"Dispatch: Release()", L"Transmit: Release()"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakes.Use(row.modules);
    fakes.Control("Dispatch").open = row.dispatchOpen;
    fakes.Control("Transmit").open = row.transmitOpen;
    fakes.ClearJournal();
    ResultCode code = service.Run();
    wchar_t text[64];
    _snwprintf_s(text, 64, _TRUNCATE, L"Transmit: ReportEvent(1, 107, Ret=(0x%x), 0, 0)", code);
    EXPECT_EQ(Calls().back(), text) << "107 comes before the releases, after the stopped report";
    service.ReleaseRelay();
    EXPECT_EQ(code & 0xFFFFF, row.number);
    if (row.number == (kFailed & 0xFFFFF)) {
      EXPECT_EQ(code, kFailed);
    }
    std::vector<std::wstring> expected = row.calls;
    std::replace(expected.begin(), expected.end(), std::wstring(L"107"), std::wstring(text));
    EXPECT_EQ(Calls(), expected);
    EXPECT_EQ(service.status.dwCurrentState, SERVICE_STOPPED);  // running was never reported
    EXPECT_EQ(service.pDispatch, nullptr);
  }
}

TEST_F(RunLoop, FailedStartupCommandKeepsRunningAndBecomesTheResult) {
  for (ResultCode send : {kFailed, ResultCode{0x400}}) {
    SCOPED_TRACE(send);
    fakes.Control("Transmit").send = send;
    fakes.ClearJournal();
    Start();
    ASSERT_TRUE(WaitFor(L"Transmit: Send(312, same buffer, 312)"));
    EXPECT_EQ(service.status.dwCurrentState, SERVICE_RUNNING);
    Handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
    EXPECT_EQ(Finish(), send);
    wchar_t text[64];
    _snwprintf_s(text, 64, _TRUNCATE, L"Transmit: ReportEvent(1, 107, Ret=(0x%x), 0, 0)", send);
    EXPECT_EQ(CallsInOneOrder(), (std::vector<std::wstring>{
                                     L"Dispatch: Open(1, callback, context, 0)",
                                     L"Transmit: Open(1, callback, context, 0)",
                                     L"Transmit: ReportEvent(4, 105, (null), 0, 0)",
                                     L"Transmit: Open(0, null, null, 0)",
                                     L"Transmit: Send(312, same buffer, 312)",
                                     L"Transmit: Release()",
                                     L"Transmit: ReportEvent(4, 108, (null), 0, 0)",
                                     L"Transmit: Close()",
                                     L"Dispatch: Close()",
                                     text,
                                     L"Dispatch: Release()",
                                     L"Transmit: Release()",
                                 }));
  }
}

TEST_F(RunLoop, FirstSearchPassSendsOneLogon) {
  Start();
  ASSERT_TRUE(WaitFor(L"Utility: OpenProcessByName(explorer.exe)"));
  // The start-up command and the search's logon: a stopping service would send no logon.
  ASSERT_TRUE(WaitFor(L"Transmit: Send(312, same buffer, 312)", 2));
  // The search ends once the logon has gone out; a logon notification sends nothing more.
  Handler(128, 0, nullptr, nullptr);
  Handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
  EXPECT_EQ(Finish(), 0u);
  auto calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), L"Utility: OpenProcessByName(explorer.exe)"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), L"Transmit: Send(312, same buffer, 312)"), 2);
  EXPECT_EQ(service.bLoggedOnSent.load(), 1);
  FakeControl& utility = fakes.Control("Utility");
  EXPECT_EQ(utility.interfaceReleases.load(), utility.interfacesMade.load());
}

// The search for a logged-on user runs once per slice from the end of the start-up command, and
// only a pass that finds a user sends the logon command, once.
TEST_F(RunLoop, LogonSearchRunsOncePerSliceAndSendsOnlyWhenAUserIsFound) {
  // Pass 1 finds nobody, pass 2 finds the user and sends the logon.
  fakes.Control("Utility").lookupsBeforeFound = 1;
  Start();
  ASSERT_TRUE(WaitFor(kLookup, 2));
  ASSERT_TRUE(WaitFor(kCommandSent, 2));
  EXPECT_EQ(service.bLoggedOnSent.load(), 1);
  Handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
  EXPECT_EQ(Finish(), 0u);

  auto calls = Calls();
  auto first = std::find(calls.begin(), calls.end(), kLookup);
  auto second = std::find(first + 1, calls.end(), kLookup);
  ASSERT_NE(second, calls.end());
  EXPECT_EQ(std::find(first, second, kCommandSent), second)
      << "a logon went out with nobody logged on";
  EXPECT_EQ(std::count(second, calls.end(), kCommandSent), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), kLookup), 2)
      << "the search goes on after the logon";

  const long long firstPass = Between(kConnectionReleased, 1, kLookup, 1);
  const long long secondPass = Between(kLookup, 1, kLookup, 2);
  EXPECT_GE(firstPass, kSliceAtLeastMs);
  EXPECT_LE(firstPass, kSliceAtMostMs);
  EXPECT_GE(secondPass, kSliceAtLeastMs);
  EXPECT_LE(secondPass, kSliceAtMostMs);
}

// Without Utility a pass only traces the failed load; a logon notification still sends.
TEST_F(RunLoop, LogonSearchWithoutUtilitySendsNothingButNotificationsStillDo) {
  fakes.Use({"CodeLog", "Transmit", "Dispatch"});
  Start();
  bool traced = false;
  for (int i = 0; i < 6000 && !traced; ++i) {
    for (const auto& entry : fakes.Journal()) {
      if (entry.rfind(kUtilityMissing, 0) == 0 && entry.find(L") Utility") != std::wstring::npos)
        traced = true;
    }
    if (!traced) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(traced);
  EXPECT_EQ(fakes.Count(kCommandSent), 1);  // the start-up command only
  EXPECT_EQ(service.bLoggedOnSent.load(), 0);
  // The failed load comes one slice after the start-up command.
  auto journal = fakes.Journal();
  auto released = fakes.TimeOf(kConnectionReleased);
  std::optional<FakeModules::Clock::time_point> failed;
  for (const auto& entry : journal) {
    if (entry.rfind(kUtilityMissing, 0) == 0) {
      failed = fakes.TimeOf(entry);
      break;
    }
  }
  ASSERT_TRUE(released && failed);
  const long long pass =
      std::chrono::duration_cast<std::chrono::milliseconds>(*failed - *released).count();
  EXPECT_GE(pass, kSliceAtLeastMs);
  EXPECT_LE(pass, kSliceAtMostMs);

  Handler(128, 0, nullptr, nullptr);
  EXPECT_EQ(fakes.Count(kCommandSent), 2);
  EXPECT_EQ(service.bLoggedOnSent.load(), 1);
  Handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
  EXPECT_EQ(Finish(), 0u);
}

// Run under ThreadSanitizer: the query holds the transport while the run loop withdraws and
// releases it, and the query never touches a released transport.
TEST_F(RunLoop, RunningTaskQueryRacesTheRelease) {
  const std::wstring kQuery = L"Dispatch: Send(312, same buffer, 312)";
  fakes.Control("Dispatch").sendDelayMs = 1;
  for (int round = 0; round < 5; ++round) {
    fakes.ClearJournal();
    Start();
    // Once the start-up command is out: a stop before it leaves that command unsent, which would
    // be the run's result.
    ASSERT_TRUE(WaitFor(L"Transmit: Send(312, same buffer, 312)"));
    std::atomic<bool> querying{true};
    std::thread query([&] {
      while (querying) service.IsHaveRunningTask();
    });
    // The stop comes while queries are going on.
    ASSERT_TRUE(WaitFor(kQuery, 3));
    Handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
    EXPECT_EQ(Finish(), 0u);
    querying = false;
    query.join();
    auto calls = Calls();
    auto released = std::find(calls.begin(), calls.end(), L"Dispatch: Release()");
    ASSERT_NE(released, calls.end()) << "released during a query's Send";
    EXPECT_EQ(std::find(released, calls.end(), kQuery), calls.end());
  }
}

}  // namespace
