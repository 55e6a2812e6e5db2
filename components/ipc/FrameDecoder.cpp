// Decoding and encoding the wire frame's header and the attach frame's payload.
#include "components/ipc/Frame.h"

namespace kv::ipc {
namespace {

// Translates between header fields and wire bytes with shifts, so the result does not depend on
// the host's byte order. DecodeFrame checks magic, kind and length in wire order as their bytes
// arrive, and the encoders write to the same offsets. No state is kept between calls.
std::uint32_t ReadLe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

void WriteLe32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(value >> (8 * i));
}

bool KnownKind(std::uint32_t kind) { return kind >= FrameRequest && kind <= FrameAttach; }

}  // namespace

DecodeResult DecodeFrame(const std::uint8_t* bytes, std::size_t size) {
  DecodeResult result;
  std::uint8_t magic[4];
  WriteLe32(magic, kFrameMagic);
  // Checked byte by byte, so one wrong first byte is enough to refuse the stream. With size 0
  // nothing is read and the default NeedMore stands, so a null pointer is fine then.
  for (std::size_t i = 0; i < 4 && i < size; ++i) {
    if (bytes[i] != magic[i]) {
      result.status = DecodeStatus::BadMagic;
      return result;
    }
  }
  if (size < 8) return result;
  result.header.kind = ReadLe32(bytes + 4);
  if (!KnownKind(result.header.kind)) {
    result.status = DecodeStatus::BadKind;
    return result;
  }
  if (size < kFrameHeaderSize) return result;
  result.header.requestId = ReadLe32(bytes + 8);
  result.header.result = ReadLe32(bytes + 12);
  result.header.length = ReadLe32(bytes + 16);
  // Checked before the length is used: it bounds the sum below and the room that
  // FrameReader::Missing asks for.
  if (result.header.length > kMaxPayload) {
    result.status = DecodeStatus::TooLarge;
    return result;
  }
  std::size_t frameSize = kFrameHeaderSize + result.header.length;
  // The header is already filled in here although the status is NeedMore; FrameReader::Missing
  // reads its length from this result.
  if (size < frameSize) return result;
  result.status = DecodeStatus::Complete;
  result.frameSize = frameSize;
  return result;
}

void EncodeFrameHeader(const FrameHeader& header, std::uint8_t out[kFrameHeaderSize]) {
  WriteLe32(out, kFrameMagic);
  WriteLe32(out + 4, header.kind);
  WriteLe32(out + 8, header.requestId);
  WriteLe32(out + 12, header.result);
  WriteLe32(out + 16, header.length);
}

std::uint64_t AttachGroupOf(const std::uint8_t* payload, std::size_t size) {
  // Both sizes hold the group in their first 8 bytes, low half first.
  if (size != kAttachGroupSize && size != kAttachFlaggedSize) return 0;
  return std::uint64_t(ReadLe32(payload)) | std::uint64_t(ReadLe32(payload + 4)) << 32;
}

std::uint32_t AttachFlagsOf(const std::uint8_t* payload, std::size_t size) {
  return size == kAttachFlaggedSize ? ReadLe32(payload + kAttachGroupSize) : 0;
}

void EncodeAttachFlags(std::uint32_t flags, std::uint8_t out[4]) { WriteLe32(out, flags); }

void EncodeAttachGroup(std::uint64_t group, std::uint8_t out[kAttachGroupSize]) {
  WriteLe32(out, static_cast<std::uint32_t>(group));
  WriteLe32(out + 4, static_cast<std::uint32_t>(group >> 32));
}

}  // namespace kv::ipc
