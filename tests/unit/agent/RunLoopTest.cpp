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
  void TearDown() override { g_pService = nullptr; }

  // Runs the service body on a thread of its own, as the dispatcher would.
  void Start() {
    runner = std::thread([this] { result = service.Run(); });
  }
  bool WaitFor(const std::wstring& entry) {
    for (int i = 0; i < 3000; ++i) {
      auto journal = fakes.Journal();
      if (std::find(journal.begin(), journal.end(), entry) != journal.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  ResultCode Finish() {
    runner.join();
    return result;
  }
  std::vector<std::wstring> Calls() {
    std::vector<std::wstring> calls;
    for (const auto& entry : fakes.Journal()) {
      if (entry.rfind(L"CodeLog: ", 0) != 0) calls.push_back(entry);
    }
    return calls;
  }

  FakeModules fakes;
  Service service;
  std::thread runner;
  ResultCode result = 0;
};

const std::wstring kStarted = L"Transmit: ReportEvent(4, 105, (null), 0, 0)";
const std::wstring kStopped = L"Transmit: ReportEvent(4, 108, (null), 0, 0)";

TEST_F(RunLoop, StartsRelaysAndStopsInOrder) {
  Start();
  ASSERT_TRUE(WaitFor(L"Transmit: Send(312, same buffer, 312)"));
  EXPECT_EQ(service.status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_NE(service.pDispatch, nullptr);
  EXPECT_EQ(Handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(Finish(), 0u);
  EXPECT_EQ(Calls(), (std::vector<std::wstring>{
                         L"Dispatch: Open(1, callback, context, 0)",
                         L"Transmit: Open(1, callback, context, 0)",
                         kStarted,
                         L"Transmit: Open(0, null, null, 0)",
                         L"Transmit: Send(312, same buffer, 312)",
                         L"Transmit: Release()",
                         kStopped,
                         L"Dispatch: Close()",
                         L"Transmit: Release()",
                         L"Dispatch: Release()",
                         L"Transmit: ReportEvent(4, 107, Ret=(0x0), 0, 0)",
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

TEST_F(RunLoop, FailedStartTakesDownWhatItHas) {
  struct Row {
    const char* name;
    std::initializer_list<const char*> modules;
    ResultCode dispatchOpen, transmitOpen;
    ResultCode number;  // low 20 bits of the run's result
    std::vector<std::wstring> calls;
  } rows[] = {
      {"no Transmit", {"CodeLog", "Dispatch"}, 0, 0, 0x06110, {}},
      {"no Dispatch", {"CodeLog", "Transmit"}, 0, 0, 0x06110, {L"Transmit: Release()"}},
      {"Dispatch Open fails", {"CodeLog", "Transmit", "Dispatch"}, kFailed, 0, kFailed & 0xFFFFF,
       {L"Dispatch: Open(1, callback, context, 0)", L"Dispatch: Close()", L"Transmit: Release()", L"Dispatch: Release()"}},
      {"Transmit Open fails", {"CodeLog", "Transmit", "Dispatch"}, 0, kFailed, kFailed & 0xFFFFF,
       {L"Dispatch: Open(1, callback, context, 0)", L"Transmit: Open(1, callback, context, 0)", L"Dispatch: Close()",
        L"Transmit: Release()", L"Dispatch: Release()"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakes.Use(row.modules);
    fakes.Control("Dispatch").open = row.dispatchOpen;
    fakes.Control("Transmit").open = row.transmitOpen;
    fakes.ClearJournal();
    ResultCode code = service.Run();
    EXPECT_EQ(code & 0xFFFFF, row.number);
    if (row.number == (kFailed & 0xFFFFF)) {
      EXPECT_EQ(code, kFailed);
    }
    wchar_t text[64];
    _snwprintf_s(text, 64, _TRUNCATE, L"Transmit: ReportEvent(1, 107, Ret=(0x%x), 0, 0)", code);
    std::vector<std::wstring> expected = row.calls;
    expected.push_back(text);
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
    EXPECT_EQ(Calls().back(), text);
  }
}

TEST_F(RunLoop, FirstSearchPassSendsOneLogon) {
  Start();
  ASSERT_TRUE(WaitFor(L"Utility: OpenProcessByName(explorer.exe)"));
  ASSERT_TRUE(WaitFor(L"Transmit: Send(312, same buffer, 312)"));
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

// Run under ThreadSanitizer: the query holds the transport while the run loop withdraws and
// releases it, and the query never touches a released transport.
TEST_F(RunLoop, RunningTaskQueryRacesTheRelease) {
  fakes.Control("Dispatch").sendDelayMs = 1;
  for (int round = 0; round < 5; ++round) {
    fakes.ClearJournal();
    Start();
    ASSERT_TRUE(WaitFor(kStarted));
    std::atomic<bool> querying{true};
    std::thread query([&] {
      while (querying) service.IsHaveRunningTask();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
    EXPECT_EQ(Finish(), 0u);
    querying = false;
    query.join();
    auto calls = Calls();
    auto released = std::find(calls.begin(), calls.end(), L"Dispatch: Release()");
    ASSERT_NE(released, calls.end());
    EXPECT_EQ(std::find(released, calls.end(), L"Dispatch: Send(312, same buffer, 312)"), calls.end());
  }
}

}  // namespace
