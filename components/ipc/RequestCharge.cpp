// Taking and giving back a holder's share of the request budgets.
#include "components/ipc/RequestCharge.h"

#include <algorithm>
#include <utility>

#include "components/ipc/Budgets.h"

namespace kv::ipc {

RequestCharge::RequestCharge(RequestCharge&& other) noexcept
    : connection_(other.connection_), bytes_(std::exchange(other.bytes_, 0)) {}

RequestCharge& RequestCharge::operator=(RequestCharge&& other) noexcept {
  if (this != &other) {
    Settle(0);
    connection_ = other.connection_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

std::size_t RequestCharge::Grow(std::size_t wanted, std::size_t limit) {
  std::atomic<std::size_t>& module = Load().requestBytes;
  std::size_t held = module.load();
  std::size_t granted = 0;
  do {
    if (held >= limit) return 0;
    granted = std::min(wanted, limit - held);
  } while (!module.compare_exchange_weak(held, held + granted));
  if (connection_ != nullptr) *connection_ += granted;
  bytes_ += granted;
  return granted;
}

void RequestCharge::Settle(std::size_t bytes) {
  if (bytes == bytes_) return;
  if (bytes > bytes_) {
    std::size_t more = bytes - bytes_;
    Load().requestBytes += more;
    if (connection_ != nullptr) *connection_ += more;
  } else {
    std::size_t less = bytes_ - bytes;
    Load().requestBytes -= less;
    if (connection_ != nullptr) *connection_ -= less;
    ModuleRoomFreed();
  }
  bytes_ = bytes;
}

}  // namespace kv::ipc
