// The listening side of an endpoint: accepts checked peers, one PeerConnection each (at most
// kMaxConnections at a time; one that sends no complete frame within kHandshakeTime is closed),
// gives free memory back once the module has been idle for kIdleTrimDelay, and sends requests to
// the peer that attached last (spread over its links when it attached a group of them).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "components/ipc/Endpoint.h"
#include "components/ipc/PeerConnection.h"
#include "components/ipc/Stream.h"

namespace kv::ipc {

class Server {
 public:
  Server(std::uint32_t moduleId, PeerConnection::Handler handler);
  ~Server();  // Stop
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes the endpoint and starts accepting; codes of ResolveEndpoint and Listen.
  ResultCode Start(Endpoint endpoint);
  // PeerConnection::Call on the most recently attached connection still open, or, when that one
  // belongs to a link group, on the open link of the group with the fewest calls in flight;
  // IpcErrNoPeer when there is none.
  ResultCode CallAttached(const void* data, std::uint32_t size, void* reply,
                          std::uint32_t* replySize, std::chrono::milliseconds deadline);
  // Prompt: stops accepting, ends every connection, waits for handlers in progress and gives the
  // endpoint back. No handler runs after it returns. Not from a handler of this server.
  void Stop();

 private:
  void AcceptLoop();
  // Closes connections past their handshake time, drops finished ones, trims after a burst.
  void WatchLoop();
  void Sweep();
  void Admit(std::unique_ptr<Stream> stream);
  std::shared_ptr<PeerConnection> PickAttached();

  const std::uint32_t moduleId_;
  const PeerConnection::Handler handler_;
  std::unique_ptr<Listener> listener_;
  std::thread acceptor_;
  std::thread watcher_;
  std::mutex watchMutex_;
  std::condition_variable watchWake_;
  bool watchStop_ = false;
  // Shared for CallAttached, which every relayed request makes: they do not queue behind each
  // other.
  std::shared_mutex mutex_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<PeerConnection>> connections_;
};

}  // namespace kv::ipc
