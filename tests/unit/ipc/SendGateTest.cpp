// The count of Sends in progress: a shut gate lets nobody in and its wait outlasts everyone in.
#include "components/ipc/SendGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kv::ipc {
namespace {

TEST(SendGateTest, ShutLetsNobodyInAndWaitsForWhoeverIsIn) {
  SendGate gate;
  EXPECT_FALSE(gate.Enter()) << "a gate is shut until it is opened";
  gate.Leave();
  gate.Open();
  ASSERT_TRUE(gate.Enter());
  std::atomic<bool> left{false};
  std::thread caller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = true;
    gate.Leave();
  });
  gate.Shut();
  EXPECT_FALSE(gate.Enter());
  gate.Leave();
  gate.WaitUntilEmpty();
  EXPECT_TRUE(left.load()) << "the wait returned while a caller was still in";
  caller.join();
  gate.Open();
  EXPECT_TRUE(gate.Enter()) << "an opened gate lets callers in again";
  gate.Leave();
}

TEST(SendGateTest, NoCallerIsInOnceTheWaitHasReturned) {
  for (int round = 0; round < 50; ++round) {
    SendGate gate;
    gate.Open();
    std::atomic<int> inside{0};
    std::atomic<int> insideAfterWait{0};
    std::atomic<bool> waited{false};
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&] {
        while (!stop) {
          if (gate.Enter()) {
            ++inside;
            if (waited) ++insideAfterWait;
            --inside;
          }
          gate.Leave();
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    gate.Shut();
    gate.WaitUntilEmpty();
    waited = true;
    EXPECT_EQ(inside.load(), 0);
    stop = true;
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(insideAfterWait.load(), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace kv::ipc
