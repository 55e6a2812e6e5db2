// Windows: a local named pipe, one instance per connection, never open to remote clients. The
// Transmit endpoint admits local system, administrators, the interactive user (the front ends)
// and the owner; the Dispatch and worker endpoints only local system, administrators and the owner.
#include "components/ipc/Endpoint.h"
#include "components/ipc/IpcErrors.h"
#include "components/ipc/PipeWin.h"
#include "components/ipc/Stream.h"

#include <sddl.h>  // after windows.h, which PipeWin.h brings in

namespace kv::ipc {
namespace {

constexpr wchar_t kFrontEndAccess[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)(A;;GA;;;OW)";
constexpr wchar_t kWorkerAccess[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";

const wchar_t* AccessFor(const std::string& address) {
  const EndpointFacts* facts = FactsOfAddress(address);
  return facts != nullptr && facts->admitsInteractive ? kFrontEndAccess : kWorkerAccess;
}
constexpr DWORD kPipeBuffer = 64 * 1024;

HANDLE CreateInstance(const std::wstring& name, PSECURITY_DESCRIPTOR access, bool first) {
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = access;
  // The first instance claims the name: a second listener on it fails instead of sharing it.
  DWORD open =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  return CreateNamedPipeW(name.c_str(), open, mode, PIPE_UNLIMITED_INSTANCES, kPipeBuffer,
                          kPipeBuffer, 0, &attributes);
}

class PipeListener final : public Listener {
 public:
  PipeListener(std::wstring name, PSECURITY_DESCRIPTOR access, HANDLE next, HANDLE interrupt,
               HANDLE connected)
      : name_(std::move(name)),
        access_(access),
        next_(next),
        interrupt_(interrupt),
        connected_(connected) {}

  ~PipeListener() override {
    if (next_ != INVALID_HANDLE_VALUE) CloseHandle(next_);
    CloseHandle(interrupt_);
    CloseHandle(connected_);
    LocalFree(access_);
  }

  std::unique_ptr<Stream> Accept() override {
    for (;;) {
      if (WaitForSingleObject(interrupt_, 0) == WAIT_OBJECT_0) return nullptr;
      if (next_ == INVALID_HANDLE_VALUE) next_ = CreateInstance(name_, access_, false);
      if (next_ == INVALID_HANDLE_VALUE) return nullptr;
      HANDLE pipe = next_;
      next_ = INVALID_HANDLE_VALUE;
      if (WaitForClient(pipe)) {
        // The next instance exists before this one is handed out, so that the name never
        // disappears between two clients.
        next_ = CreateInstance(name_, access_, false);
        std::unique_ptr<Stream> stream = WrapPipe(pipe, true);
        if (stream) return stream;
        continue;
      }
      CloseHandle(pipe);
    }
  }

  void Interrupt() override { SetEvent(interrupt_); }

 private:
  bool WaitForClient(HANDLE pipe) {
    OVERLAPPED overlapped = {};
    overlapped.hEvent = connected_;
    ResetEvent(connected_);
    if (ConnectNamedPipe(pipe, &overlapped)) return true;
    DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return true;
    if (error != ERROR_IO_PENDING) return false;
    HANDLE waits[2] = {connected_, interrupt_};
    DWORD transferred = 0;
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      CancelIoEx(pipe, &overlapped);
      GetOverlappedResult(pipe, &overlapped, &transferred, TRUE);
      return false;
    }
    return GetOverlappedResult(pipe, &overlapped, &transferred, FALSE) != 0;
  }

  std::wstring name_;
  PSECURITY_DESCRIPTOR access_;
  HANDLE next_;
  HANDLE interrupt_;
  HANDLE connected_;
};

}  // namespace

ResultCode Listen(std::uint32_t moduleId, const std::string& address,
                  std::unique_ptr<Listener>* out) {
  std::wstring name = WidenAscii(address);
  // A live listener answers a probe. The first-instance flag below says the same on Windows, but
  // Wine lets a second listener share the name, so ask the way a client would first.
  HANDLE probe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             0, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    return KV_RESULT(moduleId, 0, IpcErrEndpointBusy);
  }
  if (GetLastError() == ERROR_PIPE_BUSY) return KV_RESULT(moduleId, 0, IpcErrEndpointBusy);
  PSECURITY_DESCRIPTOR access = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(AccessFor(address), SDDL_REVISION_1,
                                                            &access, nullptr)) {
    return KV_RESULT(moduleId, 0, IpcErrListen);
  }
  HANDLE first = CreateInstance(name, access, true);
  if (first == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    LocalFree(access);
    return error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY
               ? KV_RESULT(moduleId, 0, IpcErrEndpointBusy)
               : KV_RESULT(moduleId, 0, IpcErrListen);
  }
  HANDLE interrupt = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (interrupt == nullptr || connected == nullptr) {
    if (interrupt != nullptr) CloseHandle(interrupt);
    if (connected != nullptr) CloseHandle(connected);
    CloseHandle(first);
    LocalFree(access);
    return KV_RESULT(moduleId, 0, IpcErrResources);
  }
  *out = std::make_unique<PipeListener>(std::move(name), access, first, interrupt, connected);
  return 0;
}

}  // namespace kv::ipc
