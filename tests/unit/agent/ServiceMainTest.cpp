// The service main when the handler cannot be registered.
#include <gtest/gtest.h>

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

}  // namespace
