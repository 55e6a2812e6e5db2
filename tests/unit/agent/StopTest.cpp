// The stop against the running agent, at each step of the start-up command's connection: the run
// ends with 0, the clean-up keeps its order, and no stop waits on a worker that never answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/ControlHandler.h"
#include "agent/Service.h"
#include "framework/ComponentLoader.h"
#include "tests/unit/agent/FakeModules.h"

namespace {

// A held command never ends by itself, so a stop that does not end it never completes; this
// only keeps such a failing test from hanging.
constexpr auto kStopBound = std::chrono::seconds(20);

const std::wstring kCleaning = L"CodeLog: Write(1, 0x6000) Agent->Run: Cleaning\n";
const std::wstring kDispatchClose = L"Dispatch: Close()";
const std::wstring kTransmitClose = L"Transmit: Close()";

// Waits (up to half a minute, for a loaded machine) until the condition holds.
template <typename Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 6000 && !condition(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return condition();
}

class Stop : public ::testing::Test {
 protected:
  void SetUp() override {
    service.pServiceCtl = CreateServiceCtl();
    g_pService = &service;
    // A running-task query as either relay transport closes tells whether pDispatch was still
    // out then (a Transmit Close before the clean-up is a command connection's).
    fakes.Watch([this](const std::wstring& entry) {
      if (entry == kCleaning) cleaning = true;
      if (entry == kDispatchClose || (entry == kTransmitClose && cleaning)) {
        if ((service.IsHaveRunningTask() & 0xFFFFF) != 0x06401u) ++closedWithRelayUp;
      }
    });
    fakes.ClearJournal();
  }
  void TearDown() override {
    // A failed assertion may leave a command held and the run going: let go and stop it.
    transmit().holdCommandAt = FakeStep::None;
    if (runner.joinable()) {
      Handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
      runner.join();
    }
    fakes.Watch(nullptr);
    g_pService = nullptr;
  }

  FakeControl& transmit() { return fakes.Control("Transmit"); }

  void Start() {
    runner = std::thread([this] {
      ResultCode code = service.Run();
      std::lock_guard<std::mutex> hold(lock);
      result = code;
      finished = true;
      done.notify_all();
    });
  }
  // True when the run has returned within the bound.
  bool Ends() {
    std::unique_lock<std::mutex> hold(lock);
    return done.wait_for(hold, kStopBound, [this] { return finished; });
  }
  // The calls to the fakes, and of the trace only the clean-up's first line.
  std::vector<std::wstring> Calls() {
    std::vector<std::wstring> calls;
    for (const auto& entry : fakes.Journal()) {
      if (entry.rfind(L"CodeLog: ", 0) != 0 || entry == kCleaning) calls.push_back(entry);
    }
    return calls;
  }
  // Calls(), with the two relay Closes that follow the clean-up's first line, which run side by
  // side, in one order.
  std::vector<std::wstring> InOneOrder() {
    std::vector<std::wstring> calls = Calls();
    auto cleaning = std::find(calls.begin(), calls.end(), kCleaning);
    if (calls.end() - cleaning > 2 && cleaning[1] == kDispatchClose)
      std::swap(cleaning[1], cleaning[2]);
    return calls;
  }

