// POSIX host: rules shared by the monitor and the callers of the service API.
#include "platform/scm/MonitorProtocol.h"

#include "platform/scm/ControlCodes.h"

#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kv::scm {

SERVICE_STATUS InitialStatus(DWORD type) {
  SERVICE_STATUS status{};
  status.dwServiceType = type;
  status.dwCurrentState = SERVICE_START_PENDING;
  return status;
}

SERVICE_STATUS VisibleStatus(const SERVICE_STATUS& reported, DWORD configuredType) {
  SERVICE_STATUS status = reported;
  status.dwServiceType = configuredType;
  if (status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_STOPPED ||
      status.dwCurrentState == SERVICE_PAUSED) {
    status.dwCheckPoint = 0;
    status.dwWaitHint = 0;
  }
  return status;
}

// The order of the checks is the SCM's: a stopped service first, then one that is starting or
// stopping, then the accepted set; user-defined codes and interrogation skip the accepted set.
DWORD ControlRefusal(const SERVICE_STATUS& status, DWORD control) {
  if (status.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (status.dwCurrentState == SERVICE_START_PENDING ||
      status.dwCurrentState == SERVICE_STOP_PENDING) {
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  const ControlCode* code = FindControlCode(control);
  if (code == nullptr) return ERROR_INVALID_SERVICE_CONTROL;
  return code->acceptFlag == 0 || (status.dwControlsAccepted & code->acceptFlag) != 0
             ? 0
             : ERROR_INVALID_SERVICE_CONTROL;
}

bool FillSocketAddress(const std::string& path, void* address, unsigned* length) {
  sockaddr_un* socketAddress = static_cast<sockaddr_un*>(address);
  memset(socketAddress, 0, sizeof *socketAddress);
  if (path.size() >= sizeof socketAddress->sun_path) return false;
  socketAddress->sun_family = AF_UNIX;
  memcpy(socketAddress->sun_path, path.c_str(), path.size() + 1);
  *length = static_cast<unsigned>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

}  // namespace kv::scm
