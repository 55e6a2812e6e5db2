// Helpers shared by the Windows stream and listener (internal to the IPC code).
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "components/ipc/Stream.h"
#include "platform/Win32.h"

namespace kv::ipc {

// One handle (a pipe, an event, a process or token), closed when its owner goes: no path of the
// pipe code closes one by hand. Null and INVALID_HANDLE_VALUE both mean none.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { Reset(); }

  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return handle_; }
  void Reset() {
    if (*this) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// A service manager's handle, closed when its owner goes (CloseServiceHandle, not CloseHandle).
struct CloseService {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using OwnedServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, CloseService>;

// Takes a pipe opened for overlapped I/O; serverEnd: DisconnectNamedPipe is how Interrupt shows
// the end to the peer. Null when its events cannot be made.
std::unique_ptr<Stream> WrapPipe(OwnedHandle pipe, bool serverEnd);
std::wstring WidenAscii(const std::string& text);

// The process at the server end of a connected pipe and what its token says of it.
struct PipeServerIdentity {
  DWORD processId = 0;
  std::wstring user;           // the token's user as a SID string
  bool localSystem = false;    // the user is LocalSystem
  bool administrator = false;  // the Administrators group is enabled in the token
};
// False when the server or its token cannot be looked at; *identity holds what was learnt.
bool IdentifyPipeServer(HANDLE pipe, PipeServerIdentity* identity);

// Whether the server end of a pipe just opened to the endpoint at address is who should hold
// it: for the service's endpoints (Transmit, Dispatch) the process the service manager runs as
// the KvAgent service, for the worker's endpoint a process of LocalSystem or an administrator.
// A server whose token the client may read must be LocalSystem or an administrator in any case.
enum class PipeServerCheck { Expected, Unknown, WrongAccount, NotTheService };
PipeServerCheck CheckPipeServer(HANDLE pipe, const std::string& address);

}  // namespace kv::ipc
