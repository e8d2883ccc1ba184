#include "net/transport_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/seal.h"

namespace jx::transport_reader_test {
namespace {

Bytes pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return bytes;
}

// Feeds `stream` to a reader, at most `chunk` bytes per read, and collects what it hands out.
// Stops at a close verdict (`closed` set).
std::vector<IncomingFrame> read_all(ByteView stream, size_t chunk, bool& closed) {
  FrameReader reader;
  std::vector<IncomingFrame> frames;
  closed = false;
  size_t at = 0;
  for (;;) {
    IncomingFrame frame;
    FrameReader::Step step;
    while ((step = reader.next(frame)) == FrameReader::Step::kFrame) frames.push_back(std::move(frame));
    if (step == FrameReader::Step::kClose) {
      closed = true;
      return frames;
    }
    if (at == stream.size()) return frames;
    iovec targets[2];
    const int count = reader.read_targets(targets);
    size_t left = std::min(chunk, stream.size() - at);
    size_t read = 0;
    for (int i = 0; i < count && left > 0; ++i) {
      const size_t n = std::min(left, targets[i].iov_len);
      std::memcpy(targets[i].iov_base, stream.data() + at + read, n);
      read += n;
      left -= n;
    }
    EXPECT_GT(read, 0u);  // a reader always offers room
    if (read == 0) return frames;
    at += read;
    reader.commit(read);
  }
}

// Small and large frames, plain and sealed kinds, come out whole and in order however the
// stream is cut into reads; a sealed body's counter is kept apart and its tag stays with the
// ciphertext, so that the split form opens to the same body.
TEST(FrameReaderTest, CutsTheSameFramesHoweverTheStreamIsRead) {
  SessionCipher sealer(Key32{}, kRoleHost);
  struct Sent {
    MessageKind kind;
    Bytes body;  // as it travels
  };
  std::vector<Sent> sent = {
      {MessageKind::kHeartbeat, {}},
      {MessageKind::kQuery, pattern(100, 1)},
      {MessageKind::kVideo, *seal_frame_payload(sealer, pattern(70000, 2))},
      {MessageKind::kControl, *seal_frame_payload(sealer, pattern(3, 3))},
      {MessageKind::kFileChunk, *seal_frame_payload(sealer, pattern(65536, 4))},
      {MessageKind::kHello, pattern(FrameReader::kDirectBodyBytes, 5)},
      {MessageKind::kInput, pattern(10, 6)},  // a sealed kind too short to be sealed
      {MessageKind::kVideo, *seal_frame_payload(sealer, pattern(200000, 7))},
      {MessageKind::kHello, pattern(3 * FrameReader::kBodyGrowBytes + 5, 8)},  // made usable in steps
      {MessageKind::kBye, {}},
  };
  Bytes stream;
  for (const Sent& s : sent) {
    const Bytes frame = build_frame(s.kind, s.body);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}, size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    bool closed = false;
    const std::vector<IncomingFrame> got = read_all(stream, chunk, closed);
    EXPECT_FALSE(closed);
    ASSERT_EQ(got.size(), sent.size());
    SessionCipher opener(Key32{}, kRoleViewer);
    for (size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].frame.kind, sent[i].kind);
      const bool split = is_sealed_kind(sent[i].kind) && sent[i].body.size() >= kSealOverhead;
      ASSERT_EQ(got[i].split, split);
      if (!split) {
        EXPECT_EQ(got[i].frame.body, sent[i].body);
        continue;
      }
      EXPECT_EQ(got[i].counter, get_u64_be(sent[i].body.data()));
      EXPECT_TRUE(std::equal(got[i].frame.body.begin(), got[i].frame.body.end(), sent[i].body.begin() + 8,
                             sent[i].body.end()));
      Bytes whole = sent[i].body;
      ASSERT_EQ(open_frame_payload_in_place(opener, whole), OpenStatus::kOpened);
      Bytes split_body = got[i].frame.body;
      opener.set_counters_for_test(0, got[i].counter);
      ASSERT_EQ(open_frame_payload_split(opener, got[i].counter, split_body), OpenStatus::kOpened);
      EXPECT_EQ(split_body, whole);
      EXPECT_EQ(opener.recv_next(), got[i].counter + 1);
    }
  }
}

// The close verdicts of the frame cutter: the frames before a broken header still come out.
TEST(FrameReaderTest, BrokenHeadersCloseAfterTheFramesBeforeThem) {
  struct Case {
    const char* name;
    uint32_t length;
    uint8_t kind;
  };
  const Case cases[] = {
      {"zero length", 0, 3},
      {"over 16 MiB", kMaxFrameLength + 1, 22},
      {"oversized stream frame", kMaxStreamFrameLength + 1, 33},
      {"kind 0", 2, 0},
      {"kind 35", 2, 35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = build_frame(MessageKind::kQuery, pattern(20000, 9));
    uint8_t header[kFrameHeaderSize + 1] = {};
    put_u32_be(header, c.length);
    header[4] = c.kind;
    stream.insert(stream.end(), header, header + sizeof header);
    bool closed = false;
    const std::vector<IncomingFrame> got = read_all(stream, 4096, closed);
    EXPECT_TRUE(closed);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame.body, pattern(20000, 9));
  }
}

}  // namespace
}  // namespace jx::transport_reader_test
