// IService's calls: install, remove, start, stop and the event log, over the service manager.
#include "components/Transmit/ServiceControl.h"

#include <new>
#include <string>

#include "components/Transmit/EventSourceRegistration.h"
#include "components/Transmit/ScopedServiceHandle.h"
#include "components/Transmit/ServiceRecovery.h"
#include "components/Transmit/ServiceStateWait.h"
#include "components/Transmit/TransmitErrors.h"
#include "framework/ExecutablePath.h"

namespace kv::transmit {
namespace {

// Carries out each service request as one short session with the service manager: check the names,
// open a handle, make the call and, where a state change was asked for, wait for it. The handles
// close on return without disturbing the last error, so after a failed system call the caller gets
// a Transmit code and can still read the Win32 error. Only the event log keeps state between
// calls: OpenEventLog stores a source under eventSourceLock_, ReportEvent writes through it, and
// the destructor closes it.
bool IsEmpty(const wchar_t* text) { return text == nullptr || text[0] == L'\0'; }

// The failed call's error, made a code at the caller's statement.
#define KV_TRANSMIT_CALL_FAILED() KV_TRANSMIT_RESULT(TransmitErrorFor(GetLastError()))

// The service manager parses the image path as a command line, so a path with blanks is quoted.
std::wstring QuotedImagePath(const wchar_t* path) {
  // A path that already starts with a quote passes unchanged, so it gains no second pair. An
  // unquoted one is wrapped whole: C:\My App\a.exe becomes "C:\My App\a.exe".
  if (path[0] == L'"') return path;
  return L"\"" + std::wstring(path) + L"\"";
}

// Deletes a service that an install could not finish, keeping the install's error.
void DeleteHalfInstalled(SC_HANDLE service) {
  // The caller reads GetLastError only after this returns, so a failing DeleteService would
  // otherwise replace the error being reported.
  const DWORD error = GetLastError();
  DeleteService(service);
  SetLastError(error);
}

// The named service opened with these rights; null with the failed call's error as the last error.
SC_HANDLE OpenNamedService(const wchar_t* name, DWORD rights) {
  // The manager's handle closes on return; the service handle stays valid without it and passes to
  // the caller, who must close it.
  ScopedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return nullptr;
  return OpenServiceW(manager.get(), name, rights);
}

// A service marked for delete still opens, and goes once its last handle closes: the SCM refuses
// any change to it with ERROR_SERVICE_MARKED_FOR_DELETE, so writing back its own preshutdown
// time-out tells, changing nothing. A handle without the change right cannot tell: not marked.
bool IsMarkedForDelete(const wchar_t* name) {
  ScopedServiceHandle service(OpenNamedService(name, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG));
  SERVICE_PRESHUTDOWN_INFO info = {};
  DWORD needed = 0;
  if (!service || !QueryServiceConfig2W(service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO,
                                        reinterpret_cast<BYTE*>(&info), sizeof info, &needed)) {
    return false;
  }
  return !ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &info) &&
         GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
}

}  // namespace

void ServiceControl::Release() { delete this; }

// The lock is not taken here, so no other call may still be running on the object when it is
// released.
ServiceControl::~ServiceControl() {
  if (eventSource_ != nullptr) DeregisterEventSource(eventSource_);
}

ResultCode ServiceControl::IsInstalled(const wchar_t* serviceName) {
  if (IsEmpty(serviceName)) return KV_TRANSMIT_RESULT(TransmitErrBadArgument);
  ScopedServiceHandle service(OpenNamedService(serviceName, SERVICE_QUERY_STATUS));
  if (!service) return KV_TRANSMIT_CALL_FAILED();
  // Going already: an install must not take it for installed, and then lose it with its stop.
  if (IsMarkedForDelete(serviceName)) return KV_TRANSMIT_RESULT(TransmitErrMarkedForDelete);
  return 0;
}

ResultCode ServiceControl::Install(const wchar_t* serviceName, const wchar_t* displayName,
                                   const wchar_t* executablePath, const wchar_t* description) {
  if (IsEmpty(serviceName) || IsEmpty(executablePath)) {
    return KV_TRANSMIT_RESULT(TransmitErrBadArgument);
  }
  // The string copies below can throw; the exception must become a result code here, and unwinding
  // closes the open handles.
  try {
    ScopedServiceHandle manager(
        OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager) return KV_TRANSMIT_CALL_FAILED();
    const std::wstring image = QuotedImagePath(executablePath);
    ScopedServiceHandle service(
        CreateServiceW(manager.get(), serviceName, displayName, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                       image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) return KV_TRANSMIT_CALL_FAILED();
    if (!IsEmpty(description)) {
      // SERVICE_DESCRIPTIONW takes a pointer to non-const text, hence the writable copy.
      std::wstring text = description;
      SERVICE_DESCRIPTIONW info = {&text[0]};
      if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &info)) {
        DeleteHalfInstalled(service.get());
        return KV_TRANSMIT_CALL_FAILED();
      }
    }
    if (!ConfigureRecovery(service.get())) {
      DeleteHalfInstalled(service.get());
      return KV_TRANSMIT_CALL_FAILED();
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return KV_TRANSMIT_RESULT(TransmitErrNoMemory);
  }
}

