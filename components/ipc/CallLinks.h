// The call links peers have offered (Frame.h), lent one call at a time: the caller writes its
// request and reads the reply itself, so a call over one costs no thread hand-off. Only links
// of the group that attached last are lent, as the listening side's sends go to that peer; a
// link whose call brought no reply has ended (PeerConnection::Call) and is not lent again.
// Lending and giving back take no lock: every relayed request does both, from as many threads
// as there are front ends, and a lock there put them to sleep behind each other. A link is kept
// for the thread that used it last while that thread keeps calling, and others take only links
// nobody keeps: each front end keeps to one peer thread, and its threads and the peer's stay
// on one CPU; a thread that finds no link nobody keeps takes a kept one before it does without.
// A thread that finds no idle link goes the ordinary way, which makes the peer offer one; links
// idle for kCallLinkIdleTime are closed (Server's watcher).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "components/ipc/Budgets.h"
#include "components/ipc/PeerConnection.h"

namespace kv::ipc {

class CallLinks {
  struct Slot;

 public:
  // One link for one call; given back when it goes.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    explicit operator bool() const { return slot_ != nullptr; }
    PeerConnection* operator->() const;

   private:
    friend class CallLinks;
    Lease(CallLinks* owner, Slot* slot) : owner_(owner), slot_(slot) {}
    CallLinks* owner_ = nullptr;
    Slot* slot_ = nullptr;
  };

  CallLinks() = default;
  ~CallLinks();
  CallLinks(const CallLinks&) = delete;
  CallLinks& operator=(const CallLinks&) = delete;

  void Offered(std::shared_ptr<PeerConnection> link);
  // An ordinary attach (order, group): from then on only that group's links are lent; the idle
  // links of other groups end.
  void Attached(std::uint64_t order, std::uint64_t group);
  // An ordinary link of group has ended: its peer has gone or is going, and so have its links.
  void GroupEnded(std::uint64_t group);
  // An idle link of the current group, for one call; an empty lease when none is idle.
  Lease Borrow();
  // Ends the idle links that have carried no call for idleFor: links follow the calls in
  // flight, and a burst's go once it is over.
  void CloseIdle(std::chrono::milliseconds idleFor);
  // Some link is idle (a hint: it may lag behind).
  bool AnyIdle() const { return idle_.load(std::memory_order_relaxed) != 0; }
  // Lets go of every idle link, and of the others as they are given back (the server has
  // stopped them).
  void Clear();

 private:
  static constexpr std::size_t kChunkSlots = 64;
  // Every link is a connection of the server.
  static constexpr std::size_t kChunks = (kMaxConnections + kChunkSlots - 1) / kChunkSlots;

  using Links = std::vector<std::shared_ptr<PeerConnection>>;

  void GiveBack(Slot* slot);
  Lease BorrowFrom(std::uint64_t group, std::uint64_t me, std::int64_t now, bool anyKeeper);
  // By the slot's holder: the slot is emptied and its link handed over.
  static std::shared_ptr<PeerConnection> Empty(Slot* slot);
  // Under changeMutex_: takes out the idle links whose group passes the test.
  template <typename GroupTest>
  Links TakeIdle(GroupTest taken);
  static void EndAll(const Links& links);
  // Whether slot is kept for a thread other than me (one that has called over it lately).
  static bool KeptForAnother(const Slot& slot, std::uint64_t me, std::int64_t now);
  // Under changeMutex_: an empty slot, held; null when every slot is in use.
  Slot* TakeEmpty();
  Slot* At(std::size_t index) const;

  // Slots live until the object does and are never moved, so that a lender needs no lock to
  // reach them; only the added chunks and the count of slots in use are published.
  std::array<std::atomic<Slot*>, kChunks> chunks_{};
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> idle_{0};     // may lag behind the slots: only a lender's hint
  std::atomic<std::uint64_t> group_{0};  // 0: none is lent
  std::mutex changeMutex_;               // adding and ending links
  std::uint64_t order_ = 0;
};

}  // namespace kv::ipc
