// Windows: one end of a local named pipe, driven with overlapped I/O so that Interrupt can stop
// a read or write that is in progress on another thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "components/ipc/Deadlines.h"
#include "components/ipc/IpcErrors.h"
#include "components/ipc/PipeWin.h"
#include "components/ipc/Stream.h"

namespace kv::ipc {
namespace {

class PipeStream final : public Stream {
 public:
  PipeStream(OwnedHandle pipe, bool serverEnd, OwnedHandle interrupt, OwnedHandle readDone,
             OwnedHandle writeDone)
      : pipe_(std::move(pipe)),
        serverEnd_(serverEnd),
        interrupt_(std::move(interrupt)),
        readDone_(std::move(readDone)),
        writeDone_(std::move(writeDone)) {}

  long Read(void* buffer, std::size_t capacity) override {
    return ReadFor(buffer, capacity, INFINITE);
  }

  long ReadWithin(void* buffer, std::size_t capacity, std::chrono::milliseconds limit) override {
    return ReadFor(buffer, capacity, static_cast<DWORD>(std::max<long long>(limit.count(), 0)));
  }

  bool Write(const void* data, std::size_t size) override {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
      if (Interrupted()) return false;
      OVERLAPPED overlapped = {};
      overlapped.hEvent = writeDone_.Get();
      DWORD chunk = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
      BOOL started = WriteFile(pipe_.Get(), at, chunk, nullptr, &overlapped);
      DWORD startError = started ? 0 : GetLastError();
      DWORD put = 0;
      // A peer that takes nothing for the stall limit is not waited on any longer.
      DWORD stall = static_cast<DWORD>(kWriteStallLimit.count());
      if (Finish(startError, &overlapped, &put, stall) != Outcome::Done || put == 0) return false;
      at += put;
      size -= put;
    }
    return true;
  }

  void Interrupt() override {
    SetEvent(interrupt_.Get());
    CancelIoEx(pipe_.Get(), nullptr);
    if (serverEnd_) DisconnectNamedPipe(pipe_.Get());
  }

 private:
  bool Interrupted() const { return WaitForSingleObject(interrupt_.Get(), 0) == WAIT_OBJECT_0; }

  enum class Outcome { Done, PeerEnded, TimedOut, Failed };

  long ReadFor(void* buffer, std::size_t capacity, DWORD limit) {
    if (Interrupted()) return -1;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = readDone_.Get();
    DWORD asked = capacity > 0x10000 ? 0x10000 : static_cast<DWORD>(capacity);
    BOOL started = ReadFile(pipe_.Get(), buffer, asked, nullptr, &overlapped);
    DWORD startError = started ? 0 : GetLastError();
    DWORD got = 0;
    switch (Finish(startError, &overlapped, &got, limit)) {
      case Outcome::Done:
        return static_cast<long>(got);
      case Outcome::PeerEnded:
        return 0;
      case Outcome::TimedOut:
        return kReadTimedOut;
      case Outcome::Failed:
        break;
    }
    return -1;
  }

  static Outcome Ending(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ? Outcome::PeerEnded
                                                                           : Outcome::Failed;
  }

  // Waits for one overlapped operation, Interrupt or limit ms; one not done is cancelled and
  // waited out before its OVERLAPPED leaves scope. startError is the call's last error, taken at
  // once: thread-local storage in between (mingw's emulated TLS calls TlsGetValue) resets it to 0.
  Outcome Finish(DWORD startError, OVERLAPPED* overlapped, DWORD* transferred,
                 DWORD limit = INFINITE) {
    if (startError != 0 && startError != ERROR_IO_PENDING) return Ending(startError);
    HANDLE waits[2] = {overlapped->hEvent, interrupt_.Get()};
    DWORD woken = WaitForMultipleObjects(2, waits, FALSE, limit);
    if (woken != WAIT_OBJECT_0) {
      CancelIoEx(pipe_.Get(), overlapped);
      // What completed before the cancel took effect is kept, not lost with the time-out.
      if (GetOverlappedResult(pipe_.Get(), overlapped, transferred, TRUE) && *transferred > 0)
        return Outcome::Done;
      return woken == WAIT_TIMEOUT ? Outcome::TimedOut : Outcome::Failed;
    }
    if (GetOverlappedResult(pipe_.Get(), overlapped, transferred, FALSE)) return Outcome::Done;
    return Ending(GetLastError());
  }

  OwnedHandle pipe_;
  bool serverEnd_;
  OwnedHandle interrupt_;
  OwnedHandle readDone_;
  OwnedHandle writeDone_;
};

}  // namespace

std::wstring WidenAscii(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::unique_ptr<Stream> WrapPipe(OwnedHandle pipe, bool serverEnd) {
  OwnedHandle interrupt(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OwnedHandle readDone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OwnedHandle writeDone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!interrupt || !readDone || !writeDone) return nullptr;
  return std::make_unique<PipeStream>(std::move(pipe), serverEnd, std::move(interrupt),
                                      std::move(readDone), std::move(writeDone));
}

// The listener's DACL decides who may open the pipe; the client in turn checks the server before
// it sends a byte, since whoever created a pipe's first instance holds its name.
ResultCode Connect(std::uint32_t moduleId, const std::string& address,
                   std::unique_ptr<Stream>* out) {
  std::wstring name = WidenAscii(address);
  // Every instance can be busy for a while (clients just took the waiting ones): a bounded wait
  // for the next, never a wait for a listener that is not there.
  auto until = std::chrono::steady_clock::now() + kConnectBusyLimit;
  for (;;) {
    // SECURITY_IDENTIFICATION: the listener may learn who we are but not act as us.
    OwnedHandle pipe(CreateFileW(
        name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    DWORD error = GetLastError();
    if (pipe) {
      if (CheckPipeServer(pipe.Get(), address) != PipeServerCheck::Expected)
        return KV_RESULT(moduleId, 0, IpcErrPeerRefused);
      *out = WrapPipe(std::move(pipe), false);
      return *out ? 0 : KV_RESULT(moduleId, 0, IpcErrResources);
    }
    if (error == ERROR_ACCESS_DENIED) return KV_RESULT(moduleId, 0, IpcErrPeerRefused);
    if (error != ERROR_PIPE_BUSY) return KV_RESULT(moduleId, 0, IpcErrPeerAbsent);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return KV_RESULT(moduleId, 0, IpcErrBusy);
    if (!WaitNamedPipeW(name.c_str(), static_cast<DWORD>(left.count()))) Sleep(10);
  }
}

}  // namespace kv::ipc