  FakeModules fakes;
  Service service;
  std::thread runner;
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  ResultCode result = 0;
  std::atomic<bool> cleaning{false};
  std::atomic<int> closedWithRelayUp{0};
};

const std::vector<std::wstring> kCleanUp = {
    kCleaning,
    kTransmitClose,
    kDispatchClose,
    L"Transmit: ReportEvent(4, 107, Ret=(0x0), 0, 0)",
    // After the stopped report.
    L"Dispatch: Release()",
    L"Transmit: Release()",
};

TEST_F(Stop, AtEveryStepOfTheStartupCommandEndsCleanAndInOrder) {
  const std::wstring kStartupOpen = L"Transmit: Open(0, null, null, 0)";
  const std::wstring kStartupSend = L"Transmit: Send(312, same buffer, 312)";
  const std::wstring kStopEvent = L"Transmit: ReportEvent(4, 108, (null), 0, 0)";
  const std::wstring kReleased = L"Transmit: Release()";
  struct Row {
    const char* name;
    FakeStep held;
    // The start-up command's calls from its Open on, with the stop's event among them.
    std::vector<std::wstring> command;
    // The leave line's code, when the stop skipped the command or cut it short.
    bool traced;
  } rows[] = {
      {"after the command",
       FakeStep::None,
       {kStartupOpen, kStartupSend, kReleased, kStopEvent},
       false},
      {"while its connection opens", FakeStep::Open, {kStartupOpen, kStopEvent, kReleased}, true},
      {"before its packet has gone out",
       FakeStep::Send,
       {kStartupOpen, kStartupSend, kStopEvent, kTransmitClose, kReleased},
       true},
      {"while it waits for the reply",
       FakeStep::Reply,
       {kStartupOpen, kStartupSend, kStopEvent, kTransmitClose, kReleased},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakes.ClearJournal();
    cleaning = false;
    closedWithRelayUp = 0;
    finished = false;
    transmit().holdCommandAt = row.held;
    Start();
    if (row.held == FakeStep::None) {
      ASSERT_TRUE(Eventually([&] { return fakes.Count(kReleased) == 1; }));
    } else {
      ASSERT_TRUE(Eventually([&] { return transmit().commandsHeld.load() == 1; }));
    }
    EXPECT_EQ(service.status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(Handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
    // An Open is not cut short: it ends by itself, as a connect does; the sends end at the stop.
    if (row.held == FakeStep::Open) transmit().holdCommandAt = FakeStep::None;
    ASSERT_TRUE(Ends()) << "the stop waits on the worker";
    runner.join();
    service.ReleaseRelay();
    transmit().holdCommandAt = FakeStep::None;
    EXPECT_EQ(result, 0u);

    std::vector<std::wstring> expected = {
        L"Dispatch: Open(1, callback, context, 0)",
        L"Transmit: Open(1, callback, context, 0)",
        L"Transmit: ReportEvent(4, 105, (null), 0, 0)",
    };
    expected.insert(expected.end(), row.command.begin(), row.command.end());
    expected.insert(expected.end(), kCleanUp.begin(), kCleanUp.end());
    EXPECT_EQ(InOneOrder(), expected);
    EXPECT_EQ(closedWithRelayUp.load(), 0) << "a relay transport closed with pDispatch still out";

    std::vector<std::wstring> lines = fakes.LogLines();
    const bool leaveLine = std::any_of(lines.begin(), lines.end(), [](const std::wstring& line) {
      return line.rfind(L"Agent->OnStartup: LEAVE Ret=0x", 0) == 0;
    });
    EXPECT_EQ(leaveLine, row.traced);
  }
}

// Transmit's close may be taken by a thread of its own beside Dispatch's; the run reports its end
// only once that close has returned, however long it takes.
TEST_F(Stop, ReportsItsEndOnlyOnceTransmitsCloseHasReturned) {
  // Dispatch's close outlasts the other thread's wake-up, so that the thread takes Transmit's.
  fakes.Control("Dispatch").closeDelayMs = 50;
  transmit().closeDelayMs = 200;
  Start();
  ASSERT_TRUE(Eventually([&] { return fakes.Count(L"Transmit: Release()") == 1; }));
  Handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
  ASSERT_TRUE(Ends());
  runner.join();
  service.ReleaseRelay();
  auto calls = Calls();
  auto returned = std::find(calls.begin(), calls.end(), L"Transmit: Close() returned");
  auto ended = std::find(calls.begin(), calls.end(),
                         std::wstring(L"Transmit: ReportEvent(4, 107, Ret=(0x0), 0, 0)"));
  ASSERT_NE(returned, calls.end());
  EXPECT_LT(returned - calls.begin(), ended - calls.begin()) << "event 107 came first";
}

// Every command under way ends at the stop, not only the first: here the start-up command on the
// run loop and a shutdown command from the console's handler, both waiting on the worker.
TEST_F(Stop, EndsEveryCommandUnderWay) {
  transmit().holdCommandAt = FakeStep::Reply;
  Start();
  ASSERT_TRUE(Eventually([&] { return transmit().commandsHeld.load() == 1; }));
  std::atomic<bool> consoleReturned{false};
  std::thread console([&] {
    ConsoleCtrlHandler(CTRL_SHUTDOWN_EVENT);
    consoleReturned = true;
  });
  ASSERT_TRUE(Eventually([&] { return transmit().commandsHeld.load() == 2; }));
  Handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
  bool ended = Ends();
  EXPECT_TRUE(ended) << "the stop waits on the worker";
  EXPECT_TRUE(Eventually([&] { return consoleReturned.load(); }));
  transmit().holdCommandAt = FakeStep::None;
  console.join();
  runner.join();
  service.ReleaseRelay();
  EXPECT_EQ(result, 0u);
  auto calls = Calls();
  auto cleaning = std::find(calls.begin(), calls.end(), kCleaning);
  EXPECT_EQ(std::count(calls.begin(), cleaning, kTransmitClose), 2);
}

}  // namespace
