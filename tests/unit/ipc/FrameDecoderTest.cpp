// The frame decoder on its own: a pure function over bytes, so every case is a row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "components/ipc/Frame.h"
#include "tests/unit/ipc/IpcTestSupport.h"

namespace kv::ipc {
namespace {

using test::EncodeFrame;

std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> bytes;
  for (int value : values) bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes;
}

// Overwrites bytes 16 to 19, the header's length field, lowest byte first: a length of 0x104 is
// stored as 04 01 00 00. The payload stays empty, so the header promises bytes that do not follow.
std::vector<std::uint8_t> WithLength(std::uint32_t kind, std::uint32_t length) {
  auto bytes = EncodeFrame(kind, 7, 0, "");
  for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  return bytes;
}

// The vector is taken by value, so the caller's frame stays whole and can be cut again at another
// size.
std::vector<std::uint8_t> Cut(std::vector<std::uint8_t> bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// The first vector is a copy, so the same frame can be passed on both sides.
std::vector<std::uint8_t> Join(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct DecodeCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  DecodeStatus status;
  std::size_t frameSize;  // when Complete
};

// A verdict must come as soon as the bytes allow it. A wrong magic byte is reported without
// waiting for the other magic bytes, a bad kind after eight bytes, and an oversized length once
// the header is in. A prefix that could still become a valid frame gives NeedMore.
TEST(IpcFrameDecoder, ClassifiesEveryPrefixShapeAndHostileHeader) {
  const std::vector<std::uint8_t> request = EncodeFrame(FrameRequest, 9, 0, "hello");
  // The request is a 20-byte header and the 5 bytes of "hello", hence 25. Cut at 19 it lacks the
  // last length byte; cut at 22 it has its whole header but only two payload bytes. With two
  // frames joined, frameSize must still be 25, so that a caller knows where the second one starts.
  const DecodeCase cases[] = {
      {"empty input", {}, DecodeStatus::NeedMore, 0},
      {"magic prefix only", Bytes({0x4B, 0x56}), DecodeStatus::NeedMore, 0},
      {"header cut after kind", Cut(request, 8), DecodeStatus::NeedMore, 0},
      {"header cut before length", Cut(request, 19), DecodeStatus::NeedMore, 0},
      {"payload cut short", Cut(request, 22), DecodeStatus::NeedMore, 0},
      {"whole request", request, DecodeStatus::Complete, 25},
      {"reply with empty payload", EncodeFrame(FrameReply, 1, 0x40E05209, ""),
       DecodeStatus::Complete, 20},
      {"attach frame", EncodeFrame(FrameAttach, 0, 0, ""), DecodeStatus::Complete, 20},
      {"two frames: only the first", Join(request, request), DecodeStatus::Complete, 25},
      {"length exactly the maximum, not yet there", WithLength(FrameRequest, kMaxPayload),
       DecodeStatus::NeedMore, 0},
      {"length one over the maximum", WithLength(FrameRequest, kMaxPayload + 1),
       DecodeStatus::TooLarge, 0},
      {"length 0xFFFFFFFF", WithLength(FrameReply, 0xFFFFFFFFu), DecodeStatus::TooLarge, 0},
      {"bad first byte", Bytes({0x00}), DecodeStatus::BadMagic, 0},
      {"bad third byte", Bytes({0x4B, 0x56, 0x00}), DecodeStatus::BadMagic, 0},
      {"magic byte-swapped", Bytes({0x50, 0x49, 0x56, 0x4B, 1, 0, 0, 0}), DecodeStatus::BadMagic,
       0},
      {"text garbage", Bytes({'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'}), DecodeStatus::BadMagic, 0},
      {"kind 0", Bytes({0x4B, 0x56, 0x49, 0x50, 0, 0, 0, 0}), DecodeStatus::BadKind, 0},
      {"kind 4", Bytes({0x4B, 0x56, 0x49, 0x50, 4, 0, 0, 0}), DecodeStatus::BadKind, 0},
      {"kind with high bits", Bytes({0x4B, 0x56, 0x49, 0x50, 1, 0, 0, 1}), DecodeStatus::BadKind,
       0},
  };
  for (const DecodeCase& row : cases) {
    SCOPED_TRACE(row.name);
    DecodeResult result = DecodeFrame(row.bytes.data(), row.bytes.size());
    EXPECT_EQ(result.status, row.status);
    // The other statuses give no frame to step over, so their zero in the table is only a filler
    // and is not compared.
    if (row.status == DecodeStatus::Complete) {
      EXPECT_EQ(result.frameSize, row.frameSize);
    }
  }
}

TEST(IpcFrameDecoder, ReadsHeaderFieldsLittleEndian) {
  // Each field has four different bytes or a single low one, so a wrong byte order would show: 78
  // 56 34 12 must read as 0x12345678.
  auto bytes = Bytes({0x4B, 0x56, 0x49, 0x50, 2, 0, 0, 0, 0x78, 0x56, 0x34, 0x12,
                      0x09, 0x52, 0xE0, 0x40, 3, 0, 0, 0, 'a',  'b',  'c'});
  DecodeResult result = DecodeFrame(bytes.data(), bytes.size());
  ASSERT_EQ(result.status, DecodeStatus::Complete);
  EXPECT_EQ(result.header.kind, FrameReply);
  EXPECT_EQ(result.header.requestId, 0x12345678u);
  EXPECT_EQ(result.header.result, 0x40E05209u);
  EXPECT_EQ(result.header.length, 3u);
  // Encoding the same values must give back the same bytes, which ties the encoder to the layout
  // written out by hand above.
  EXPECT_EQ(EncodeFrame(FrameReply, 0x12345678u, 0x40E05209u, "abc"), bytes);
}

TEST(IpcFrameReader, SameFramesWhateverTheChunking) {
  auto stream =
      Join(Join(EncodeFrame(FrameRequest, 1, 0, "first"), EncodeFrame(FrameAttach, 0, 0, "")),
           EncodeFrame(FrameReply, 2, 5, std::string(3000, 'x')));
  // One byte at a time stops at each possible boundary, 7 splits headers, and 20 ends the first
  // chunk exactly between a header and its payload. The last size delivers all 3065 bytes at once.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{20}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameReader reader;
    std::vector<Frame> frames;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      // The last chunk is usually shorter, so the size is limited to what is left of the stream.
      reader.Append(stream.data() + at, std::min(chunk, stream.size() - at));
      // One Append can complete several frames, so the reader is drained until it has no more;
      // with the whole stream in one chunk, all three come out here.
      Frame frame;
      while (reader.Next(&frame) == DecodeStatus::Complete) frames.push_back(frame);
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(std::string(frames[0].payload.begin(), frames[0].payload.end()), "first");
    EXPECT_EQ(frames[1].header.kind, FrameAttach);
    EXPECT_EQ(frames[2].header.result, 5u);
    EXPECT_EQ(frames[2].payload.size(), 3000u);
    EXPECT_FALSE(reader.HasPartialFrame());
  }
}

// How a connection reads: straight into the reader's room, which a large frame's announced rest
// does not grow (a peer may announce 1 MiB and send one byte); the room it grew to goes back once
// the frame has been taken.
TEST(IpcFrameReader, ReceivesInPlaceAndGrowsNoRoomForWhatIsOnlyAnnounced) {
  const std::string large(200 * 1024, 'L');
  auto stream =
      Join(Join(EncodeFrame(FrameRequest, 1, 0, "small"), EncodeFrame(FrameReply, 2, 0, large)),
           EncodeFrame(FrameRequest, 3, 0, "after"));
  FrameReader reader;
  std::vector<Frame> frames;
  std::size_t at = 0;
  std::size_t missingSeen = 0;
  while (at < stream.size()) {
    std::size_t room = 0;
    std::uint8_t* space = reader.Space(4096, &room);
    ASSERT_GE(room, 4096u);
    ASSERT_LE(room, 64 * 1024 + kFrameHeaderSize) << "room grew to what was announced";
    missingSeen = std::max(missingSeen, reader.Missing());
    std::size_t put = std::min({room, stream.size() - at, std::size_t{3000}});
    std::memcpy(space, stream.data() + at, put);
    reader.Commit(put);
    at += put;
    Frame frame;
    while (reader.Next(&frame) == DecodeStatus::Complete) frames.push_back(frame);
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].payload.size(), large.size());
  EXPECT_EQ(std::string(frames[2].payload.begin(), frames[2].payload.end()), "after");
  EXPECT_GT(missingSeen, large.size() - 3000)
      << "the large frame's rest was known once its header was in";
  EXPECT_EQ(reader.Missing(), 0u);
  EXPECT_FALSE(reader.HasWholeFrame());

