// The worker commands through fake transports: packets, relay-down codes and trace order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "agent/Service.h"
#include "framework/CommandPacket.h"
#include "framework/ComponentLoader.h"
#include "tests/unit/agent/FakeModules.h"

namespace {

constexpr ResultCode kFailed = 0x12340450;

// The member pointer lets one loop run all four notifications. leave is a format whose single %x
// takes the returned code.
struct Notification {
  const char* name;
  ResultCode (Service::*send)();
  std::uint32_t command;
  const wchar_t* function;
  const wchar_t* leave;
};

const Notification kNotifications[] = {
    {"logon", &Service::OnLogOn, 6, L"Service::OnLogOn", L"Agent->OnLogOn: LEAVE Ret=0x%x\n"},
    {"logoff", &Service::OnLogOut, 7, L"Service::OnLogOut", L"Agent->OnLogOut: LEAVE Ret=0x%x\n"},
    {"startup", &Service::OnStartup, 8, L"Service::OnStartup",
     L"Agent->OnStartup: LEAVE Ret=0x%x\n"},
    {"shutdown", &Service::OnShutDown, 9, L"Service::OnShutDown",
     L"Agent->OnShutDown: LEAVE Ret=0x%x\n"},
};

std::wstring Format(const wchar_t* format, ResultCode code) {
  wchar_t text[128];
  _snwprintf_s(text, 128, _TRUNCATE, format, code);
  return text;
}

class Commands : public ::testing::Test {
 protected:
  // A running service: a stopping one sends no command (see CommandsInFlight).
  void SetUp() override {
    dispatch = CreateDispatch();
    service.bRunning = 1;
  }
  // pDispatch is cleared first because the service outlives TearDown and must not keep a pointer
  // to a released object.
  void TearDown() override {
    service.pDispatch = nullptr;
    dispatch->Release();
  }
  // Members are destroyed in reverse order, so the service goes before the fakes whose modules it
  // uses.
  FakeModules fakes;
  Service service;
  ITransmit* dispatch = nullptr;
};

TEST_F(Commands, NotificationsSendOnePacketOnANewConnection) {
  for (const Notification& n : kNotifications) {
    SCOPED_TRACE(n.name);
    service.pDispatch = dispatch;
    // Without this reset, a logon already sent would make OnLogOn return 0 and send nothing.
    service.bLoggedOnSent = 0;
    FakeControl& transmit = fakes.Control("Transmit");
    int made = transmit.interfacesMade, released = transmit.interfaceReleases;
    fakes.ClearJournal();
    EXPECT_EQ((service.*n.send)(), 0u);
    // The whole journal is compared, so this also shows that a success writes no log line.
    EXPECT_EQ(fakes.Journal(), (std::vector<std::wstring>{L"Transmit: Open(0, null, null, 0)",
                                                          L"Transmit: Send(312, same buffer, 312)",
                                                          L"Transmit: Release()"}));
    EXPECT_EQ(transmit.interfacesMade - made, 1);
    EXPECT_EQ(transmit.interfaceReleases - released, 1);
    ASSERT_EQ(transmit.lastSentSize, 312u);
    CommandPacket expected;
    InitCommandPacket(&expected, n.command);
    SetPacketTimeout(&expected, 180000);
    EXPECT_EQ(std::memcmp(transmit.lastSent, expected.bytes, 312), 0);
  }
}

TEST_F(Commands, RelayDownSendsNothingAndWritesOnlyTheLeaveLine) {
  for (const Notification& n : kNotifications) {
    SCOPED_TRACE(n.name);
    fakes.ClearJournal();
    // pDispatch is still null here, which is what makes the relay count as down.
    ResultCode code = (service.*n.send)();
    EXPECT_EQ(code & 0xFFFFF, 0x06401u);
    EXPECT_EQ(fakes.Journal(),
              std::vector<std::wstring>{L"CodeLog: Write(1, 0x6000) " + Format(n.leave, code)});
  }
  // A logon refused because the relay is down does not use up the one logon, so a later call can
  // still send it.
  EXPECT_EQ(service.bLoggedOnSent.load(), 0);
  fakes.ClearJournal();
  EXPECT_EQ(service.IsHaveRunningTask() & 0xFFFFF, 0x06401u);
  EXPECT_TRUE(fakes.Journal().empty());
}

TEST_F(Commands, FailuresTraceInnermostFirst) {
  struct Case {
    const char* name;
    ResultCode open, send;
    std::vector<std::wstring> calls;
  } cases[] = {
      {"open fails", kFailed, 0, {L"Transmit: Open(0, null, null, 0)", L"Transmit: Release()"}},
      {"send fails",
       0,
       kFailed,
       {L"Transmit: Open(0, null, null, 0)", L"Transmit: Send(312, same buffer, 312)",
        L"Transmit: Release()"}},
  };
  for (const Case& c : cases) {
    for (const Notification& n : kNotifications) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << n.name);
      service.pDispatch = dispatch;
      // A failed logon leaves the flag set, so each round has to clear it.
      service.bLoggedOnSent = 0;
      fakes.Control("Transmit").open = c.open;
      fakes.Control("Transmit").send = c.send;
      fakes.ClearJournal();
      EXPECT_EQ((service.*n.send)(), kFailed);
      std::vector<std::wstring> calls, lines = fakes.LogLines();
      for (const auto& entry : fakes.Journal()) {
        if (entry.rfind(L"Transmit: ", 0) == 0) calls.push_back(entry);
      }
      // A connection whose Open failed is still released, with no Send in between.
      EXPECT_EQ(calls, c.calls);
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[0].rfind(L"FUN-->Service::TransmitCmd,LINE-->", 0), 0u) << lines[0];
      EXPECT_EQ(lines[1].rfind(std::wstring(L"FUN-->") + n.function + L",LINE-->", 0), 0u)
          << lines[1];
      for (const auto& line : {lines[0], lines[1]}) {
        // Both traces carry the same code unchanged: 0x123, the top twelve bits of 0x12340450, is
        // 291.
        EXPECT_NE(line.find(L"Ret=0x12340450(line:291)\n"), std::wstring::npos) << line;
      }
      EXPECT_EQ(lines[2], Format(n.leave, kFailed));
    }
  }
}

