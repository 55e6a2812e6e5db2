// POSIX host: rules shared by the monitor and the callers of the service API.
#include "platform/scm/MonitorProtocol.h"

#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kv::scm {
namespace {

// The accept flag each system control needs; 0 for controls that ControlService cannot send.
DWORD AcceptFlagFor(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN:
      return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE:
      return SERVICE_ACCEPT_PARAMCHANGE;
    case 7:
    case 8:
    case 9:
    case 10:
      return SERVICE_ACCEPT_NETBINDCHANGE;
    case 12:
      return SERVICE_ACCEPT_HARDWAREPROFILECHANGE;
    // Beyond Windows, for tests: power and session notifications can be injected.
    case SERVICE_CONTROL_POWEREVENT:
      return SERVICE_ACCEPT_POWEREVENT;
    case SERVICE_CONTROL_SESSIONCHANGE:
      return SERVICE_ACCEPT_SESSIONCHANGE;
    default:
      return 0;
  }
}

}  // namespace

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
  if (control >= 128 && control <= 255) return 0;
  if (control == SERVICE_CONTROL_INTERROGATE) return 0;
  DWORD flag = AcceptFlagFor(control);
  return flag != 0 && (status.dwControlsAccepted & flag) != 0 ? 0 : ERROR_INVALID_SERVICE_CONTROL;
}

bool IsTrustedPeer(int fd) {
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == geteuid() || credentials.uid == 0;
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
