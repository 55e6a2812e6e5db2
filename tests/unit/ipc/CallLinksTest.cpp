// The call links a server lends: only live links of the latest attached group, one call at a
// time; the idle ones go after their idle time.
#include "components/ipc/CallLinks.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "components/ipc/PeerConnection.h"
#include "components/ipc/SocketPosix.h"
#include "tests/unit/ipc/IpcTestSupport.h"

namespace kv::ipc {
namespace {

constexpr std::uint64_t kGroup = 0x5EED;

ResultCode Echo(const std::uint8_t* data, std::uint32_t size, std::uint8_t* reply,
                std::uint32_t* replySize) {
  std::memcpy(reply, data, size);
  *replySize = size;
  return 0;
}

// Links offered over socket pairs: the listening ends go to the lender as the server's would.
class IpcCallLinksTest : public ::testing::Test {
 protected:
  void Offer(int count) {
    for (int i = 0; i < count; ++i) {
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      auto listening =
          std::make_shared<PeerConnection>(WrapSocket(fds[0]), 0x7F, PeerConnection::Handler());
      listening->Observe([this](PeerConnection& link, PeerConnection::Event event) {
        if (event == PeerConnection::Event::CallLinkOffered)
          links_.Offered(link.weak_from_this().lock());
      });
      ASSERT_EQ(listening->Start(), 0u);
      auto offering = std::make_shared<PeerConnection>(WrapSocket(fds[1]), 0x7E, &Echo,
                                                       PeerConnection::Serving::Inline);
      ASSERT_EQ(offering->Start(), 0u);
      ASSERT_TRUE(offering->Attach(kGroup, true));
      listening_.push_back(listening);
      offering_.push_back(offering);
    }
    links_.Attached(1, kGroup);
  }

  void TearDown() override {
    links_.Clear();
    for (auto& link : listening_) link->Shutdown();
    for (auto& link : offering_) link->Shutdown();
  }

  CallLinks links_;
  std::vector<std::shared_ptr<PeerConnection>> listening_;
  std::vector<std::shared_ptr<PeerConnection>> offering_;
};

// A link that ended while it sat idle (closed to admit a newcomer, say) is never lent again.
TEST_F(IpcCallLinksTest, AnEndedLinkIsNotLent) {
  Offer(2);
  listening_[0]->Shutdown();
  listening_[1]->Shutdown();
  CallLinks::Lease lease = links_.Borrow();
  EXPECT_FALSE(lease) << "an ended link was lent";
}

// Links follow the calls in flight: with one call at a time, the same link serves callers on
// different threads rather than each thread making the peer offer one of its own.
TEST_F(IpcCallLinksTest, AKeptLinkIsLentToAnotherThreadRatherThanNone) {
  Offer(1);
  {
    CallLinks::Lease mine = links_.Borrow();
    ASSERT_TRUE(mine);
  }
  bool lent = false;
  std::thread other([&] { lent = static_cast<bool>(links_.Borrow()); });
  other.join();
  const auto keptSince = std::chrono::steady_clock::now();
  EXPECT_TRUE(lent) << "the one idle link was kept from another thread";
  // A thread that has had a link does not take one kept for another in turn: it goes without,
  // and the peer offers one more, instead of each thread sending the next after a third's. (A
  // link is kept 200 ms: past that, on a stalled host, it is anyone's and nothing is shown.)
  bool took = static_cast<bool>(links_.Borrow());
  if (std::chrono::steady_clock::now() - keptSince < std::chrono::milliseconds(150))
    EXPECT_FALSE(took) << "a link kept for another was taken in turn";
}

// An idle link goes after its idle time; a link in use stays.
TEST_F(IpcCallLinksTest, IdleLinksAreClosedAfterTheirIdleTime) {
  Offer(2);
  {
    CallLinks::Lease lease = links_.Borrow();
    ASSERT_TRUE(lease);
    links_.CloseIdle(std::chrono::milliseconds(0));
    EXPECT_FALSE(lease->Ended()) << "a link in use was closed";
  }
  int ended = 0;
  for (auto& link : listening_) ended += link->Ended() ? 1 : 0;
  EXPECT_EQ(ended, 1) << "the idle link was left, or the lent one closed";
  links_.CloseIdle(std::chrono::hours(1));
  EXPECT_TRUE(links_.Borrow()) << "a link used just now was closed";
  links_.CloseIdle(std::chrono::milliseconds(0));
  EXPECT_FALSE(links_.Borrow());
  EXPECT_FALSE(links_.AnyIdle());
}

constexpr std::uint64_t kEarlier = 0x5EED, kLater = 0x5EEE;

// The listening side of a call link of group, as the server holds it once the peer has
// offered it; *peer is the offering side.
std::shared_ptr<PeerConnection> OfferedLink(std::uint64_t group,
                                            std::unique_ptr<PeerConnection>* peer) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  auto listening =
      std::make_shared<PeerConnection>(WrapSocket(fds[0]), 0x7F, PeerConnection::Handler{});
  *peer = std::make_unique<PeerConnection>(WrapSocket(fds[1]), 0x7F, PeerConnection::Handler{},
                                           PeerConnection::Serving::Inline);
  if (listening->Start() != 0 || (*peer)->Start() != 0 || !(*peer)->Attach(group, true))
    return nullptr;
  return listening->IsCallLink() && listening->AttachGroup() == group ? listening : nullptr;
}

TEST(CallLinksTest, ALinkLentWhileAnotherGroupAttachesEndsWhenGivenBack) {
  std::unique_ptr<PeerConnection> peer;
  std::shared_ptr<PeerConnection> link = OfferedLink(kEarlier, &peer);
  ASSERT_TRUE(link);
  CallLinks links;
  links.Offered(link);
  links.Attached(1, kEarlier);
  {
    CallLinks::Lease lease = links.Borrow();
    ASSERT_TRUE(lease);
    links.Attached(2, kLater);  // the sends go to the later peer from now on
    EXPECT_FALSE(link->Ended()) << "a link in use is not ended under its caller";
  }
  EXPECT_TRUE(link->Ended()) << "the earlier group's link went back among the idle ones";
  EXPECT_FALSE(links.Borrow());
  links.Clear();
}

}  // namespace
}  // namespace kv::ipc