TEST_F(Commands, NoTransmitModuleGivesUnavailable) {
  fakes.Use({"CodeLog", "Dispatch"});
  // The dispatch object was made in SetUp, before Transmit was withdrawn, so the relay counts as
  // up and it is the new connection that fails.
  service.pDispatch = dispatch;
  fakes.ClearJournal();
  ResultCode code = service.OnStartup();
  EXPECT_EQ(code & 0xFFFFF, 0x06110u);
  std::vector<std::wstring> lines = fakes.LogLines();
  ASSERT_EQ(lines.size(), 3u);  // the loader's line, the notification's trace, its leave line
  EXPECT_EQ(lines[0].rfind(L"Failed to Load lib", 0), 0u);
  EXPECT_EQ(lines[1].rfind(L"FUN-->Service::OnStartup,", 0), 0u);
}

TEST_F(Commands, LogOnGoesOutOncePerProcess) {
  service.pDispatch = dispatch;
  fakes.Control("Transmit").send = kFailed;
  EXPECT_EQ(service.OnLogOn(), kFailed);
  fakes.Control("Transmit").send = 0;
  fakes.ClearJournal();
  // The logoff does not clear the flag, so the logon after it returns 0 without sending.
  EXPECT_EQ(service.OnLogOut(), 0u);
  EXPECT_EQ(service.OnLogOn(), 0u);  // a failed logon is not repeated
  std::vector<std::wstring> sends;
  for (const auto& entry : fakes.Journal()) {
    if (entry.rfind(L"Transmit: Send", 0) == 0) sends.push_back(entry);
  }
  EXPECT_EQ(sends.size(), 1u);  // the logoff only
  // Offset 8 holds the command, 7 for a logoff.
  EXPECT_EQ(fakes.Control("Transmit").lastSent[8], 7);
  EXPECT_EQ(service.bLoggedOnSent.load(), 1);
}

