// Lending the call links of the latest attached group, one call at a time, without a lock.
#include "components/ipc/CallLinks.h"

#include <chrono>
#include <utility>

namespace kv::ipc {
namespace {

// Whoever moves a slot out of kIdle holds it, and its link, until it stores kIdle or kEmpty.
enum SlotState : int { kEmpty, kIdle, kHeld };

// The slot this thread was lent last: its first choice next time.
thread_local std::size_t t_lastSlot = 0;
// Who a slot is kept for; 0 for no one.
thread_local std::uint64_t t_token = 0;
// This thread has been lent a link before: when it finds none it does not take one kept for
// another, which would only send that thread after a third's.
thread_local bool t_hadLink = false;
std::atomic<std::uint64_t> g_tokens{0};

std::uint64_t Token() {
  if (t_token == 0) t_token = ++g_tokens;
  return t_token;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A slot whose keeper has made no call for this long may be kept for another.
constexpr std::int64_t kKeptForMs = 200;

bool Take(std::atomic<int>& state, int from) {
  return state.load(std::memory_order_relaxed) == from &&
         state.compare_exchange_strong(from, kHeld, std::memory_order_acquire);
}

}  // namespace

// A line each, so that callers on different links do not share one.
struct alignas(64) CallLinks::Slot {
  std::atomic<int> state{kEmpty};
  // Written by the slot's holder only; read by lenders looking for a link nobody keeps.
  std::atomic<std::uint64_t> keeper{0};
  std::atomic<std::int64_t> lastCallMs{0};  // the keeper's latest call
  std::shared_ptr<PeerConnection> link;
};

CallLinks::Lease::Lease(Lease&& other) noexcept
    : owner_(other.owner_), slot_(std::exchange(other.slot_, nullptr)) {}

CallLinks::Lease::~Lease() {
  if (slot_ != nullptr) owner_->GiveBack(slot_);
}

PeerConnection* CallLinks::Lease::operator->() const { return slot_->link.get(); }

CallLinks::~CallLinks() {
  for (auto& chunk : chunks_) delete[] chunk.load();
}

CallLinks::Slot* CallLinks::At(std::size_t index) const {
  return &chunks_[index / kChunkSlots].load(std::memory_order_acquire)[index % kChunkSlots];
}

void CallLinks::Offered(std::shared_ptr<PeerConnection> link) {
  if (!link) return;
  std::lock_guard<std::mutex> lock(changeMutex_);
  Slot* slot = TakeEmpty();
  if (slot == nullptr) {
    link->Shutdown();  // more links than the server holds connections: never reached
    return;
  }
  slot->link = std::move(link);
  slot->keeper.store(0, std::memory_order_relaxed);
  slot->lastCallMs.store(NowMs(), std::memory_order_relaxed);
  slot->state.store(kIdle, std::memory_order_release);
  idle_.fetch_add(1, std::memory_order_relaxed);
}

CallLinks::Slot* CallLinks::TakeEmpty() {
  std::size_t used = used_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < used; ++i) {
    Slot* slot = At(i);
    if (Take(slot->state, kEmpty)) return slot;
  }
  if (used == kChunks * kChunkSlots) return nullptr;
  std::atomic<Slot*>& chunk = chunks_[used / kChunkSlots];
  if (chunk.load(std::memory_order_relaxed) == nullptr)
    chunk.store(new Slot[kChunkSlots], std::memory_order_release);
  Slot* slot = At(used);
  slot->state.store(kHeld, std::memory_order_relaxed);
  used_.store(used + 1, std::memory_order_release);
  return slot;
}

void CallLinks::Attached(std::uint64_t order, std::uint64_t group) {
  Links stale;
  {
    std::lock_guard<std::mutex> lock(changeMutex_);
    if (order <= order_) return;
    order_ = order;
    group_.store(group);
    stale = TakeIdle([group](std::uint64_t of) { return of != group; });
  }
  EndAll(stale);
}

void CallLinks::GroupEnded(std::uint64_t group) {
  Links gone;
  {
    std::lock_guard<std::mutex> lock(changeMutex_);
    if (group == group_.load()) group_.store(0);
    gone = TakeIdle([group](std::uint64_t of) { return of == group; });
  }
  EndAll(gone);
}

template <typename GroupTest>
CallLinks::Links CallLinks::TakeIdle(GroupTest taken) {
  Links links;
  std::size_t used = used_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < used; ++i) {
    Slot* slot = At(i);
    if (!Take(slot->state, kIdle)) continue;
    if (taken(slot->link->AttachGroup())) {
      idle_.fetch_sub(1, std::memory_order_relaxed);
      links.push_back(Empty(slot));
    } else {
      slot->state.store(kIdle, std::memory_order_release);
    }
  }
  return links;
}

