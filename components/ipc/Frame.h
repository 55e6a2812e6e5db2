// The wire frame of every IPC connection, little-endian on every host:
//   offset 0 magic "KVIP", 4 kind, 8 request id, 12 result code (replies), 16 payload length,
//   20 payload.
// A request is answered by exactly one reply with the same id; an attach frame (no payload, no
// reply) makes its connection the one that the listening side's Send goes to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::ipc {

constexpr std::uint32_t kFrameMagic = 0x5049564B;  // bytes 4B 56 49 50, "KVIP"
constexpr std::size_t kFrameHeaderSize = 20;
constexpr std::uint32_t kMaxPayload = 1u << 20;

enum FrameKind : std::uint32_t {
  FrameRequest = 1,
  FrameReply = 2,
  FrameAttach = 3,
};

struct FrameHeader {
  std::uint32_t kind = 0;
  std::uint32_t requestId = 0;
  std::uint32_t result = 0;
  std::uint32_t length = 0;
};

// NeedMore: a valid prefix; every other status but Complete means the connection is broken.
enum class DecodeStatus { Complete, NeedMore, BadMagic, BadKind, TooLarge };

struct DecodeResult {
  DecodeStatus status = DecodeStatus::NeedMore;
  FrameHeader header;
  std::size_t frameSize = 0;  // header + payload, when Complete
};

// Pure: looks at the first frame in bytes[0, size) and nothing else. A bad magic, kind or length
// is reported as soon as the bytes that carry it are there, so garbage is refused early.
DecodeResult DecodeFrame(const std::uint8_t* bytes, std::size_t size);

// The 20 header bytes for a frame; the payload follows them on the wire.
void EncodeFrameHeader(const FrameHeader& header, std::uint8_t out[kFrameHeaderSize]);

struct Frame {
  FrameHeader header;
  std::vector<std::uint8_t> payload;
};

// Collects a connection's bytes and hands out whole frames. After an error status it stays broken.
class FrameReader {
 public:
  void Append(const std::uint8_t* bytes, std::size_t size);
  // Complete with *frame filled, NeedMore, or the error that broke the stream.
  DecodeStatus Next(Frame* frame);
  // Bytes of a frame begun and not finished: at end of stream this is a truncated frame.
  bool HasPartialFrame() const { return buffer_.size() > start_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  DecodeStatus broken_ = DecodeStatus::NeedMore;
};

}  // namespace kv::ipc
