// The call links peers have offered (Frame.h), lent one call at a time: the caller writes its
// request and reads the reply itself, so a call over one costs no thread hand-off. Only links
// of the group that attached last are lent, as the listening side's sends go to that peer; a
// link whose call brought no reply has ended (PeerConnection::Call) and is not lent again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "components/ipc/PeerConnection.h"

namespace kv::ipc {

class CallLinks {
 public:
  void Offered(std::shared_ptr<PeerConnection> link);
  // An ordinary attach (order, group): from then on only that group's links are lent; the idle
  // links of other groups end.
  void Attached(std::uint64_t order, std::uint64_t group);
  // An ordinary link of group has ended: its peer has gone or is going, and so have its links.
  void GroupEnded(std::uint64_t group);
  // An idle link of the current group, for one call; null when none is idle.
  std::shared_ptr<PeerConnection> Borrow();
  void GiveBack(std::shared_ptr<PeerConnection> link);
  // Lets go of every link (the server has stopped them).
  void Clear();

 private:
  using Links = std::vector<std::shared_ptr<PeerConnection>>;
  // Under mutex_: moves the idle links of group (or, with others, of every other group) out.
  Links TakeGroup(std::uint64_t group, bool others);
  static void EndAll(Links links);

  std::mutex mutex_;
  std::uint64_t order_ = 0;
  std::uint64_t group_ = 0;  // 0: none is lent
  Links idle_;
};

}  // namespace kv::ipc
