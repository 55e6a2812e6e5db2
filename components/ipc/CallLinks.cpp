// Lending the call links of the latest attached group, one call at a time.
#include "components/ipc/CallLinks.h"

namespace kv::ipc {

// Keeps offered links in idle_ and lends them for single calls. Attached sets the current group,
// Borrow moves a matching link out of idle_, and GiveBack puts it back or shuts it down if the
// group has changed meanwhile. mutex_ guards the list and both numbers, while shutdowns run after
// it is released.
void CallLinks::Offered(std::shared_ptr<PeerConnection> link) {
  if (!link) return;
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(std::move(link));
}

void CallLinks::Attached(std::uint64_t order, std::uint64_t group) {
  Links stale;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Attaches can be reported out of order: once 5 has been taken, a late 4 changes nothing.
    if (order <= order_) return;
    order_ = order;
    group_ = group;
    stale = TakeGroup(group, true);
  }
  EndAll(std::move(stale));
}

void CallLinks::GroupEnded(std::uint64_t group) {
  Links gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Lending stops until a newer attach; the end of an older group leaves the current one in
    // place.
    if (group == group_) group_ = 0;
    gone = TakeGroup(group, false);
  }
  EndAll(std::move(gone));
}

std::shared_ptr<PeerConnection> CallLinks::Borrow() {
  Links ended;  // let go of after the lock: the last reference may be among them
  std::shared_ptr<PeerConnection> link;
  std::lock_guard<std::mutex> lock(mutex_);
  // Going from the back, an erase at i does not shift the entries still to be looked at.
  for (std::size_t i = idle_.size(); i-- > 0 && group_ != 0;) {
    if (idle_[i]->Ended()) {
      ended.push_back(std::move(idle_[i]));
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (idle_[i]->AttachGroup() == group_) {
      link = std::move(idle_[i]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  return link;
}

void CallLinks::GiveBack(std::shared_ptr<PeerConnection> link) {
  if (link->Ended()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (link->AttachGroup() == group_) {
      idle_.push_back(std::move(link));
      return;
    }
  }
  link->Shutdown();  // its peer is no longer the one the sends go to
}

void CallLinks::Clear() {
  Links all;
  // Declared after all, so the lock is released before the links are let go.
  std::lock_guard<std::mutex> lock(mutex_);
  all.swap(idle_);
}

CallLinks::Links CallLinks::TakeGroup(std::uint64_t group, bool others) {
  Links taken;
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (((*it)->AttachGroup() == group) != others) {
      taken.push_back(std::move(*it));
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void CallLinks::EndAll(Links links) {
  for (const auto& link : links) link->Shutdown();
}

}  // namespace kv::ipc
