// The wire frame of every IPC connection, little-endian on every host:
//   offset 0 magic "KVIP", 4 kind, 8 request id, 12 result code (replies), 16 payload length,
//   20 payload.
// A request is answered by exactly one reply with the same id; an attach frame makes its
// connection the one that the listening side's Send goes to, and one with a non-zero id is
// answered by an empty reply with that id once it is in effect (id 0: no reply). Its payload is
// empty, or the 8-byte link group of a peer that attaches several connections at once: the
// listening side's sends are then spread over the connections of that group. A 12-byte payload
// adds 4 bytes of attach flags to the group; AttachCallLink offers the connection for the
// listening side's calls only: it sends no requests, takes one call at a time, and the caller
// reads its reply on it itself (a listening side that knows no flags takes it as an attach of
// the group).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

constexpr std::size_t kAttachGroupSize = 8;
constexpr std::size_t kAttachFlaggedSize = 12;
constexpr std::uint32_t AttachCallLink = 1;
// The group carried by an attach frame's payload; 0 (no group) for any other payload.
std::uint64_t AttachGroupOf(const std::uint8_t* payload, std::size_t size);
// The flags of a 12-byte attach payload; 0 for any other.
std::uint32_t AttachFlagsOf(const std::uint8_t* payload, std::size_t size);
void EncodeAttachGroup(std::uint64_t group, std::uint8_t out[kAttachGroupSize]);
void EncodeAttachFlags(std::uint32_t flags, std::uint8_t out[4]);

struct Frame {
  FrameHeader header;
  std::vector<std::uint8_t> payload;
};

// Collects a connection's bytes and hands out whole frames. After an error status it stays broken.
// A reader may receive straight into it (Space, then Commit) instead of copying in with Append.
class FrameReader {
 public:
  void Append(const std::uint8_t* bytes, std::size_t size);
  // Room for at least minimum bytes after what is held (never less than a 64 KiB frame's);
  // *capacity is the room given. A frame begun gets no room for its rest unless asked: what a
  // peer announces is not what it sends, so its reader grows the room as the bytes come.
  std::uint8_t* Space(std::size_t minimum, std::size_t* capacity);
  // size bytes were written at Space.
  void Commit(std::size_t size) { end_ += size; }
  // Complete with *frame filled, NeedMore, or the error that broke the stream.
  DecodeStatus Next(Frame* frame);
  // As Next, but the payload is left where it is: valid until Skip, Space or Append.
  DecodeStatus Peek(FrameHeader* header, const std::uint8_t** payload);
  // Steps over the frame that Peek returned Complete for.
  void Skip();
  // Bytes still to come of a frame whose header is in; 0 when no header is waiting for them.
  std::size_t Missing() const;
  // A whole frame (or bytes that break the stream) waits to be taken by Next.
  bool HasWholeFrame() const;
  // Bytes of a frame begun and not finished: at end of stream this is a truncated frame.
  bool HasPartialFrame() const { return end_ > start_; }
  // Bytes held and not yet handed out.
  std::size_t Held() const { return end_ - start_; }
  // Lets go of the buffer while it holds no bytes.
  void Release();
  // A buffer is held (an idle connection's memory: a large frame's room is let go once taken).
  bool HoldsBuffer() const { return buffer_ != nullptr; }

 private:
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;   // first byte not yet handed out
  std::size_t end_ = 0;     // one past the last byte held
  std::size_t peeked_ = 0;  // size of the frame Peek found
  DecodeStatus broken_ = DecodeStatus::NeedMore;
};

}  // namespace kv::ipc
