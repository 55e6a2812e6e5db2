// CallLinks on its own, over connections of socket pairs: a link lent while another group
// attaches is not taken back into the idle ones when its call is done, it ends then.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>

#include "components/ipc/CallLinks.h"
#include "components/ipc/PeerConnection.h"
#include "components/ipc/SocketPosix.h"

namespace kv::ipc {
namespace {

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
