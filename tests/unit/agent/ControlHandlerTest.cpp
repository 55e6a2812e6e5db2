// Every row of the control table, driven straight into Handler with fake components.
#include <gtest/gtest.h>

#include "agent/ControlHandler.h"
#include "agent/Service.h"
#include "framework/ComponentLoader.h"
#include "tests/unit/agent/FakeModules.h"

namespace {

// Calls Handler and ConsoleCtrlHandler directly on a Service that they reach through g_pService,
// then checks the return code, the service status, the component calls and the log lines. SetUp
// fills the Service from the fake modules and clears the journal last, so its own calls don't show
// up in a test. TearDown takes the relay out of the Service before releasing it. The fakes member
// is declared first, so it is built before the Service and destroyed after it.
class ControlHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    service.pServiceCtl = CreateServiceCtl();
    // A manual-reset event, not signalled at first. Once set it stays set through any wait, so a
    // test that stops the service twice must reset it by hand.
    service.hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    service.bRunning = 1;
    service.status.dwCurrentState = SERVICE_RUNNING;
    service.status.dwControlsAccepted = 0xC5;
    dispatch = CreateDispatch();
    service.pDispatch = dispatch;
    g_pService = &service;
    fakes.ClearJournal();
  }
  void TearDown() override {
    // The Service gives up its pointer before the reference is released, so it never holds a
    // released object. The fixture's own pointer is used for the release because a test may have
    // cleared the one in the Service.
    service.pDispatch = nullptr;
    dispatch->Release();
    CloseHandle(service.hStopEvent.load());
    g_pService = nullptr;
  }
  // Calls made on the components, without the log.
  std::vector<std::wstring> Calls() {
    std::vector<std::wstring> calls;
    for (const auto& entry : fakes.Journal()) {
      // Opening a Transmit connection with these null arguments and releasing it are left out
      // along with the log. What remains is what the tests compare, such as sends and event
      // reports.
      if (entry.rfind(L"CodeLog: ", 0) != 0 && entry != L"Transmit: Open(0, null, null, 0)" &&
          entry != L"Transmit: Release()") {
        calls.push_back(entry);
      }
    }
    return calls;
  }
  FakeModules fakes;
  Service service;
  ITransmit* dispatch = nullptr;
};

// A 312-byte packet whose reply goes into the same buffer, with room for 312 bytes.
const std::wstring kSendCommand = L"Transmit: Send(312, same buffer, 312)";

