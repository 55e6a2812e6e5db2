// Two PeerConnections over a socket pair: the threading promises of one connection.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "components/ipc/Budgets.h"
#include "components/ipc/IpcErrors.h"
#include "components/ipc/PeerConnection.h"
#include "components/ipc/RequestCharge.h"
#include "components/ipc/SocketPosix.h"
#include "tests/unit/ipc/IpcTestSupport.h"

namespace kv::ipc {
namespace {

using test::CallText;

using Serving = PeerConnection::Serving;

std::unique_ptr<PeerConnection> Make(int fd, PeerConnection::Handler handler,
                                     Serving serving = Serving::SideBySide) {
  auto connection =
      std::make_unique<PeerConnection>(WrapSocket(fd), 0x7F, std::move(handler), serving);
  EXPECT_EQ(connection->Start(), 0u);
  return connection;
}

ResultCode Answer(const std::string& text, std::uint8_t* reply, std::uint32_t* replySize) {
  std::memcpy(reply, text.data(), text.size());
  *replySize = static_cast<std::uint32_t>(text.size());
  return 0;
}

class IpcPeerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  int fds_[2] = {-1, -1};
};

// The handler's thread reads no more once it runs the request; the connection must go on reading
// anyway (a spare thread side by side, the handler's own Call inline), or a handler that waits
// for this very peer would wait for ever.
TEST_F(IpcPeerConnectionTest, AHandlerMayCallBackOnItsOwnConnection) {
  for (Serving serving : {Serving::SideBySide, Serving::Inline}) {
    SCOPED_TRACE(serving == Serving::Inline ? "inline" : "side by side");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::unique_ptr<PeerConnection> server;
    server = Make(
        fds[0],
        [&](const std::uint8_t*, std::uint32_t, std::uint8_t* reply, std::uint32_t* replySize) {
          std::string inner;
          if (CallText(*server, "inner?", &inner) != 0) return ResultCode{0x7F009};
          return Answer("outer+" + inner, reply, replySize);
        },
        serving);
    auto client =
        Make(fds[1], [](const std::uint8_t*, std::uint32_t, std::uint8_t* reply,
                        std::uint32_t* replySize) { return Answer("inner!", reply, replySize); });
    for (int round = 0; round < 3; ++round) {
      std::string reply;
      EXPECT_EQ(CallText(*client, "outer?", &reply), 0u);
      EXPECT_EQ(reply, "outer+inner!");
    }
    client.reset();
    server.reset();
  }
}

// A handler's reply buffer is zeroed, also when an earlier handler of the connection wrote to it.
TEST_F(IpcPeerConnectionTest, EveryHandlerGetsAZeroedReplyBuffer) {
  for (Serving serving : {Serving::SideBySide, Serving::Inline}) {
    SCOPED_TRACE(serving == Serving::Inline ? "inline" : "side by side");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto server = Make(
        fds[0],
        [](const std::uint8_t* data, std::uint32_t size, std::uint8_t* reply,
           std::uint32_t* replySize) {
          std::string asked(reinterpret_cast<const char*>(data), size);
          bool zeroed =
              std::all_of(reply, reply + *replySize, [](std::uint8_t b) { return b == 0; });
          if (asked == "scribble") {
            std::memset(reply, 'X', 4096);
            *replySize = 4096;
            return ResultCode{0};
          }
          return Answer(zeroed ? "zeroed" : "dirty", reply, replySize);
        },
        serving);
    auto client = Make(fds[1], {});
    for (int round = 0; round < 3; ++round) {
      std::string reply;
      EXPECT_EQ(CallText(*client, "scribble", &reply), 0u);
      EXPECT_EQ(CallText(*client, "look", &reply), 0u);
      EXPECT_EQ(reply, "zeroed");
    }
  }
}

// A connection offered as a call link is read by its callers alone; a call on it that brings no
// reply ends the link, so that a late reply can never be taken for the next call's.
TEST_F(IpcPeerConnectionTest, ACallLinkIsReadByItsCallersAndEndsWithACallUnanswered) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  auto listening = Make(fds_[0], {});
  auto peer = Make(
      fds_[1],
      [&](const std::uint8_t* data, std::uint32_t size, std::uint8_t* reply,
          std::uint32_t* replySize) {
        std::string asked(reinterpret_cast<const char*>(data), size);
        if (asked == "hold") {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return release; });
        }
        return Answer("re:" + asked, reply, replySize);
      },
      Serving::Inline);
  ASSERT_TRUE(peer->Attach(0x77, true));
  EXPECT_TRUE(listening->IsCallLink());
  EXPECT_EQ(listening->AttachOrder(), 0u);  // not where the listening side's plain sends go
  EXPECT_EQ(listening->AttachGroup(), 0x77u);
  for (int round = 0; round < 3; ++round) {
    std::string reply;
    EXPECT_EQ(CallText(*listening, "call " + std::to_string(round), &reply), 0u);
    EXPECT_EQ(reply, "re:call " + std::to_string(round));
  }
  std::uint32_t replySize = 0;
  ResultCode code = listening->Call("hold", 4, nullptr, &replySize, std::chrono::milliseconds(50));
  EXPECT_EQ(test::PartsOf(code), test::IpcCode(0x7F, IpcErrTimedOut));
  EXPECT_TRUE(listening->Ended());
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (int i = 0; i < 2000 && !peer->Ended(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(peer->Ended()) << "the peer never saw the link end";
}

// A peer that multiplexes callers has its requests handled side by side, whether each arrives
// on its own or several come in one read: no handler returns before all have begun.
TEST_F(IpcPeerConnectionTest, RequestsOfAMultiplexingPeerAreHandledSideBySide) {
  constexpr int kCallers = 12;
  std::mutex mutex;
  std::condition_variable arrived;
  int begun = 0;
  auto server = Make(fds_[0], [&](const std::uint8_t* data, std::uint32_t size, std::uint8_t* reply,
                                  std::uint32_t* replySize) {
    std::unique_lock<std::mutex> lock(mutex);
    ++begun;
    arrived.notify_all();
    bool all = arrived.wait_for(lock, std::chrono::seconds(10), [&] { return begun == kCallers; });
    return all ? Answer(std::string(reinterpret_cast<const char*>(data), size), reply, replySize)
               : ResultCode{0x7F009};
  });
  auto client = Make(fds_[1], {});
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      std::string reply;
      std::string text = "caller " + std::to_string(i);
      if (CallText(*client, text, &reply) == 0 && reply == text) ++right;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(right.load(), kCallers);
}

// A peer that takes a request and never answers: the call ends at its deadline with its own
// code, the answer that comes after is dropped without touching the caller's buffer, and the
// connection goes on serving calls.
TEST_F(IpcPeerConnectionTest, ACallEndsAtItsDeadlineAndALateReplyIsDropped) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  auto server = Make(fds_[0], [&](const std::uint8_t* data, std::uint32_t size, std::uint8_t* reply,
                                  std::uint32_t* replySize) {
    if (std::string(reinterpret_cast<const char*>(data), size) == "hold") {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return release; });
    }
    return Answer("late or not", reply, replySize);
  });
  auto client = Make(fds_[1], {});
  std::vector<std::uint8_t> buffer(64, 0xAB);
  std::uint32_t replySize = static_cast<std::uint32_t>(buffer.size());
  ResultCode code =
      client->Call("hold", 4, buffer.data(), &replySize, std::chrono::milliseconds(50));
  EXPECT_EQ(test::PartsOf(code), test::IpcCode(0x7F, IpcErrTimedOut));
  EXPECT_EQ(replySize, 0u);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  std::string reply;
  EXPECT_EQ(CallText(*client, "next", &reply), 0u);  // the late reply went before this one's
  EXPECT_EQ(reply, "late or not");
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, 0xAB));
}