ResultCode ServiceControl::Uninstall(const wchar_t* serviceName) {
  if (IsEmpty(serviceName)) return KV_TRANSMIT_RESULT(TransmitErrBadArgument);
  ScopedServiceHandle service(
      OpenNamedService(serviceName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) return KV_TRANSMIT_CALL_FAILED();
  SERVICE_STATUS status = {};
  // The wait runs only if the stop request was accepted, and its outcome is ignored. DeleteService
  // merely marks a service that is still running; it disappears once it has stopped and its last
  // handle is closed.
  if (QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED &&
      ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    WaitForServiceState(service.get(), SERVICE_STOPPED, kServiceWaitMilliseconds, &status);
  }
  if (!DeleteService(service.get())) return KV_TRANSMIT_CALL_FAILED();
  return 0;
}

ResultCode ServiceControl::Start(const wchar_t* serviceName) {
  if (IsEmpty(serviceName)) return KV_TRANSMIT_RESULT(TransmitErrBadArgument);
  ScopedServiceHandle service(OpenNamedService(serviceName, SERVICE_START | SERVICE_QUERY_STATUS));
  if (!service) return KV_TRANSMIT_CALL_FAILED();
  // A service that already runs fails here with 1056, returned as TransmitErrAlreadyRunning, and
  // is not waited for.
  if (!StartServiceW(service.get(), 0, nullptr)) return KV_TRANSMIT_CALL_FAILED();
  SERVICE_STATUS status = {};
  // With polls every 100 ms and a bound of 30000 ms, this blocks the caller for up to 300 sleeps.
  switch (WaitForServiceState(service.get(), SERVICE_RUNNING, kServiceWaitMilliseconds, &status)) {
    case WaitOutcome::Reached:
      return 0;
    case WaitOutcome::Stopped:
      // A service that stops with exit code 5 gives TransmitErrServiceStopped and last error 5.
      SetLastError(status.dwWin32ExitCode);
      return KV_TRANSMIT_RESULT(TransmitErrServiceStopped);
    case WaitOutcome::TimedOut:
      return KV_TRANSMIT_RESULT(TransmitErrTimeout);
    case WaitOutcome::QueryFailed:
      break;
  }
  return KV_TRANSMIT_CALL_FAILED();
}

ResultCode ServiceControl::Stop(const wchar_t* serviceName) {
  if (IsEmpty(serviceName)) return KV_TRANSMIT_RESULT(TransmitErrBadArgument);
  ScopedServiceHandle service(OpenNamedService(serviceName, SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) return KV_TRANSMIT_CALL_FAILED();
  SERVICE_STATUS status = {};
  if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status))
    return KV_TRANSMIT_CALL_FAILED();
  // The wanted state is tested first, so a stopped service comes back as Reached; both of the
  // first two cases mean that it is down.
  switch (WaitForServiceState(service.get(), SERVICE_STOPPED, kServiceWaitMilliseconds, &status)) {
    case WaitOutcome::Reached:
    case WaitOutcome::Stopped:
      return 0;
    case WaitOutcome::TimedOut:
      return KV_TRANSMIT_RESULT(TransmitErrTimeout);
    case WaitOutcome::QueryFailed:
      break;
  }
  return KV_TRANSMIT_CALL_FAILED();
}

ResultCode ServiceControl::OpenEventLog(const wchar_t* serviceName) {
  if (IsEmpty(serviceName)) return KV_TRANSMIT_RESULT(TransmitErrBadArgument);
  ResultCode result = 0;
  wchar_t executable[MAX_PATH];
  if (!ReadExecutablePath(executable, MAX_PATH)) {
    result = KV_TRANSMIT_CALL_FAILED();
  } else if (!RegisterEventMessageFile(serviceName, executable)) {
    result = KV_TRANSMIT_CALL_FAILED();
  }
  // Saved at once because RegisterEventSourceW may overwrite it; it is put back below when the
  // source opens but the registration had failed.
  const DWORD registrationError = GetLastError();
  HANDLE source = RegisterEventSourceW(nullptr, serviceName);
  if (source == nullptr) return IsFailure(result) ? result : KV_TRANSMIT_CALL_FAILED();
  {
    // The new source is already open at this point, so a failed reopen has returned earlier and
    // left the previous source in use.
    std::lock_guard<std::mutex> lock(eventSourceLock_);
    if (eventSource_ != nullptr) DeregisterEventSource(eventSource_);
    eventSource_ = source;
  }
  if (IsFailure(result)) SetLastError(registrationError);
  return result;
}

void ServiceControl::ReportEvent(std::uint32_t type, std::uint32_t messageId,
                                 const wchar_t* insertion, std::uint32_t, std::uint32_t) {
  LPCWSTR strings[] = {insertion};
  // Held across the report so that a concurrent OpenEventLog cannot close the source under it.
  std::lock_guard<std::mutex> lock(eventSourceLock_);
  if (eventSource_ == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return;
  }
  // The string count and the array must agree: a null insertion sends 0 and no array, not one null
  // string.
  ReportEventW(eventSource_, static_cast<WORD>(type), 0, messageId, nullptr,
               insertion != nullptr ? 1 : 0, 0, insertion != nullptr ? strings : nullptr, nullptr);
}

}  // namespace kv::transmit