void CallLinks::EndAll(const Links& links) {
  for (const auto& link : links) link->Shutdown();
}

bool CallLinks::KeptForAnother(const Slot& slot, std::uint64_t me, std::int64_t now) {
  std::uint64_t keeper = slot.keeper.load(std::memory_order_relaxed);
  return keeper != me && keeper != 0 &&
         now - slot.lastCallMs.load(std::memory_order_relaxed) < kKeptForMs;
}

CallLinks::Lease CallLinks::Borrow() {
  const std::uint64_t group = group_.load();
  if (group == 0 || idle_.load(std::memory_order_relaxed) == 0) return Lease();
  const std::uint64_t me = Token();
  const std::int64_t now = NowMs();
  // A link nobody keeps first; then, for a thread new to the links, one kept for another rather
  // than none, so that the links follow the calls in flight and not the threads that ever called
  // (a front end per connection, each on a thread of its own, would otherwise make the peer
  // offer one each).
  for (bool anyKeeper : {false, true}) {
    if (anyKeeper && t_hadLink) break;
    if (Lease lease = BorrowFrom(group, me, now, anyKeeper)) {
      t_hadLink = true;
      return lease;
    }
  }
  return Lease();
}

CallLinks::Lease CallLinks::BorrowFrom(std::uint64_t group, std::uint64_t me, std::int64_t now,
                                       bool anyKeeper) {
  const std::size_t used = used_.load(std::memory_order_acquire);
  const std::size_t first = t_lastSlot < used ? t_lastSlot : 0;
  for (std::size_t k = 0; k < used; ++k) {
    const std::size_t i = first + k < used ? first + k : first + k - used;
    Slot* slot = At(i);
    if ((!anyKeeper && KeptForAnother(*slot, me, now)) || !Take(slot->state, kIdle)) continue;
    idle_.fetch_sub(1, std::memory_order_relaxed);
    if (slot->link->Ended() || slot->link->AttachGroup() != group) {
      Empty(slot)->Shutdown();
      continue;
    }
    slot->keeper.store(me, std::memory_order_relaxed);
    slot->lastCallMs.store(now, std::memory_order_relaxed);
    t_lastSlot = i;
    return Lease(this, slot);
  }
  return Lease();
}

void CallLinks::CloseIdle(std::chrono::milliseconds idleFor) {
  const std::int64_t before = NowMs() - idleFor.count();
  Links idle;
  {
    std::lock_guard<std::mutex> lock(changeMutex_);
    std::size_t used = used_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < used; ++i) {
      Slot* slot = At(i);
      if (slot->lastCallMs.load(std::memory_order_relaxed) > before || !Take(slot->state, kIdle))
        continue;
      idle_.fetch_sub(1, std::memory_order_relaxed);
      idle.push_back(Empty(slot));
    }
  }
  EndAll(idle);
}

void CallLinks::GiveBack(Slot* slot) {
  if (slot->link->Ended() || slot->link->AttachGroup() != group_.load()) {
    Empty(slot)->Shutdown();  // its peer is no longer the one the sends go to
    return;
  }
  slot->lastCallMs.store(NowMs(), std::memory_order_relaxed);  // its idle time runs from here
  slot->state.store(kIdle, std::memory_order_release);
  idle_.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<PeerConnection> CallLinks::Empty(Slot* slot) {
  std::shared_ptr<PeerConnection> link = std::move(slot->link);
  slot->keeper.store(0, std::memory_order_relaxed);
  slot->state.store(kEmpty, std::memory_order_release);
  return link;
}

void CallLinks::Clear() {
  Links all;
  std::lock_guard<std::mutex> lock(changeMutex_);
  group_.store(0);
  all = TakeIdle([](std::uint64_t) { return true; });
}

}  // namespace kv::ipc