  // Asked for, the room does grow; once the frame is taken it is let go.
  FrameReader grown;
  auto big = EncodeFrame(FrameRequest, 4, 0, large);
  std::size_t room = 0;
  std::memcpy(grown.Space(big.size(), &room), big.data(), big.size());
  ASSERT_GE(room, big.size());
  grown.Commit(big.size());
  Frame taken;
  ASSERT_EQ(grown.Next(&taken), DecodeStatus::Complete);
  // Between frames nobody may ask for room again for a long time (a call link between its
  // calls, a connection whose peer has gone quiet): the large room goes as the frame is taken.
  EXPECT_FALSE(grown.HoldsBuffer()) << "the large room was kept while idle";
  grown.Space(4096, &room);
  EXPECT_LE(room, 64 * 1024 + kFrameHeaderSize) << "the large room was kept";
}

// Frames up to 64 KiB come in one receive, into the same buffer each time: no frame of the
// common sizes is grown into a new buffer and copied.
TEST(IpcFrameReader, TakesFramesUpTo64KiBInOneReceiveIntoTheSameBuffer) {
  FrameReader reader;
  const std::uint8_t* first = nullptr;
  for (std::size_t size : {std::size_t{64}, std::size_t{4096}, std::size_t{64 * 1024}}) {
    auto frame = EncodeFrame(FrameRequest, 1, 0, std::string(size, 'x'));
    std::size_t room = 0;
    std::uint8_t* space = reader.Space(4096, &room);
    if (first == nullptr) first = space;
    ASSERT_GE(room, frame.size()) << size << " bytes would need a second receive";
    EXPECT_EQ(space, first) << size << " bytes went into a new buffer";
    std::memcpy(space, frame.data(), frame.size());
    reader.Commit(frame.size());
    Frame taken;
    ASSERT_EQ(reader.Next(&taken), DecodeStatus::Complete);
    EXPECT_EQ(taken.payload.size(), size);
    EXPECT_TRUE(reader.HoldsBuffer()) << "the room of " << size << " bytes is kept for the next";
  }
  reader.Release();
  EXPECT_FALSE(reader.HoldsBuffer());
}

