#include "components/ipc/Frame.h"

namespace kv::ipc {

void FrameReader::Append(const std::uint8_t* bytes, std::size_t size) {
  // Compact before growing, so a connection never holds more than about one frame.
  if (start_ > 0 && (start_ == buffer_.size() || start_ >= buffer_.size() / 2)) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes, bytes + size);
}

DecodeStatus FrameReader::Next(Frame* frame) {
  if (broken_ != DecodeStatus::NeedMore) return broken_;
  DecodeResult decoded = DecodeFrame(buffer_.data() + start_, buffer_.size() - start_);
  if (decoded.status == DecodeStatus::NeedMore) return decoded.status;
  if (decoded.status != DecodeStatus::Complete) {
    broken_ = decoded.status;
    return broken_;
  }
  const std::uint8_t* payload = buffer_.data() + start_ + kFrameHeaderSize;
  frame->header = decoded.header;
  frame->payload.assign(payload, payload + decoded.header.length);
  start_ += decoded.frameSize;
  return DecodeStatus::Complete;
}

}  // namespace kv::ipc