// Shutdown ends every call in flight at once with the closed code, whatever the deadline.
TEST_F(IpcPeerConnectionTest, ShutdownEndsEveryCallInFlightAtOnce) {
  std::atomic<int> arrived{0};
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  auto server = Make(
      fds_[0], [&](const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t* replySize) {
        ++arrived;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return release; });
        *replySize = 0;
        return ResultCode{0};
      });
  auto client = Make(fds_[1], {});
  constexpr int kCalls = 4;
  std::vector<std::thread> callers;
  std::atomic<int> closed{0};
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&] {
      std::uint32_t replySize = 0;
      ResultCode code = client->Call("x", 1, nullptr, &replySize, std::chrono::hours(1));
      if (test::PartsOf(code) == test::IpcCode(0x7F, IpcErrClosed)) ++closed;
    });
  }
  for (int i = 0; i < 2000 && arrived.load() < kCalls; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(arrived.load(), kCalls);
  client->Shutdown();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(closed.load(), kCalls);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
}

// A connection ends once: a shutdown after its peer has gone tells no second end and keeps the
// first end's code for later calls.
TEST_F(IpcPeerConnectionTest, AConnectionEndsOnceAndKeepsItsFirstCause) {
  auto connection = std::make_unique<PeerConnection>(
      WrapSocket(fds_[0]), 0x7F,
      [](const std::uint8_t*, std::uint32_t, std::uint8_t* reply, std::uint32_t* replySize) {
        return Answer("x", reply, replySize);
      },
      Serving::SideBySide);
  std::atomic<int> ends{0};
  connection->Observe([&](PeerConnection&, PeerConnection::Event event) {
    if (event == PeerConnection::Event::Ended) ++ends;
  });
  ASSERT_EQ(connection->Start(), 0u);
  close(fds_[1]);
  for (int i = 0; i < 2000 && !connection->Ended(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(connection->Ended());
  std::uint32_t replySize = 0;
  const ResultCode first = connection->Call("x", 1, nullptr, &replySize, std::chrono::seconds(5));
  EXPECT_NE(test::PartsOf(first), test::IpcCode(0x7F, IpcErrClosed));
  connection->Shutdown();
  connection->Shutdown();
  EXPECT_EQ(ends.load(), 1);
  EXPECT_EQ(connection->Call("x", 1, nullptr, &replySize, std::chrono::seconds(5)), first);
  connection->Join();
}

// A handler that blocks until let go, counting who came in.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  int open = 0;  // handlers that may return
  PeerConnection::Handler Handler() {
    return
        [this](const std::uint8_t*, std::uint32_t, std::uint8_t* reply, std::uint32_t* replySize) {
          std::unique_lock<std::mutex> lock(mutex);
          ++entered;
          changed.notify_all();
          changed.wait(lock, [&] { return open > 0; });
          --open;
          return Answer("done", reply, replySize);
        };
  }
  bool WaitForEntered(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered >= count; });
  }
  void Let(int count) {
    std::lock_guard<std::mutex> lock(mutex);
    open += count;
    changed.notify_all();
  }
};