// Zero is the answer for a payload that is no group, so an attach frame with an empty payload
// reads as having none.
TEST(IpcAttachGroup, RoundTripsAndAnyOtherPayloadIsNoGroup) {
  std::uint8_t bytes[kAttachGroupSize];
  EncodeAttachGroup(0x0123456789ABCDEFull, bytes);
  EXPECT_EQ(bytes[0], 0xEF) << "little-endian";
  EXPECT_EQ(AttachGroupOf(bytes, sizeof(bytes)), 0x0123456789ABCDEFull);
  EXPECT_EQ(AttachGroupOf(bytes, 0), 0u);
  // A payload that is too short must not be read as a smaller number, even though seven of its
  // bytes are there.
  EXPECT_EQ(AttachGroupOf(bytes, 7), 0u);
}

TEST(IpcFrameReader, StaysBrokenAfterBadBytesAndReportsATruncatedTail) {
  FrameReader broken;
  // A valid frame follows the bad bytes. A reader that skipped ahead to find the next magic would
  // return it, so the second Next shows that the reader does not recover.
  auto bad = Join(Bytes({'x', 'y', 'z', 'w'}), EncodeFrame(FrameRequest, 1, 0, "valid"));
  broken.Append(bad.data(), bad.size());
  Frame frame;
  EXPECT_EQ(broken.Next(&frame), DecodeStatus::BadMagic);
  EXPECT_EQ(broken.Next(&frame), DecodeStatus::BadMagic);

  FrameReader truncated;
  // The cut leaves the full header and two of the five payload bytes. NeedMore alone would also
  // describe an empty reader, and HasPartialFrame tells the two apart when a stream ends.
  auto cut = Cut(EncodeFrame(FrameRequest, 1, 0, "valid"), 22);
  truncated.Append(cut.data(), cut.size());
  EXPECT_EQ(truncated.Next(&frame), DecodeStatus::NeedMore);
  EXPECT_TRUE(truncated.HasPartialFrame());
}

}  // namespace
}  // namespace kv::ipc
