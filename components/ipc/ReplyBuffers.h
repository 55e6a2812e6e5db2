// The reply buffers of one connection's handlers: kMaxPayload bytes each, zeroed as the callback
// is promised, calloc'd so that only the pages a reply touched are resident. A buffer goes with
// the handler in progress, not with a thread, so a connection holds as many as it has handlers
// running at once; one given back is zeroed again where its handler wrote, not over its whole
// size.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kv::ipc {

class ReplyBuffers {
 public:
  struct Free {
    void operator()(std::uint8_t* buffer) const;
  };
  using Buffer = std::unique_ptr<std::uint8_t[], Free>;

  // A zeroed buffer; null when none can be had.
  Buffer Take();
  // written: the bytes from the start that its handler may have written.
  void Give(Buffer buffer, std::size_t written);
  // Lets go of the buffers kept for handlers to come.
  void Trim();

 private:
  std::mutex mutex_;
  std::vector<Buffer> free_;
};

}  // namespace kv::ipc
