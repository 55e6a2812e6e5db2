// The bytes of a peer's requests that one holder keeps (a frame being read, a request queued or in
// its handler), counted against the connection's budget and the module's (Budgets.h) from the
// moment they are reserved, and given back exactly once: when the holder settles for less, or
// goes. A charge moves with its request; it is never copied.
#pragma once

#include <atomic>
#include <cstddef>

namespace kv::ipc {

class RequestCharge {
 public:
  RequestCharge() = default;
  // connection: the connection's count, which must outlive the charge.
  explicit RequestCharge(std::atomic<std::size_t>* connection) : connection_(connection) {}
  RequestCharge(RequestCharge&& other) noexcept;
  RequestCharge& operator=(RequestCharge&& other) noexcept;
  RequestCharge(const RequestCharge&) = delete;
  RequestCharge& operator=(const RequestCharge&) = delete;
  ~RequestCharge() { Settle(0); }

  // Reserves up to wanted bytes more while the module's bytes stay within limit: the bytes
  // granted, 0 when the module is at it.
  std::size_t Grow(std::size_t wanted, std::size_t limit);
  // Makes the charge bytes: what it drops goes back (and wakes the readers waiting for room),
  // what it adds is taken whatever the budget (bytes that are already held).
  void Settle(std::size_t bytes);
  std::size_t Bytes() const { return bytes_; }

 private:
  std::atomic<std::size_t>* connection_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace kv::ipc
