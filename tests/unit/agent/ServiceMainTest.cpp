// The service main when the handler cannot be registered, and the lines that status changes and
// the console's shutdown leave.
#include <gtest/gtest.h>

#include "agent/ControlHandler.h"
#include "agent/Service.h"
#include "agent/ServiceMain.h"
#include "framework/ComponentLoader.h"
#include "tests/unit/agent/FakeModules.h"

namespace {

// Outside a service manager the handler cannot be registered.
TEST(ServiceMain, FailedHandlerRegistrationReportsOnlyEvent103) {
  FakeModules fakes;
  Service service;
  service.pServiceCtl = CreateServiceCtl();
  g_pService = &service;
  fakes.ClearJournal();
  ServiceMain(0, nullptr);
  g_pService = nullptr;
  EXPECT_EQ(fakes.Journal(),
            (std::vector<std::wstring>{L"CodeLog: Write(1, 0x6000) Agent->ServiceMain: Entering\n",
                                       L"Transmit: ReportEvent(1, 103, (null), 0, 0)"}));
  EXPECT_EQ(service.status.dwCheckPoint, 0u);
  EXPECT_EQ(service.hServiceStatus, nullptr);
}

// Each change of state leaves one line with the status handle's value and the new state.
TEST(ServiceStatus, EveryChangeTracesTheHandleAndTheState) {
  FakeModules fakes;
  Service service;
  service.hServiceStatus = reinterpret_cast<SERVICE_STATUS_HANDLE>(std::uintptr_t{7});
  const struct {
    DWORD state;
    const wchar_t* line;
  } cases[] = {{SERVICE_START_PENDING, L"Agent->SetStatus: (7, 2)\n"},
               {SERVICE_RUNNING, L"Agent->SetStatus: (7, 4)\n"},
               {SERVICE_STOP_PENDING, L"Agent->SetStatus: (7, 3)\n"},
               {SERVICE_STOPPED, L"Agent->SetStatus: (7, 1)\n"}};
  for (const auto& c : cases) {
    fakes.ClearJournal();
    service.SetStatus(c.state);
    EXPECT_EQ(fakes.LogLines(), std::vector<std::wstring>{c.line});
  }
  service.hServiceStatus = nullptr;
}

// A console shutdown traces its own line before the shutdown command goes out.
TEST(ServiceStatus, ConsoleShutdownTracesItsLineFirst) {
  FakeModules fakes;
  Service service;
  g_pService = &service;
  fakes.ClearJournal();
  EXPECT_FALSE(ConsoleCtrlHandler(CTRL_SHUTDOWN_EVENT));
  g_pService = nullptr;
  std::vector<std::wstring> lines = fakes.LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), L"Agent Ctrl ShutDown Event!\n");
}

}  // namespace
