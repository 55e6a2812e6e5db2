// Close and Release against callbacks and Sends in flight: they wait for callbacks in progress,
// and once they have returned no callback runs. Meant for the tsan preset as much as for speed.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "components/ipc/IpcErrors.h"
#include "components/ipc/SendProbe.h"
#include "components/ipc/Transports.h"
#include "tests/unit/ipc/IpcTestSupport.h"

namespace kv::ipc {
namespace {

using test::AttachAndSync;
using test::CallText;
using test::ConnectPeer;
using test::IpcCode;
using test::PartsOf;

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
  std::atomic<bool> closeReturned{false};
  std::atomic<bool> closeReturnedBeforeExit{false};
  std::atomic<int> callbacksAfterClose{0};
};

ResultCode HoldAtGate(void* context, const void*, std::uint32_t, void*, std::uint32_t* replySize) {
  auto* gate = static_cast<Gate*>(context);
  if (gate->closeReturned) ++gate->callbacksAfterClose;
  std::unique_lock<std::mutex> lock(gate->mutex);
  gate->entered = true;
  gate->changed.notify_all();
  gate->changed.wait(lock, [&] { return gate->open; });
  gate->closeReturnedBeforeExit = gate->closeReturned.load();
  *replySize = 0;
  return 0;
}

// The state letter of one of this process's threads (R running, S or D asleep), from /proc.
char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '?';
}

// The other side has ended the connection.
bool Ended(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, 0) <= 0) return false;
  char byte;
  return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

class IpcCloseRaceTest : public test::IpcDirTest {
 protected:
  // Until the closing thread has ended the connections (the idle watcher sees its end) and has
  // slept inside Close ever since, for 20 ms on end: longer than the joins of threads that were
  // told to end take, so it sleeps on the callback. False when Close returned first.
  bool WaitUntilCloseIsWaiting(const std::atomic<pid_t>& closer, const std::atomic<bool>& returned,
                               int watcher) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point asleepSince{};
    bool asleep = false;
    for (;;) {
      if (returned) return false;
      const char state = closer != 0 && Ended(watcher) ? ThreadState(closer) : 'R';
      if (state != 'S' && state != 'D') {
        asleep = false;
      } else if (!asleep) {
        asleep = true;
        asleepSince = Clock::now();
      } else if (Clock::now() - asleepSince >= std::chrono::milliseconds(20)) {
        return !returned;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
};

TEST_F(IpcCloseRaceTest, CloseAndReleaseWaitForTheCallbackInProgress) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "Release" : "Close");
    Gate gate;
    ITransmit* transmit = NewTransmitTransport();
    ASSERT_EQ(transmit->Open(1, &HoldAtGate, &gate, 0), 0u);
    // Accepted before the client whose request is held, so admitted by the time it is held.
    const int watcher = test::ConnectRaw(SocketPath(Endpoint::Transmit));
    ASSERT_GE(watcher, 0);
    auto client = ConnectPeer(Endpoint::Transmit);
    auto other = ConnectPeer(Endpoint::Transmit);
    ASSERT_TRUE(client && other);
    std::thread caller([&] { CallText(*client, "held", nullptr); });
    {
      std::unique_lock<std::mutex> lock(gate.mutex);
      gate.changed.wait(lock, [&] { return gate.entered; });
    }
    std::atomic<pid_t> closerId{0};
    std::thread closer([&] {
      closerId = static_cast<pid_t>(syscall(SYS_gettid));
      if (release) {
        transmit->Release();
      } else {
        EXPECT_EQ(transmit->Close(), 0u);
      }
      gate.closeReturned = true;
    });
    // A request racing the Close is delivered before Close returns or not at all.
    std::thread late([&] { CallText(*other, "late", nullptr); });
    EXPECT_TRUE(WaitUntilCloseIsWaiting(closerId, gate.closeReturned, watcher))
        << "Close returned while a callback was in progress";
    {
      std::lock_guard<std::mutex> lock(gate.mutex);
      gate.open = true;
    }
    gate.changed.notify_all();
    closer.join();
    caller.join();
    late.join();
    close(watcher);
    EXPECT_FALSE(gate.closeReturnedBeforeExit.load());
    EXPECT_EQ(gate.callbacksAfterClose.load(), 0);
    if (!release) transmit->Release();
  }
}

ResultCode Answer(void*, const void*, std::uint32_t, void*, std::uint32_t* replySize) {
  *replySize = 0;
  return 0;
}

