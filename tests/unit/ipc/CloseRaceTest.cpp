// Close and Release against callbacks and Sends in flight: they wait for callbacks in progress,
// and once they have returned no callback runs. Meant for the tsan preset as much as for speed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "components/ipc/IpcErrors.h"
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

class IpcCloseRaceTest : public test::IpcDirTest {};

TEST_F(IpcCloseRaceTest, CloseAndReleaseWaitForTheCallbackInProgress) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "Release" : "Close");
    Gate gate;
    ITransmit* transmit = NewTransmitTransport();
    ASSERT_EQ(transmit->Open(1, &HoldAtGate, &gate, 0), 0u);
    auto client = ConnectPeer(Endpoint::Transmit);
    auto other = ConnectPeer(Endpoint::Transmit);
    ASSERT_TRUE(client && other);
    std::thread caller([&] { CallText(*client, "held", nullptr); });
    {
      std::unique_lock<std::mutex> lock(gate.mutex);
      gate.changed.wait(lock, [&] { return gate.entered; });
    }
    std::thread closer([&] {
      if (release) {
        transmit->Release();
      } else {
        EXPECT_EQ(transmit->Close(), 0u);
      }
      gate.closeReturned = true;
    });
    // A request racing the Close is delivered before Close returns or not at all.
    std::thread late([&] { CallText(*other, "late", nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let Close reach its wait
    {
      std::lock_guard<std::mutex> lock(gate.mutex);
      gate.open = true;
    }
    gate.changed.notify_all();
    closer.join();
    caller.join();
    late.join();
    EXPECT_FALSE(gate.closeReturnedBeforeExit.load());
    EXPECT_EQ(gate.callbacksAfterClose.load(), 0);
    if (!release) transmit->Release();
  }
}

TEST_F(IpcCloseRaceTest, ACallbackCannotCloseItsOwnTransport) {
  struct Self {
    ITransmit* transport;
    std::atomic<ResultCode> closeResult{0};
  } self{NewDispatchTransport()};
  auto closeSelf = [](void* context, const void*, std::uint32_t, void*, std::uint32_t* replySize) -> ResultCode {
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

ResultCode FromTransmit(void*, const void* data, std::uint32_t size, void* reply, std::uint32_t* replySize) {
  if (g_relay->transmitReleased) ++g_relay->lateCallbacks;
  ResultCode result = g_relay->dispatch.load()->Send(data, size, reply, replySize);
  ++g_relay->forwarded;
  if (g_relay->transmitReleased) ++g_relay->lateCallbacks;
  return result;
}

ResultCode FromDispatch(void*, const void* data, std::uint32_t size, void* reply, std::uint32_t* replySize) {
  if (g_relay->dispatchClosed) ++g_relay->lateCallbacks;
  ResultCode result = g_relay->transmit.load()->Send(data, size, reply, replySize);
  ++g_relay->forwarded;
  if (g_relay->dispatchClosed) ++g_relay->lateCallbacks;
  return result;
}

ResultCode EchoPeer(const std::uint8_t* data, std::uint32_t size, std::uint8_t* reply, std::uint32_t* replySize) {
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
