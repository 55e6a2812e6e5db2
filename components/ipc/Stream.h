// A connected byte stream and a listening endpoint, one implementation per host
// (Unix domain sockets on POSIX, local named pipes on Windows).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/ResultCode.h"

namespace kv::ipc {

class Stream {
 public:
  virtual ~Stream() = default;
  // Bytes read (> 0), 0 when the peer has ended the stream, -1 on an error or after Interrupt.
  virtual long Read(void* buffer, std::size_t capacity) = 0;
  // As Read, but gives up after limit with kReadTimedOut (what was read is never lost: a time-out
  // reads nothing). For a caller that reads its own reply within its deadline.
  static constexpr long kReadTimedOut = -2;
  virtual long ReadWithin(void* buffer, std::size_t capacity, std::chrono::milliseconds limit) = 0;
  // All the bytes or false; never raises a signal.
  virtual bool Write(const void* data, std::size_t size) = 0;
  // Both buffers, first then second (secondSize may be 0), as Write does; a host that can hand
  // them to the system at once does, so that the peer sees them arrive together.
  virtual bool WriteTwo(const void* first, std::size_t firstSize, const void* second,
                        std::size_t secondSize) {
    return Write(first, firstSize) && (secondSize == 0 || Write(second, secondSize));
  }
  // From any thread: a Read or Write in progress and every later one fail; the peer sees the end.
  virtual void Interrupt() = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for a peer that passes the check (same user or root/administrator); refused peers are
  // disconnected and not returned. Null once interrupted or on an error of the endpoint itself.
  virtual std::unique_ptr<Stream> Accept() = 0;
  // From any thread: Accept returns null now and from then on; on POSIX the endpoint is given
  // back at once (a pipe's instances go when the listener does).
  virtual void Interrupt() = 0;
};

// Takes the endpoint at address. IpcErrEndpointBusy when a live listener holds it, IpcErrListen
// when it cannot be made. The endpoint is removed when the listener is destroyed.
ResultCode Listen(std::uint32_t moduleId, const std::string& address,
                  std::unique_ptr<Listener>* out);

// Connects without waiting for a listener to appear: IpcErrPeerAbsent when nobody listens. A
// listener that is there but busy (every pipe instance taken, a full backlog) is waited for up
// to kConnectBusyLimit: IpcErrBusy when it took no connection by then. IpcErrPeerRefused when
// the listener is neither this user nor root.
ResultCode Connect(std::uint32_t moduleId, const std::string& address,
                   std::unique_ptr<Stream>* out);

}  // namespace kv::ipc
