// Windows: a local named pipe, one instance per connection, never open to remote clients. The
// Transmit endpoint admits local system, administrators, the interactive user (the front ends)
// and the owner; the Dispatch and worker endpoints only local system, administrators and the owner.
#include "components/ipc/Deadlines.h"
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

// The access descriptor the pipes are made with, freed with LocalFree.
struct FreeLocal {
  void operator()(void* memory) const { LocalFree(memory); }
};
using AccessDescriptor = std::unique_ptr<void, FreeLocal>;

OwnedHandle CreateInstance(const std::wstring& name, PSECURITY_DESCRIPTOR access, bool first) {
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = access;
  // The first instance claims the name: a second listener on it fails instead of sharing it.
  DWORD open =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  return OwnedHandle(CreateNamedPipeW(name.c_str(), open, mode, PIPE_UNLIMITED_INSTANCES,
                                      kPipeBuffer, kPipeBuffer, 0, &attributes));
}

class PipeListener final : public Listener {
 public:
  PipeListener(std::wstring name, AccessDescriptor access, OwnedHandle next, OwnedHandle interrupt,
               OwnedHandle connected)
      : name_(std::move(name)),
        access_(std::move(access)),
        next_(std::move(next)),
        interrupt_(std::move(interrupt)),
        connected_(std::move(connected)) {}

  std::unique_ptr<Stream> Accept() override {
    for (;;) {
      if (WaitForSingleObject(interrupt_.Get(), 0) == WAIT_OBJECT_0) return nullptr;
      if (!next_) next_ = CreateInstance(name_, access_.get(), false);
      if (!next_) return nullptr;
      OwnedHandle pipe = std::move(next_);
      if (WaitForClient(pipe.Get())) {
        // The next instance exists before this one is handed out, so that the name never
        // disappears between two clients.
        next_ = CreateInstance(name_, access_.get(), false);
        std::unique_ptr<Stream> stream = WrapPipe(std::move(pipe), true);
        if (stream) return stream;
      }
    }
  }

  void Interrupt() override { SetEvent(interrupt_.Get()); }

 private:
  bool WaitForClient(HANDLE pipe) {
    OVERLAPPED overlapped = {};
    overlapped.hEvent = connected_.Get();
    ResetEvent(connected_.Get());
    if (ConnectNamedPipe(pipe, &overlapped)) return true;
    DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return true;
    if (error != ERROR_IO_PENDING) return false;
    HANDLE waits[2] = {connected_.Get(), interrupt_.Get()};
    DWORD transferred = 0;
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      CancelIoEx(pipe, &overlapped);
      GetOverlappedResult(pipe, &overlapped, &transferred, TRUE);
      return false;
    }
    return GetOverlappedResult(pipe, &overlapped, &transferred, FALSE) != 0;
  }

  std::wstring name_;
  AccessDescriptor access_;
  OwnedHandle next_;
  OwnedHandle interrupt_;
  OwnedHandle connected_;
};

// A live listener answers a probe. The first-instance flag says the same on Windows, but Wine
// lets a second listener share the name, so ask the way a client would. Instances that no
// longer listen are a stopped predecessor still letting its connections go: a restart right
// after a stop waits for them within the bounded wait, as a client waits for a busy pipe.
bool NameIsHeld(const std::wstring& name) {
  const ULONGLONG until = GetTickCount64() + kConnectBusyLimit.count();
  for (;;) {
    OwnedHandle probe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    if (probe) return true;
    if (GetLastError() != ERROR_PIPE_BUSY) return false;
    if (GetTickCount64() >= until) return true;
    Sleep(10);
  }
}

}  // namespace

ResultCode Listen(std::uint32_t moduleId, const std::string& address,
                  std::unique_ptr<Listener>* out) {
  std::wstring name = WidenAscii(address);
  if (NameIsHeld(name)) return KV_RESULT(moduleId, 0, IpcErrEndpointBusy);
  PSECURITY_DESCRIPTOR made = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(AccessFor(address), SDDL_REVISION_1,
                                                            &made, nullptr)) {
    return KV_RESULT(moduleId, 0, IpcErrListen);
  }
  AccessDescriptor access(made);
  OwnedHandle first = CreateInstance(name, access.get(), true);
  if (!first) {
    DWORD error = GetLastError();
    return error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY
               ? KV_RESULT(moduleId, 0, IpcErrEndpointBusy)
               : KV_RESULT(moduleId, 0, IpcErrListen);
  }
  OwnedHandle interrupt(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OwnedHandle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!interrupt || !connected) return KV_RESULT(moduleId, 0, IpcErrResources);
  *out = std::make_unique<PipeListener>(std::move(name), std::move(access), std::move(first),
                                        std::move(interrupt), std::move(connected));
  return 0;
}

}  // namespace kv::ipc