// A worker attached on Dispatch that takes each request and answers only when let go.
struct SilentPeer {
  std::atomic<bool> held{false}, letGo{false};
  std::shared_ptr<PeerConnection> worker;

  bool Attach() {
    worker = ConnectPeer(Endpoint::Dispatch, [this](const std::uint8_t*, std::uint32_t,
                                                    std::uint8_t*, std::uint32_t* replySize) {
      held = true;
      while (!letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      *replySize = 0;
      return ResultCode{0};
    });
    if (worker) AttachAndSync(*worker);
    return worker != nullptr;
  }
  ~SilentPeer() {
    letGo = true;
    if (worker) worker->Shutdown();
  }
};

// Release while a Send waits for its peer's reply: the Send ends with a failure before the
// transport is gone, and Release returns although the peer never answers. What the Send does
// after the release is what asan and tsan watch.
TEST_F(IpcCloseRaceTest, ReleaseEndsASendInFlightAndOutlivesIt) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ITransmit* dispatch = NewDispatchTransport();
    ASSERT_EQ(dispatch->Open(1, &Answer, nullptr, 0), 0u);
    SilentPeer peer;
    ASSERT_TRUE(peer.Attach());
    std::atomic<ResultCode> sent{0};
    std::thread sender([&] {
      char text[] = "never answered";
      char reply[16];
      std::uint32_t replySize = sizeof reply;
      sent = dispatch->Send(text, sizeof text, reply, &replySize);
    });
    while (!peer.held) std::this_thread::yield();  // the Send is in flight
    std::atomic<bool> released{false};
    std::thread releaser([&] {
      dispatch->Release();
      released = true;
    });
    // Generous for a loaded machine; the peer lets go only after it, so a Release that waits
    // for the peer's reply fails here instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!released && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool releasedInTime = released;
    EXPECT_TRUE(releasedInTime) << "Release waited for the peer's reply";
    peer.letGo = true;
    releaser.join();
    sender.join();
    EXPECT_TRUE(IsFailure(sent.load())) << std::hex << sent.load();
    if (!releasedInTime) break;
  }
}

// Where the Send probe holds a Send that has its answer but has not yet left the transport.
struct SendHold {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
} g_sendHold;

void HoldSendOnItsWayOut() {
  std::unique_lock<std::mutex> lock(g_sendHold.mutex);
  g_sendHold.entered = true;
  g_sendHold.changed.notify_all();
  g_sendHold.changed.wait(lock, [] { return g_sendHold.open; });
}

// Close ends a Send in flight at once, but returns only after that Send has left the transport:
// the caller may release the transport as soon as Close returns.
TEST_F(IpcCloseRaceTest, CloseReturnsOnlyOnceItsSendsHaveLeft) {
  ITransmit* dispatch = NewDispatchTransport();
  ASSERT_EQ(dispatch->Open(1, &Answer, nullptr, 0), 0u);
  SilentPeer peer;
  ASSERT_TRUE(peer.Attach());
  SetSendProbe(&HoldSendOnItsWayOut);
  std::thread sender([&] {
    char text[] = "never answered";
    char reply[16];
    std::uint32_t replySize = sizeof reply;
    dispatch->Send(text, sizeof text, reply, &replySize);
  });
  while (!peer.held) std::this_thread::yield();  // the Send waits for its peer
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    dispatch->Close();
    closed = true;
  });
  {
    // Close has ended the call: the Send now stands in the probe, still inside the transport.
    std::unique_lock<std::mutex> lock(g_sendHold.mutex);
    ASSERT_TRUE(g_sendHold.changed.wait_for(lock, std::chrono::seconds(20), [] {
      return g_sendHold.entered;
    })) << "Close did not end the Send in flight";
  }
  // A Close that does not wait for its Sends returns within microseconds of ending them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(closed.load()) << "Close returned while a Send was still inside the transport";
  {
    std::lock_guard<std::mutex> lock(g_sendHold.mutex);
    g_sendHold.open = true;
  }
  g_sendHold.changed.notify_all();
  closer.join();
  sender.join();
  SetSendProbe(nullptr);
  EXPECT_TRUE(closed.load());
  peer.letGo = true;
  dispatch->Release();
}

