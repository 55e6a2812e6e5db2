// Writes whole frames on a stream that several threads share: one frame at a time, each in one
// write, so that the peer's reader wakes once for it rather than for the header and again for
// the payload. A frame that cannot be written whole breaks the stream: half a frame on the wire
// can never be framed again.
#pragma once

#include <cstdint>
#include <mutex>

#include "components/ipc/Stream.h"
#include "framework/ResultCode.h"

namespace kv::ipc {

class FrameWriter {
 public:
  explicit FrameWriter(Stream& stream) : stream_(stream) {}
  bool Write(std::uint32_t kind, std::uint32_t id, ResultCode result, const void* payload,
             std::uint32_t length);

 private:
  Stream& stream_;
  std::mutex mutex_;
};

}  // namespace kv::ipc