TEST_F(ControlHandler, ControlTable) {
  struct Row {
    const char* name;
    DWORD control, eventType;
    // What the fake Dispatch returns from Send. It decides the suspend rows: 0 means a task is
    // running and gives ERROR_BUSY, while 0x50450 means idle and gives NO_ERROR. The rows that
    // send nothing through Dispatch leave it at 0.
    ResultCode dispatchSend;
    DWORD result;
    std::vector<std::wstring> calls;
    std::vector<std::wstring> lines;  // between the enter line and the leave line
    int command;                      // command code of the last packet sent, or -1
  } rows[] = {
      {"interrogate", 4, 0, 0, NO_ERROR, {}, {}, -1},
      {"logon 128", 128, 0, 0, NO_ERROR, {kSendCommand}, {L"Agent Accept Logon Event!\n"}, 6},
      {"logoff 129", 129, 0, 0, NO_ERROR, {kSendCommand}, {L"Agent Accept Logout Event!\n"}, 7},
      {"shutdown 130", 130, 0, 0, NO_ERROR, {kSendCommand}, {L"Agent Accept ShutDown Event!\n"}, 9},
      {"session logon", 14, 5, 0, NO_ERROR, {kSendCommand}, {L"Agent Accept Logon Event!\n"}, 6},
      {"session logoff", 14, 6, 0, NO_ERROR, {kSendCommand}, {L"Agent Accept Logout Event!\n"}, 7},
      {"session other", 14, 7, 0, NO_ERROR, {}, {L"Agent Accept Event 7!\n"}, -1},
      {"suspend, task running",
       13,
       0,
       0,
       ERROR_BUSY,
       {L"Dispatch: Send(312, same buffer, 312)"},
       {L"Agent receive the deny suspend Event.\n", L"Agent deny suspend Event!\n"},
       14},
      {"suspend failed, task running",
       13,
       2,
       0,
       ERROR_BUSY,
       {L"Dispatch: Send(312, same buffer, 312)"},
       {L"Agent receive the deny suspend Event.\n", L"Agent deny suspend Event!\n"},
       14},
      {"suspend, idle",
       13,
       0,
       0x50450,
       NO_ERROR,
       {L"Dispatch: Send(312, same buffer, 312)"},
       {L"Agent receive the deny suspend Event.\n", L"FUN-->"},
       14},
      {"resume", 13, 7, 0, NO_ERROR, {}, {}, -1},
      {"pause",
       2,
       0,
       0,
       ERROR_CALL_NOT_IMPLEMENTED,
       {L"Transmit: ReportEvent(1, 106, (null), 0, 0)"},
       {},
       -1},
      {"paramchange",
       6,
       0,
       0,
       ERROR_CALL_NOT_IMPLEMENTED,
       {L"Transmit: ReportEvent(1, 106, (null), 0, 0)"},
       {},
       -1},
      {"user 131",
       131,
       0,
       0,
       ERROR_CALL_NOT_IMPLEMENTED,
       {L"Transmit: ReportEvent(1, 106, (null), 0, 0)"},
       {},
       -1},
      {"user 255",
       255,
       0,
       0,
       ERROR_CALL_NOT_IMPLEMENTED,
       {L"Transmit: ReportEvent(1, 106, (null), 0, 0)"},
       {},
       -1},
      {"zero",
       0,
       0,
       0,
       ERROR_CALL_NOT_IMPLEMENTED,
       {L"Transmit: ReportEvent(1, 106, (null), 0, 0)"},
       {},
       -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, so no row depends on what an earlier logon row left in it.
    service.bLoggedOnSent = 0;
    fakes.Control("Dispatch").send = row.dispatchSend;
    // Both sizes start at 0, so a size of 312 found afterwards must come from this row's send and
    // not from an earlier one.
    fakes.Control("Transmit").lastSentSize = 0;
    fakes.Control("Dispatch").lastSentSize = 0;
    fakes.ClearJournal();
    EXPECT_EQ(Handler(row.control, row.eventType, nullptr, nullptr), row.result);
    EXPECT_EQ(Calls(), row.calls);
    std::vector<std::wstring> lines = fakes.LogLines();
    // The enter and leave lines add two to the row's own. A wrong count ends the test here, before
    // the lines are indexed.
    ASSERT_EQ(lines.size(), row.lines.size() + 2);
    EXPECT_EQ(lines.front(), L"Agent->Handler: Enter (" + std::to_wstring(row.control) + L")\n");
    for (std::size_t i = 0; i < row.lines.size(); ++i) {
      // Only the start of a line is compared, because some rows give just its fixed beginning,
      // such as "FUN-->".
      EXPECT_EQ(lines[i + 1].rfind(row.lines[i], 0), 0u) << lines[i + 1];
    }
    // The second number is the current state: 4 is SERVICE_RUNNING, which no row in this table may
    // change.
    EXPECT_EQ(lines.back(), L"Agent->Handler: Leave, Updating status (0, 4)\n");
    if (row.command >= 0) {
      // Command 14 goes out through Dispatch and the other commands through Transmit. The byte at
      // offset 8 of the packet is the command code, so the "logon 128" row must leave a 6 there.
      FakeControl& sender = fakes.Control(row.command == 14 ? "Dispatch" : "Transmit");
      ASSERT_EQ(sender.lastSentSize, 312u);
      EXPECT_EQ(sender.lastSent[8], row.command);
    }
    EXPECT_EQ(service.status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(service.bRunning.load(), 1);
  }
}

TEST_F(ControlHandler, StopReportsPendingSignalsAndReturnsAtOnce) {
  for (DWORD control : {SERVICE_CONTROL_STOP, SERVICE_CONTROL_SHUTDOWN}) {
    SCOPED_TRACE(control);
    // The first pass leaves the event signalled. Without this reset the second pass would find it
    // set even if Handler did nothing.
    ResetEvent(service.hStopEvent.load());
    service.bRunning = 1;
    service.status.dwCurrentState = SERVICE_RUNNING;
    fakes.ClearJournal();
    EXPECT_EQ(Handler(control, 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
    // A timeout of 0 only polls, so the event must already be signalled by the time Handler
    // returns.
    EXPECT_EQ(WaitForSingleObject(service.hStopEvent.load(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(service.bRunning.load(), 0);
    EXPECT_EQ(service.status.dwCurrentState, SERVICE_STOP_PENDING);
    // Still the value from SetUp: going to the pending state must not change the accepted
    // controls.
    EXPECT_EQ(service.status.dwControlsAccepted, 0xC5u);
    EXPECT_NE(service.status.dwCheckPoint, 0u);
    std::vector<std::wstring> expected;
    if (control == SERVICE_CONTROL_SHUTDOWN)
      expected.push_back(kSendCommand);  // the shutdown command first
    expected.push_back(L"Transmit: ReportEvent(4, 108, (null), 0, 0)");
    EXPECT_EQ(Calls(), expected);
    std::vector<std::wstring> lines = fakes.LogLines();
    ASSERT_GE(lines.size(), 3u);
    // Here the state is 3, SERVICE_STOP_PENDING. Handler leaves before the service has stopped.
    EXPECT_EQ(lines.back(), L"Agent->Handler: Leave, Updating status (0, 3)\n");
  }
}

TEST_F(ControlHandler, SuspendProceedsWhileTheRelayIsDown) {
  service.pDispatch = nullptr;
  fakes.ClearJournal();
  // With no relay there is nobody to ask about a running task, so the query is granted where the
  // table's busy rows give ERROR_BUSY. The empty call list below also rules out a detour through
  // Transmit.
  EXPECT_EQ(Handler(SERVICE_CONTROL_POWEREVENT, PBT_APMQUERYSUSPEND, nullptr, nullptr),
            static_cast<DWORD>(NO_ERROR));
  for (const auto& line : fakes.LogLines())
    EXPECT_EQ(line.find(L"deny suspend Event!"), std::wstring::npos);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ControlHandler, ConsoleShutdownSendsTheCommandAndPassesItOn) {
  struct Case {
    DWORD type;
    bool sends;
  } cases[] = {{CTRL_SHUTDOWN_EVENT, true}, {CTRL_C_EVENT, false}, {CTRL_CLOSE_EVENT, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    fakes.ClearJournal();
    // FALSE tells the system to go on to the next console handler, so even the shutdown event that
    // sends a command isn't claimed as handled.
    EXPECT_EQ(ConsoleCtrlHandler(c.type), FALSE);
    EXPECT_EQ(Calls(),
              c.sends ? std::vector<std::wstring>{kSendCommand} : std::vector<std::wstring>{});
    EXPECT_EQ(service.status.dwCurrentState, SERVICE_RUNNING);
  }
}

}  // namespace
