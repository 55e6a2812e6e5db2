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
    if (c.event) expected.push_back(std::wstring(L"Transmit: ReportEvent(1, 107, ") + text + L", 0, 0)");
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

TEST_F(DataRelay, NullContextCallsNothing) {
  fakes.ClearJournal();
  std::uint32_t replySize = 0;
  ResultCode code = Service::ReceiveData(nullptr, "x", 1, nullptr, &replySize);
  EXPECT_EQ(code & 0xFFFFF, 0x06005u);
  EXPECT_TRUE(fakes.Journal().empty());
}

}  // namespace
