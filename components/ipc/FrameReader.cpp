// Collecting a connection's bytes into whole frames.
#include <algorithm>
#include <cstring>

#include "components/ipc/Frame.h"

namespace kv::ipc {
namespace {
// Room for a frame of 64 KiB with its header, so that one receive takes it whole: a buffer one
// header short had every such frame grown into a new buffer, and the allocator's locks put the
// readers of all connections to sleep behind each other.
constexpr std::size_t kMinimumBuffer = kFrameHeaderSize + 64 * 1024;
}  // namespace

std::uint8_t* FrameReader::Space(std::size_t minimum, std::size_t* capacity) {
  std::size_t held = end_ - start_;
  std::size_t wanted = minimum;
  if (capacity_ - end_ < wanted || held == 0) {
    if (held > 0 && start_ > 0) std::memmove(buffer_.get(), buffer_.get() + start_, held);
    start_ = 0;
    end_ = held;
  }
  if (capacity_ - end_ < wanted) {
    // Uninitialised on purpose: only what the reader commits is ever looked at.
    std::size_t capacity = std::max(end_ + wanted, kMinimumBuffer);
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
    if (end_ > 0) std::memcpy(grown.get(), buffer_.get(), end_);
    buffer_ = std::move(grown);
    capacity_ = capacity;
  }
  *capacity = capacity_ - end_;
  return buffer_.get() + end_;
}

void FrameReader::Release() {
  if (end_ != start_) return;
  buffer_.reset();
  capacity_ = start_ = end_ = 0;
}

void FrameReader::Append(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return;
  std::size_t capacity = 0;
  std::memcpy(Space(size, &capacity), bytes, size);
  Commit(size);
}

std::size_t FrameReader::Missing() const {
  std::size_t held = end_ - start_;
  if (broken_ != DecodeStatus::NeedMore || held < kFrameHeaderSize) return 0;
  DecodeResult begun = DecodeFrame(buffer_.get() + start_, held);
  // The length is only valid once all 20 header bytes are in, hence the check on held above.
  return begun.status == DecodeStatus::NeedMore ? kFrameHeaderSize + begun.header.length - held : 0;
}

bool FrameReader::HasWholeFrame() const {
  // A broken stream counts as whole, so that the caller comes to collect the error.
  return broken_ != DecodeStatus::NeedMore ||
         DecodeFrame(buffer_.get() + start_, end_ - start_).status != DecodeStatus::NeedMore;
}

DecodeStatus FrameReader::Peek(FrameHeader* header, const std::uint8_t** payload) {
  if (broken_ != DecodeStatus::NeedMore) return broken_;
  DecodeResult decoded = DecodeFrame(buffer_.get() + start_, end_ - start_);
  if (decoded.status == DecodeStatus::NeedMore) return decoded.status;
  if (decoded.status != DecodeStatus::Complete) {
    broken_ = decoded.status;
    return broken_;
  }
  *header = decoded.header;
  *payload = buffer_.get() + start_ + kFrameHeaderSize;
  peeked_ = decoded.frameSize;
  return DecodeStatus::Complete;
}

void FrameReader::Skip() {
  start_ += peeked_;
  peeked_ = 0;
  // The room a large frame needed goes back as soon as it has been taken.
  if (start_ == end_ && capacity_ > kMinimumBuffer) {
    buffer_.reset();
    capacity_ = start_ = end_ = 0;
  }
}

DecodeStatus FrameReader::Next(Frame* frame) {
  const std::uint8_t* payload = nullptr;
  DecodeStatus status = Peek(&frame->header, &payload);
  if (status != DecodeStatus::Complete) return status;
  // Copied before Skip, and assign reuses the room the caller's frame already has.
  frame->payload.assign(payload, payload + frame->header.length);
  Skip();
  return status;
}

}  // namespace kv::ipc
