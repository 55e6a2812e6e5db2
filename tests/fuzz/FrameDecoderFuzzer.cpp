// The frame decoder on arbitrary bytes: a frame is refused or accepted the same way however the
// bytes arrive, a prefix of the bytes never reads as an error that the whole does not, and an
// accepted header encodes back to the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "components/ipc/Frame.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using kv::ipc::DecodeFrame;
using kv::ipc::DecodeResult;
using kv::ipc::DecodeStatus;
using kv::ipc::Frame;
using kv::ipc::FrameReader;

// The frames of the stream decoded in one piece, and how the stream ends.
DecodeStatus DecodeWhole(const std::uint8_t* data, std::size_t size, std::vector<Frame>* frames) {
  std::size_t at = 0;
  for (;;) {
    DecodeResult decoded = DecodeFrame(data + at, size - at);
    if (decoded.status != DecodeStatus::Complete) return decoded.status;
    FUZZ_CHECK(decoded.frameSize == kv::ipc::kFrameHeaderSize + decoded.header.length);
    FUZZ_CHECK(decoded.frameSize <= size - at);
    FUZZ_CHECK(decoded.header.length <= kv::ipc::kMaxPayload);
    std::uint8_t header[kv::ipc::kFrameHeaderSize];
    kv::ipc::EncodeFrameHeader(decoded.header, header);
    FUZZ_CHECK(std::memcmp(header, data + at, sizeof header) == 0);
    Frame frame;
    frame.header = decoded.header;
    frame.payload.assign(data + at + kv::ipc::kFrameHeaderSize, data + at + decoded.frameSize);
    frames->push_back(frame);
    at += decoded.frameSize;
  }
}

// A prefix is either still a valid beginning or already shows the whole's own error.
void CheckPrefixes(const std::uint8_t* data, std::size_t size) {
  const DecodeStatus whole = DecodeFrame(data, size).status;
  const std::size_t limit = size < 64 ? size : 64;
  for (std::size_t cut = 0; cut < limit; ++cut) {
    const DecodeStatus prefix = DecodeFrame(data, cut).status;
    FUZZ_CHECK(prefix != DecodeStatus::Complete || whole == DecodeStatus::Complete);
    if (prefix != DecodeStatus::NeedMore && prefix != DecodeStatus::Complete)
      FUZZ_CHECK(prefix == whole);
  }
}

}  // namespace

// The first byte picks the chunk size in which the reader receives the rest.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 29;
  ++data;
  --size;
  CheckPrefixes(data, size);

  std::vector<Frame> expected;
  const DecodeStatus end = DecodeWhole(data, size, &expected);

  FrameReader reader;
  std::vector<Frame> frames;
  DecodeStatus status = DecodeStatus::NeedMore;
  for (std::size_t at = 0; at < size && status != DecodeStatus::BadMagic &&
                           status != DecodeStatus::BadKind && status != DecodeStatus::TooLarge;
       at += chunk) {
    const std::size_t piece = size - at < chunk ? size - at : chunk;
    if ((at / chunk) % 2 == 0) {
      reader.Append(data + at, piece);
    } else {
      // As a connection receives: into the reader's own room, at least what was asked.
      std::size_t room = 0;
      std::uint8_t* space = reader.Space(1, &room);
      FUZZ_CHECK(room >= 1);
      std::memcpy(space, data + at, piece < room ? piece : room);
      reader.Commit(piece < room ? piece : room);
      if (piece > room) reader.Append(data + at + room, piece - room);
    }
    Frame frame;
    while ((status = reader.Next(&frame)) == DecodeStatus::Complete) frames.push_back(frame);
    if (status == DecodeStatus::NeedMore) {
      FUZZ_CHECK(!reader.HasWholeFrame());
      FUZZ_CHECK(reader.Missing() == 0 || reader.HasPartialFrame());
    }
  }
  FUZZ_CHECK(frames.size() == expected.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    FUZZ_CHECK(std::memcmp(&frames[i].header, &expected[i].header, sizeof frames[i].header) == 0);
    FUZZ_CHECK(frames[i].payload == expected[i].payload);
  }
  FUZZ_CHECK(status == end || (size == 0 && status == DecodeStatus::NeedMore));
  // A broken reader stays broken.
  if (status != DecodeStatus::NeedMore) {
    const std::uint8_t good[kv::ipc::kFrameHeaderSize] = {'K', 'V', 'I', 'P', 3};
    reader.Append(good, sizeof good);
    Frame frame;
    FUZZ_CHECK(reader.Next(&frame) == status);
  }
  // At the end of a stream that is not broken, leftover bytes are exactly a truncated frame.
  if (end == DecodeStatus::NeedMore) {
    std::size_t used = 0;
    for (const Frame& frame : expected) used += kv::ipc::kFrameHeaderSize + frame.payload.size();
    FUZZ_CHECK(reader.HasPartialFrame() == (used < size));
  }
  return 0;
}