// A connection at its budget of request bytes is read again as soon as a handler of its own
// finishes: the handler's end wakes the reader that waits for room.
TEST_F(IpcPeerConnectionTest, AReaderAtItsBudgetReadsOnWhenAHandlerFinishes) {
  constexpr int kAtBudget = static_cast<int>(kConnectionRequestBytes / kMaxPayload);
  Gate gate;
  auto server = Make(fds_[0], gate.Handler());
  auto client = Make(fds_[1], {});
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  const std::string large(kMaxPayload, 'L');
  for (int i = 0; i <= kAtBudget; ++i) {
    callers.emplace_back([&] {
      if (CallText(*client, large, nullptr) == 0) ++answered;
    });
  }
  ASSERT_TRUE(gate.WaitForEntered(kAtBudget));
  // Time for the reader to come to its wait for room; the outcome does not hang on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    EXPECT_EQ(gate.entered, kAtBudget) << "read past the connection's budget";
  }
  gate.Let(1);
  EXPECT_TRUE(gate.WaitForEntered(kAtBudget + 1)) << "the reader was never woken";
  gate.Let(kAtBudget);
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(answered.load(), kAtBudget + 1);
}

// Room freed in the module wakes every reader that waits for it, not one: a reader woken for a
// peer that has nothing to send would keep the room from the one whose request waits.
TEST_F(IpcPeerConnectionTest, FreedModuleRoomWakesEveryReaderWaitingForIt) {
  constexpr int kQuiet = 6;
  RequestCharge fill;
  fill.Settle(kProcessRequestBytes);
  std::vector<std::unique_ptr<PeerConnection>> quiet;
  std::vector<int> quietPeers;
  for (int i = 0; i < kQuiet; ++i) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    quiet.push_back(
        Make(pair[0], [](const std::uint8_t*, std::uint32_t, std::uint8_t* reply,
                         std::uint32_t* replySize) { return Answer("q", reply, replySize); }));
    quietPeers.push_back(pair[1]);
  }
  auto server =
      Make(fds_[0], [](const std::uint8_t*, std::uint32_t, std::uint8_t* reply,
                       std::uint32_t* replySize) { return Answer("served", reply, replySize); });
  auto client = Make(fds_[1], {});
  while (ModuleRoomWaiters() < kQuiet + 1) std::this_thread::yield();
  std::string reply;
  std::thread caller([&] { CallText(*client, "waiting", &reply); });
  fill.Settle(0);
  caller.join();
  EXPECT_EQ(reply, "served") << "the reader with a request waiting was not woken";
  server.reset();
  quiet.clear();
  for (int fd : quietPeers) close(fd);
}

