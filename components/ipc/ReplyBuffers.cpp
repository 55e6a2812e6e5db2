// The pool of zeroed reply buffers of one connection's handlers.
#include "components/ipc/ReplyBuffers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "components/ipc/Frame.h"

namespace kv::ipc {

// Take reuses the buffer given back last or callocs a new one; Give zeroes the written part, cut
// to kMaxPayload, before listing the buffer, so whatever Take finds there is zero throughout.
void ReplyBuffers::Free::operator()(std::uint8_t* buffer) const { std::free(buffer); }

ReplyBuffers::Buffer ReplyBuffers::Take() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!free_.empty()) {
      Buffer buffer = std::move(free_.back());
      free_.pop_back();
      return buffer;
    }
  }
  return Buffer(static_cast<std::uint8_t*>(std::calloc(kMaxPayload, 1)));
}

void ReplyBuffers::Give(Buffer buffer, std::size_t written) {
  if (!buffer) return;
  std::memset(buffer.get(), 0, std::min<std::size_t>(written, kMaxPayload));
  std::lock_guard<std::mutex> lock(mutex_);
  free_.push_back(std::move(buffer));
}

void ReplyBuffers::Trim() {
  // Declared before the lock and so destroyed after it: the buffers are freed with mutex_
  // released.
  std::vector<Buffer> idle;
  std::lock_guard<std::mutex> lock(mutex_);
  idle.swap(free_);
}

}  // namespace kv::ipc
