// Writing one whole frame at a time.
#include "components/ipc/FrameWriter.h"

#include "components/ipc/Frame.h"

namespace kv::ipc {

// Encodes the header outside the lock, then sends header and payload under it, so frames from
// different threads cannot interleave. A failed write interrupts the stream before the lock is
// released and returns false.
bool FrameWriter::Write(std::uint32_t kind, std::uint32_t id, ResultCode result,
                        const void* payload, std::uint32_t length) {
  FrameHeader header;
  header.kind = kind;
  header.requestId = id;
  header.result = result;
  header.length = length;
  std::uint8_t bytes[kFrameHeaderSize];
  EncodeFrameHeader(header, bytes);
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_.WriteTwo(bytes, sizeof(bytes), payload, length)) return true;
  stream_.Interrupt();
  return false;
}

}  // namespace kv::ipc