TEST_F(Commands, RunningTaskQueryAsksDispatchWithoutTimeout) {
  service.pDispatch = dispatch;
  FakeControl& control = fakes.Control("Dispatch");
  control.scribbleReply = true;  // whatever the worker writes back changes nothing
  struct Case {
    ResultCode send;
    std::size_t lines;
  } cases[] = {{0, 0}, {0x400, 0}, {kFailed, 1}};
  // 0x400 carries flags only, so it is returned unchanged and without a trace; of these results
  // only kFailed adds a log line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.send);
    control.send = c.send;
    fakes.ClearJournal();
    EXPECT_EQ(service.IsHaveRunningTask(), c.send);
    EXPECT_EQ(fakes.Journal("Dispatch"), std::vector<std::wstring>{L"Send(312, same buffer, 312)"});
    ASSERT_EQ(fakes.LogLines().size(), c.lines);
    CommandPacket expected;
    // SetPacketTimeout is not called, because the query's time-out stays 0 where the notifications
    // use 180000.
    InitCommandPacket(&expected, 14);
    EXPECT_EQ(std::memcmp(control.lastSent, expected.bytes, 312), 0);
  }
}

// A stop closes the command connection whose send is under way, so the run loop never waits on
// the worker; once the service is stopping a command is not sent at all.
TEST_F(Commands, StopEndsTheCommandUnderWayAndSendsNoMore) {
  service.pDispatch = dispatch;
  FakeControl& transmit = fakes.Control("Transmit");
  fakes.ClearJournal();
  // The fake keeps the send from returning, and the wait for sendsHeld makes sure the stop finds
  // it under way.
  transmit.holdSends = true;
  std::thread startup([&] { service.OnStartup(); });
  while (transmit.sendsHeld == 0) std::this_thread::yield();
  // Cleared before the connections are closed, so that a command starting in between finds the
  // service stopping. The other way round, it could miss the close and still send.
  service.bRunning = 0;
  service.EndCommandsInFlight();
  // The hold is lifted before the join, which would otherwise wait on a send still held.
  transmit.holdSends = false;
  startup.join();
  EXPECT_EQ(fakes.Journal("Transmit"),
            (std::vector<std::wstring>{L"Open(0, null, null, 0)", L"Send(312, same buffer, 312)",
                                       L"Close()", L"Release()"}));
  fakes.ClearJournal();
  ResultCode code = service.OnLogOut();
  EXPECT_EQ(ModuleOf(code), AgentModuleId);
  EXPECT_EQ(NumberOf(code), static_cast<std::uint32_t>(ErrStopping));
  // The connection is opened before the stop is noticed, so it has to be released although nothing
  // was sent.
  EXPECT_EQ(fakes.Journal("Transmit"),
            (std::vector<std::wstring>{L"Open(0, null, null, 0)", L"Release()"}));
}

}  // namespace

// The handler and the run loop's search can both call OnLogOn at once: the test of the flag and
// its setting are one step, so exactly one of them sends. A logon still in flight already
// counts as sent.
TEST_F(Commands, ConcurrentLogOnsSendOnce) {
  service.pDispatch = dispatch;
  FakeControl& transmit = fakes.Control("Transmit");
  const std::wstring kSent = L"Transmit: Send(312, same buffer, 312)";
  {
    SCOPED_TRACE("second logon while the first is sending");
    service.bLoggedOnSent = 0;
    fakes.ClearJournal();
    transmit.holdSends = true;
    std::thread first([&] { service.OnLogOn(); });
    while (transmit.sendsHeld == 0) std::this_thread::yield();
    std::atomic<bool> returned{false};
    // The first logon is still held in its send, so the 0 expected here has to come from the flag
    // and not from a finished send.
    std::thread second([&] {
      EXPECT_EQ(service.OnLogOn(), 0u);
      returned = true;
    });
    // It returns at once, or it is caught sending too.
    while (!returned && transmit.sendsHeld < 2) std::this_thread::yield();
    transmit.holdSends = false;
    first.join();
    second.join();
    EXPECT_EQ(fakes.Count(kSent), 1);
  }
  {
    SCOPED_TRACE("logons started together");
    constexpr int kThreads = 8, kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
      service.bLoggedOnSent = 0;
      fakes.ClearJournal();
      // Each thread counts itself in and spins until all eight are there, so that the calls start
      // as close together as possible.
      std::atomic<int> ready{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
          ++ready;
          while (ready < kThreads) {
          }
          service.OnLogOn();
        });
      }
      // Joined before the ASSERT, which leaves the test on failure: destroying a thread that is
      // still joinable ends the process.
      for (auto& thread : threads) thread.join();
      ASSERT_EQ(fakes.Count(kSent), 1) << "round " << round;
    }
  }
}
