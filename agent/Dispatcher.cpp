// The start of the dispatcher, with the one-entry service table that names the service main.
// Apart from Service.cpp so that the service object does not depend on the service main, which
// depends on it.
#include "agent/Service.h"
#include "agent/ServiceMain.h"

ResultCode Service::StartDispatcher() {
  SERVICE_TABLE_ENTRYW ServiceTable[] = {{szServiceName, ServiceMain}, {nullptr, nullptr}};
  g_pService = this;
  bLoggedOnSent = 0;
  runEnded_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (StartServiceCtrlDispatcherW(ServiceTable)) return 0;
  return KV_AGENT_RESULT(ErrSystemCall);
}
