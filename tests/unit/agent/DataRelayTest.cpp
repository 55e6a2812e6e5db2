// The agent's data relay: the same buffers forwarded, repeated failures reported once.
#include <gtest/gtest.h>

#include "agent/Service.h"
#include "framework/ComponentLoader.h"
#include "tests/unit/agent/FakeModules.h"

namespace {

class DataRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    service.pServiceCtl = CreateServiceCtl();
    g_pService = &service;
    target = CreateDispatch();
  }
  void TearDown() override {
    target->Release();
    g_pService = nullptr;
  }
  FakeModules fakes;
  Service service;
  ITransmit* target = nullptr;
};

TEST_F(DataRelay, ForwardsTheSameBuffersAndReturnsTheSendResult) {
  struct Case {
    ResultCode send;
    bool trace, event;
  } cases[] = {{0, false, false}, {0x00000400, false, true}, {0x2DA06401, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.send);
    fakes.Control("Dispatch").send = c.send;
    fakes.ClearJournal();
    unsigned char buffer[16] = {1, 2, 3};
    std::uint32_t replySize = sizeof buffer;
    EXPECT_EQ(Service::ReceiveData(target, buffer, 3, buffer, &replySize), c.send);
    std::vector<std::wstring> expected = {L"Dispatch: Send(3, same buffer, 16)"};
    wchar_t text[64];
    _snwprintf_s(text, 64, _TRUNCATE, L"Ret=(0x%x)", c.send);
    if (c.event)
      expected.push_back(std::wstring(L"Transmit: ReportEvent(1, 107, ") + text + L", 0, 0)");
    std::vector<std::wstring> calls;
    for (const auto& entry : fakes.Journal()) {
      if (entry.rfind(L"CodeLog: ", 0) != 0) calls.push_back(entry);
    }
    EXPECT_EQ(calls, expected);
    std::vector<std::wstring> lines = fakes.LogLines();
    ASSERT_EQ(lines.size(), (c.trace ? 1u : 0u) + (c.event ? 1u : 0u));
    if (c.trace) {
      EXPECT_EQ(lines[0].rfind(L"FUN-->Service::ReceiveData,LINE-->", 0), 0u);
    }
    if (c.event) {
      _snwprintf_s(text, 64, _TRUNCATE, L"Agent->ReceiveData: Leaving Ret=0x%x\n", c.send);
      EXPECT_EQ(lines.back(), text);
    }
  }
}

// A peer that fails request after request: its first failure is reported, the repeats are held
// back, and the next report of that code says how many were, with event 107's own text and id;
// another code is a first failure of its own. Every request still gets its result.
TEST_F(DataRelay, RepeatedFailuresAreReportedOnceWithTheCountHeldBack) {
  auto reports = [this] {
    std::vector<std::wstring> found;
    for (const auto& entry : fakes.Journal("Transmit")) {
      if (entry.rfind(L"ReportEvent(", 0) == 0) found.push_back(entry);
    }
    return found;
  };
  auto relay = [this](ResultCode send) {
    fakes.Control("Dispatch").send = send;
    std::uint32_t replySize = 0;
    return Service::ReceiveData(target, "x", 1, nullptr, &replySize);
  };
  fakes.ClearJournal();
  EXPECT_EQ(relay(0x50206), 0x50206u);
  EXPECT_EQ(relay(0x50206), 0x50206u);
  EXPECT_EQ(relay(0x50208), 0x50208u);
  EXPECT_EQ(reports(), (std::vector<std::wstring>{L"ReportEvent(1, 107, Ret=(0x50206), 0, 0)",
                                                  L"ReportEvent(1, 107, Ret=(0x50208), 0, 0)"}));
  // Until the interval is over (a second on the system's clock) every repeat is held back.
  int heldBack = 1;
  const ULONGLONG deadline = GetTickCount64() + 30000;
  while (reports().size() == 2 && GetTickCount64() < deadline) {
    EXPECT_EQ(relay(0x50206), 0x50206u);
    if (reports().size() == 2) ++heldBack;
    Sleep(1);
  }
  ASSERT_EQ(reports().size(), 3u);
  EXPECT_EQ(reports().back(), L"ReportEvent(1, 107, Ret=(0x50206), " + std::to_wstring(heldBack) +
                                  L" more not reported, 0, 0)");
}

TEST_F(DataRelay, NullContextCallsNothing) {
  fakes.ClearJournal();
  std::uint32_t replySize = 0;
  ResultCode code = Service::ReceiveData(nullptr, "x", 1, nullptr, &replySize);
  EXPECT_EQ(code & 0xFFFFF, 0x06005u);
  EXPECT_TRUE(fakes.Journal().empty());
}

}  // namespace
