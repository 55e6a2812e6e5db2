// The listening side of an endpoint: accepts checked peers, one PeerConnection each (at most
// kMaxConnections at a time: at the cap the one idle longest is closed to admit the next; one
// that sends no complete frame within kHandshakeTime is closed),
// gives free memory back once the module has been idle for kIdleTrimDelay after a burst, and
// sends requests to the peer that attached last: over an idle call link of its group when it
// offered one (CallLinks.h), else over the least busy link of its group, or its one connection.
// Its watcher sleeps until the next handshake expiry or trim, and is woken by a new connection,
// one that ends, and the first handler of a burst.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "components/ipc/Budgets.h"
#include "components/ipc/BurstTrim.h"
#include "components/ipc/CallLinks.h"
#include "components/ipc/Endpoint.h"
#include "components/ipc/HandlerGate.h"
#include "components/ipc/PeerConnection.h"
#include "components/ipc/Stream.h"

namespace kv::ipc {

class Server {
 public:
  // serving: how the peers' connections serve their requests (PeerConnection.h); connectionCap:
  // the connections held at a time (a newcomer at the cap while none is idle is closed at once).
  Server(std::uint32_t moduleId, PeerConnection::Handler handler,
         PeerConnection::Serving serving = PeerConnection::Serving::SideBySide,
         std::size_t connectionCap = kMaxConnections);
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
  // Prompt: no handler starts any more and those in progress have returned, no peer is taken and
  // every connection has ended (its calls in flight return IpcErrClosed); Stop tells the idle
  // connections' threads and peers, and joins the threads. Not from a handler of this server.
  void EndDeliveries();
  // EndDeliveries, then joins every thread and gives the endpoint and the connections back.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  // Admission (ServerAdmission.cpp).
  void AcceptLoop();
  void Admit(std::unique_ptr<Stream> stream);
  // Under mutex_: connections whose threads are done move to finished.
  void DropFinished(std::vector<std::shared_ptr<PeerConnection>>* finished);
  bool CloseLongestIdle();
  // The watcher (ServerWatch.cpp): closes connections past their handshake time, drops finished
  // ones, trims after a burst and closes idle call links.
  void WatchLoop();
  // Returns when the watcher is next needed for the connections.
  Clock::time_point Sweep();
  void TrimIdle();
  // Returns when the idle links are next looked at; *due is when they are next closed.
  Clock::time_point CloseIdleLinks(Clock::time_point now, Clock::time_point* due);
  void Poke();
  // Routing (ServerRouting.cpp).
  std::shared_ptr<PeerConnection> PickAttached();
  void Observe(PeerConnection& connection, PeerConnection::Event event);

  const std::uint32_t moduleId_;
  const PeerConnection::Serving serving_;
  const std::size_t connectionCap_;
  HandlerGate gate_;  // closed once deliveries have ended
  BurstTrim trim_;
  const PeerConnection::Handler handler_;
  CallLinks links_;
  std::unique_ptr<Listener> listener_;
  std::thread acceptor_;
  std::thread watcher_;
  std::mutex watchMutex_;
  std::condition_variable watchWake_;
  bool watchStop_ = false;
  bool poked_ = false;
  // Shared for CallAttached, which every relayed request makes: they do not queue behind each
  // other.
  std::shared_mutex mutex_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<PeerConnection>> connections_;
};

}  // namespace kv::ipc