// A connection reads no request past its budget of requests in progress: with every handler
// held, exactly one request beyond the budget waits in the socket.
TEST_F(IpcPeerConnectionTest, NoRequestIsReadPastTheBudgetOfRequestsInProgress) {
  constexpr int kSent = static_cast<int>(kMaxRequestsInProgress) + 1;
  // Larger than a read with no frame begun, so that no read takes any of the next frame.
  const std::vector<std::uint8_t> frame =
      test::EncodeFrame(FrameRequest, 1, 0, std::string(4200, 'r'));
  Gate gate;
  auto server = Make(fds_[0], gate.Handler());
  std::thread writer([&] {
    for (int i = 0; i < kSent; ++i) {
      if (!test::SendRaw(fds_[1], frame)) return;
    }
  });
  // Every thread but the one that holds the reading turn.
  ASSERT_TRUE(gate.WaitForEntered(static_cast<int>(kMaxDeliverers) - 1));
  // What the peer has not read yet, with the socket's overhead: one frame is more than its bytes
  // and less than two frames'.
  auto unread = [&] {
    int queued = 0;
    ioctl(fds_[1], SIOCOUTQ, &queued);
    return static_cast<std::size_t>(queued);
  };
  for (int i = 0; i < 2000 && unread() >= 2 * frame.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Time for a reader past its budget to take the last one; the outcome does not hang on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(unread(), frame.size()) << "a request read past the budget";
  EXPECT_LT(unread(), 2 * frame.size()) << "requests left unread short of the budget";
  gate.Let(kSent);
  writer.join();
  ASSERT_TRUE(gate.WaitForEntered(kSent));
  server->Shutdown();
  server.reset();
}

// Requests read several to a receive wait in the connection's queue for a thread: the charge of
// each goes with it into its handler and is given back only when the handler is done.
TEST_F(IpcPeerConnectionTest, ARequestStaysChargedUntilItsHandlerIsDone) {
  constexpr int kRequests = 40;
  constexpr std::size_t kSize = 1000;
  Gate gate;
  const std::size_t before = Load().requestBytes.load();
  auto server = Make(fds_[0], gate.Handler());
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < kRequests; ++i) {
    auto frame = test::EncodeFrame(FrameRequest, static_cast<std::uint32_t>(i + 1), 0,
                                   std::string(kSize, 'q'));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(test::SendRaw(fds_[1], burst));
  ASSERT_TRUE(gate.WaitForEntered(kRequests));
  EXPECT_GE(Load().requestBytes.load() - before, kRequests * kSize)
      << "requests in their handlers were no longer charged";
  gate.Let(kRequests);
  Frame reply;
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(test::ReadRawFrame(fds_[1], &reply));
  server->Shutdown();
  server.reset();
  EXPECT_EQ(Load().requestBytes.load(), before) << "a charge was not given back";
}

// A large request that comes while frames being read hold the module's share waits for room
// and is then read on and served, not cut off.
TEST_F(IpcPeerConnectionTest, ALargeRequestWaitsForModuleRoomAndIsServed) {
  RequestCharge fill;
  fill.Settle(kPartialFrameBytes);
  auto server = Make(fds_[0], [](const std::uint8_t*, std::uint32_t size, std::uint8_t* reply,
                                 std::uint32_t* replySize) {
    return Answer(std::to_string(size), reply, replySize);
  });
  auto client = Make(fds_[1], {});
  const std::string large(256 * 1024, 'w');
  std::string reply;
  ResultCode result = 1;
  std::thread caller([&] { result = CallText(*client, large, &reply); });
  while (ModuleRoomWaiters() < 1) std::this_thread::yield();
  fill.Settle(0);
  caller.join();
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(reply, std::to_string(large.size()));
}

}  // namespace
}  // namespace kv::ipc
