// The count of Sends in progress: a shut gate lets nobody in and its wait outlasts everyone in.
#include "components/ipc/SendGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kv::ipc {
namespace {

TEST(SendGateTest, ShutLetsNobodyInAndIsEmptyOnlyOnceWhoeverWasInHasLeft) {
  SendGate gate;
  EXPECT_FALSE(gate.Enter()) << "a gate is shut until it is opened";
  gate.Open();
  std::optional<SendGate::Pass> first(gate.Enter());
  std::optional<SendGate::Pass> second(gate.Enter());
  ASSERT_TRUE(*first);
  ASSERT_TRUE(*second);
  gate.Shut();
  EXPECT_FALSE(gate.Enter()) << "in after the shut";
  EXPECT_FALSE(gate.Emptied()) << "empty with two callers in";
  first.reset();
  EXPECT_FALSE(gate.Emptied()) << "empty with one caller in";
  second.reset();
  EXPECT_TRUE(gate.Emptied());
  gate.WaitUntilEmpty();
  gate.Open();
  EXPECT_TRUE(gate.Enter()) << "an opened gate lets callers in again";
}

TEST(SendGateTest, TheWaitEndsWhenTheLastCallerLeavesOnAnotherThread) {
  SendGate gate;
  gate.Open();
  auto pass = std::make_unique<SendGate::Pass>(gate.Enter());
  gate.Shut();
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    gate.WaitUntilEmpty();
    waited = true;
  });
  EXPECT_FALSE(gate.Emptied());
  EXPECT_FALSE(waited.load());
  pass.reset();
  waiter.join();
  EXPECT_TRUE(waited.load());
}

// A gate opened and shut again while a caller of the earlier round is still in: the new round
// is empty only once that caller has left too, and a shut with nobody in is empty at once.
TEST(SendGateTest, EachShutCountsTheCallersInAtIt) {
  SendGate gate;
  gate.Shut();
  EXPECT_TRUE(gate.Emptied()) << "nobody was in";
  gate.Open();
  std::optional<SendGate::Pass> early(gate.Enter());
  gate.Shut();
  gate.Open();
  std::optional<SendGate::Pass> late(gate.Enter());
  gate.Shut();
  early.reset();
  EXPECT_FALSE(gate.Emptied()) << "the later caller is still in";
  late.reset();
  EXPECT_TRUE(gate.Emptied());
}

// Callers that come while the gate is shut count themselves in and out again; one of them held
// up on its way out of one shut must not be taken for the last one out of the next, while a
// caller is in there.
TEST(SendGateTest, ACallerOfAnEarlierShutDoesNotEmptyTheNextOne) {
  SendGate gate;
  std::atomic<bool> stop{false};
  std::vector<std::thread> knockers;
  for (int t = 0; t < 6; ++t) {
    knockers.emplace_back([&] {
      while (!stop) {
        SendGate::Pass pass = gate.Enter();
      }
    });
  }
  int emptiedWithCallerIn = 0;
  // Fewer rounds than the openings count takes to wrap, so that no round can be taken for another.
  for (int round = 0; round < 30000; ++round) {
    gate.Open();
    std::optional<SendGate::Pass> in(gate.Enter());
    gate.Shut();
    if (*in && gate.Emptied()) ++emptiedWithCallerIn;
    in.reset();
    gate.WaitUntilEmpty();
  }
  stop = true;
  for (auto& knocker : knockers) knocker.join();
  EXPECT_EQ(emptiedWithCallerIn, 0);
}

TEST(SendGateTest, NoCallerIsInOnceTheWaitHasReturned) {
  for (int round = 0; round < 50; ++round) {
    SendGate gate;
    gate.Open();
    std::atomic<int> inside{0};
    std::atomic<int> insideAfterWait{0};
    std::atomic<bool> waited{false};
    std::atomic<bool> stop{false};
    std::atomic<int> entered{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&] {
        while (!stop) {
          if (SendGate::Pass pass = gate.Enter()) {
            ++entered;
            ++inside;
            if (waited) ++insideAfterWait;
            --inside;
          }
        }
      });
    }
    // Shut while callers come and go, not before the first is in.
    while (entered.load() < 8) std::this_thread::yield();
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
