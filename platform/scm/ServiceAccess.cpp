// Mapping and checking the access rights of manager and service handles.
#include "platform/scm/ServiceAccess.h"

#include "platform/scm/ControlCodes.h"

namespace kv::scm {
namespace {

// Turns the access a caller asks for into the specific rights a handle holds, and names the right
// that a control code calls for. Both grant functions pass Mapped their own table of what the
// generic rights stand for. The code keeps no state and refuses nothing: a specific bit that is
// asked for is granted.
struct GenericMapping {
  DWORD read, write, execute, all;
};

DWORD Mapped(DWORD desired, const GenericMapping& mapping) {
  // The generic bits come out first, so the result can be tested against specific rights. For a
  // service, GENERIC_READ | SERVICE_START becomes the read set plus SERVICE_START.
  DWORD granted =
      desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if ((desired & GENERIC_READ) != 0) granted |= mapping.read;
  if ((desired & GENERIC_WRITE) != 0) granted |= mapping.write;
  if ((desired & GENERIC_EXECUTE) != 0) granted |= mapping.execute;
  if ((desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) != 0) granted |= mapping.all;
  return granted;
}

}  // namespace

DWORD GrantedManagerAccess(DWORD desired) {
  static constexpr GenericMapping kManager = {
      STANDARD_RIGHTS_READ | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS,
      STANDARD_RIGHTS_WRITE | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG,
      STANDARD_RIGHTS_EXECUTE | SC_MANAGER_CONNECT | SC_MANAGER_LOCK, SC_MANAGER_ALL_ACCESS};
  // Even a desired access of 0 yields SC_MANAGER_CONNECT.
  return Mapped(desired, kManager) | SC_MANAGER_CONNECT;
}

DWORD GrantedServiceAccess(DWORD desired) {
  static constexpr GenericMapping kService = {
      STANDARD_RIGHTS_READ | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
          SERVICE_ENUMERATE_DEPENDENTS,
      STANDARD_RIGHTS_WRITE | SERVICE_CHANGE_CONFIG,
      STANDARD_RIGHTS_EXECUTE | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
          SERVICE_USER_DEFINED_CONTROL,
      SERVICE_ALL_ACCESS};
  return Mapped(desired, kService);
}

// A code Windows does not define needs the right of pause and continue; it is refused later.
DWORD AccessForControl(DWORD control) {
  const ControlCode* code = FindControlCode(control);
  return code != nullptr ? code->right : SERVICE_PAUSE_CONTINUE;
}

}  // namespace kv::scm
