// POSIX host: closing kernel handles.
#include "platform/posix/HandleTable.h"

using kv::platform::ObjectKind;

// Heaps, modules, service handles and event sources have calls of their own to end them and are
// refused here, as on Windows. Closing a pseudo handle does nothing and succeeds.
//
// Closing a file takes the table's lock and frees the object's memory; a signal handler that may
// have interrupted a table call (a crash handler) must use raw descriptors instead.
BOOL CloseHandle(HANDLE hObject) {
  if (hObject == GetCurrentProcess() || hObject == GetCurrentThread()) return TRUE;
  auto object = kv::platform::LookupAnyHandle(hObject);
  if (!object) return FALSE;
  ObjectKind kind = object->kind();
  if (kind != ObjectKind::Event && kind != ObjectKind::Process && kind != ObjectKind::File) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object.reset();  // the last reference may go with the handle, inside RemoveHandle
  return kv::platform::RemoveHandle(hObject, kind) ? TRUE : FALSE;
}