TEST_F(IpcCloseRaceTest, ACallbackCannotCloseItsOwnTransport) {
  struct Self {
    ITransmit* transport;
    std::atomic<ResultCode> closeResult{0};
  } self{NewDispatchTransport()};
  auto closeSelf = [](void* context, const void*, std::uint32_t, void*,
                      std::uint32_t* replySize) -> ResultCode {
    auto* me = static_cast<Self*>(context);
    me->closeResult = me->transport->Close();
    *replySize = 0;
    return 0;
  };
  ASSERT_EQ(self.transport->Open(1, closeSelf, &self, 0), 0u);
  auto client = ConnectPeer(Endpoint::Dispatch);
  ASSERT_TRUE(client);
  EXPECT_EQ(CallText(*client, "close yourself", nullptr), 0u);
  EXPECT_EQ(PartsOf(self.closeResult.load()), IpcCode(DispatchModuleId, IpcErrInCallback));
  self.transport->Release();
}

// The agent's topology: each relay forwards what it gets to the other one.
struct Relay {
  std::atomic<ITransmit*> transmit{nullptr};
  std::atomic<ITransmit*> dispatch{nullptr};
  std::atomic<bool> dispatchClosed{false};
  std::atomic<bool> transmitReleased{false};
  std::atomic<int> lateCallbacks{0};
  std::atomic<int> forwarded{0};
};
Relay* g_relay = nullptr;

ResultCode FromTransmit(void*, const void* data, std::uint32_t size, void* reply,
                        std::uint32_t* replySize) {
  if (g_relay->transmitReleased) ++g_relay->lateCallbacks;
  ResultCode result = g_relay->dispatch.load()->Send(data, size, reply, replySize);
  ++g_relay->forwarded;
  if (g_relay->transmitReleased) ++g_relay->lateCallbacks;
  return result;
}

ResultCode FromDispatch(void*, const void* data, std::uint32_t size, void* reply,
                        std::uint32_t* replySize) {
  if (g_relay->dispatchClosed) ++g_relay->lateCallbacks;
  ResultCode result = g_relay->transmit.load()->Send(data, size, reply, replySize);
  ++g_relay->forwarded;
  if (g_relay->dispatchClosed) ++g_relay->lateCallbacks;
  return result;
}

ResultCode EchoPeer(const std::uint8_t* data, std::uint32_t size, std::uint8_t* reply,
                    std::uint32_t* replySize) {
  std::memcpy(reply, data, size);
  *replySize = size;
  return 0;
}

TEST_F(IpcCloseRaceTest, RelayUnderLoadComesDownCleanly) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Relay relay;
    g_relay = &relay;
    relay.transmit = NewTransmitTransport();
    relay.dispatch = NewDispatchTransport();
    ASSERT_EQ(relay.dispatch.load()->Open(1, &FromDispatch, nullptr, 0), 0u);
    ASSERT_EQ(relay.transmit.load()->Open(1, &FromTransmit, nullptr, 0), 0u);
    auto worker = ConnectPeer(Endpoint::Dispatch, &EchoPeer);
    auto frontEnd = ConnectPeer(Endpoint::Transmit, &EchoPeer);
    ASSERT_TRUE(worker && frontEnd);
    AttachAndSync(*worker);
    AttachAndSync(*frontEnd);

    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (int c = 0; c < 3; ++c) {
      load.emplace_back([&] {
        auto client = ConnectPeer(Endpoint::Transmit);
        while (client && !stop) CallText(*client, "to the worker", nullptr);
      });
    }
    load.emplace_back([&] {  // the worker's own requests travel the other way
      while (!stop) CallText(*worker, "to the front end", nullptr);
    });
    load.emplace_back([&] {  // the running-task query, straight on Dispatch
      char packet[312] = {};
      while (!stop) {
        std::uint32_t replySize = sizeof(packet);
        relay.dispatch.load()->Send(packet, sizeof(packet), packet, &replySize);
      }
    });
    while (relay.forwarded < 40) std::this_thread::yield();

    EXPECT_EQ(relay.dispatch.load()->Close(), 0u);
    relay.dispatchClosed = true;
    relay.transmit.load()->Release();
    relay.transmitReleased = true;
    stop = true;
    worker->Shutdown();  // its own Calls would otherwise wait on a relay that is gone
    for (auto& thread : load) thread.join();
    relay.dispatch.load()->Release();
    EXPECT_EQ(relay.lateCallbacks.load(), 0);
    g_relay = nullptr;
  }
}

}  // namespace
}  // namespace kv::ipc
