// Frames: kind names, the sealed set, frame building and the frame cutter's limits.

#include "proto/frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace jx::frame_test {
namespace {

// Builds the five-byte prefix alone: the length in bytes 0 to 3, the kind in byte 4. The length is
// written as given, with no body to match, so a test can claim any size. It counts the kind byte
// too, so header(3, kind) is completed by two more bytes.
Bytes header(uint32_t length, uint8_t kind) {
  Bytes out(5);
  put_u32_be(out.data(), length);
  out[4] = kind;
  return out;
}

TEST(WireKindName, NamesEveryKindAndNothingElse) {
  EXPECT_EQ(wire_kind_name(MessageKind::kHello), "Hello");
  EXPECT_EQ(wire_kind_name(MessageKind::kConnect), "Connect");
  EXPECT_EQ(wire_kind_name(MessageKind::kCandidates), "Candidates");
  EXPECT_EQ(wire_kind_name(MessageKind::kRelayAuth), "RelayAuth");
  EXPECT_EQ(wire_kind_name(MessageKind::kVideo), "Video");
  EXPECT_EQ(wire_kind_name(MessageKind::kSunshineStream), "SunshineStream");
  EXPECT_EQ(wire_kind_name(MessageKind::kResumeRelayRequest), "ResumeRelayRequest");
  // Values 0 and 35 below bracket this range, so a new kind 35 means moving both the loop's end
  // and that check.
  for (int kind = 1; kind <= 34; ++kind) EXPECT_FALSE(wire_kind_name(static_cast<uint8_t>(kind)).empty()) << kind;
  EXPECT_EQ(wire_kind_name(uint8_t{0}), "");
  EXPECT_EQ(wire_kind_name(uint8_t{35}), "");
  EXPECT_EQ(wire_kind_name(uint8_t{255}), "");
}

TEST(SealedKinds, ExactlyTheSessionTrafficKinds) {
  std::vector<int> sealed;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  // Walking all 256 values makes a kind that is newly sealed, or no longer sealed, fail here.
  for (int kind = 0; kind < 256; ++kind) {
    if (is_sealed_kind(static_cast<uint8_t>(kind))) sealed.push_back(kind);
  }
  EXPECT_EQ(sealed, (std::vector<int>{22, 23, 24, 25, 27, 28, 29, 30, 31, 33}));
  EXPECT_FALSE(is_sealed_kind(MessageKind::kAuth));
  EXPECT_FALSE(is_sealed_kind(MessageKind::kBye));
  EXPECT_TRUE(is_sealed_kind(MessageKind::kSunshineStream));
}

TEST(BuildFrame, LengthIsBodyPlusOneBigEndian) {
  Bytes body = {0xAA, 0xBB, 0xCC};
  EXPECT_EQ(build_frame(MessageKind::kControl, body), (Bytes{0, 0, 0, 4, 25, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(build_frame(MessageKind::kBye, {}), (Bytes{0, 0, 0, 1, 26}));
  // A body of 300 bytes gives length 301, or 0x012D, which fills two length bytes and so exposes a
  // wrong byte order. The whole frame is 4 + 1 + 300 = 305 bytes, and the equal capacity shows the
  // buffer was sized once.
  Bytes big(300, 7);
  Bytes frame = build_frame(uint8_t{22}, big);
  EXPECT_EQ(frame.size(), 305u);
  EXPECT_EQ(frame.capacity(), 305u);
  EXPECT_EQ(get_u32_be(frame.data()), 301u);
}

// The cutter's verdict after the given bytes, fed in one piece.
FrameCutter::Step first_step(const Bytes& bytes, Frame* out = nullptr) {
  // A new cutter for each call keeps a close in one case from affecting the next. The frame is
  // copied out whatever the step was, so callers should read it only after kFrame.
  FrameCutter cutter;
  cutter.feed(bytes);
  Frame frame;
  auto step = cutter.next(frame);
  if (out) *out = frame;
  return step;
}

TEST(FrameCutter, HeaderLimits) {
  using Step = FrameCutter::Step;
  struct Case {
    const char* name;
    uint32_t length;
    uint8_t kind;
    Step header_only;  // verdict with only the 5 header bytes present
  };
  // Every case feeds just five bytes, so kClose means the header alone was enough to refuse. The
  // general limit is 16777216, inclusive; kind 33 stops at 65543, while kind 28 may go past that.
  // Length 1 is already a complete frame, since the kind byte is all it counts.
  const Case cases[] = {
      {"length 0", 0, 1, Step::kClose},
      {"length over 16 MiB", 16777217, 22, Step::kClose},
      {"length 0xFFFFFFFF", 0xFFFFFFFF, 22, Step::kClose},
      {"length 16 MiB", 16777216, 22, Step::kNeedMore},
      {"stream frame 65544", 65544, 33, Step::kClose},
      {"stream frame 65543", 65543, 33, Step::kNeedMore},
      {"other kind 65544", 65544, 28, Step::kNeedMore},
      {"kind 0 waits for the whole frame", 3, 0, Step::kNeedMore},
      {"kind 35 waits for the whole frame", 3, 35, Step::kNeedMore},
      {"empty body", 1, 3, Step::kFrame},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_step(header(c.length, c.kind)), c.header_only) << c.name;
  }
  EXPECT_EQ(first_step({0, 0, 0, 1}), Step::kNeedMore) << "four bytes are no header";
}

TEST(FrameCutter, CompleteFramesOfUnknownKindsClose) {
  for (uint8_t kind : {uint8_t{0}, uint8_t{35}, uint8_t{255}}) {
    // Length 3 covers the kind and the two bytes pushed below. With the header alone, kinds 0 and
    // 35 only gave kNeedMore, so the kind is judged once the frame is complete.
    Bytes frame = header(3, kind);
    frame.push_back(1);
    frame.push_back(2);
    EXPECT_EQ(first_step(frame), FrameCutter::Step::kClose) << int(kind);
  }
  // Kind 10 is reserved but still delivered.
  Frame out;
  EXPECT_EQ(first_step(build_frame(MessageKind::kCandidates, Bytes{9}), &out), FrameCutter::Step::kFrame);
  EXPECT_EQ(out.kind, MessageKind::kCandidates);
  EXPECT_EQ(out.body, Bytes{9});
}

TEST(FrameCutter, LargestFramesAreAccepted) {
  Frame out;
  // One byte for the kind brings the length to exactly 16777216; the stream body below reaches
  // 65543 in the same way.
  Bytes big(16777215, 0x5A);
  ASSERT_EQ(first_step(build_frame(MessageKind::kVideo, big), &out), FrameCutter::Step::kFrame);
  EXPECT_EQ(out.body.size(), 16777215u);

  Bytes stream(65542, 0x33);
  ASSERT_EQ(first_step(build_frame(MessageKind::kSunshineStream, stream), &out), FrameCutter::Step::kFrame);
  EXPECT_EQ(out.body, stream);
}

TEST(FrameCutter, CloseIsFinal) {
  FrameCutter cutter;
  // The good frame and the bad header arrive in one feed, so the good one must still come out
  // before the close.
  Bytes stream = build_frame(MessageKind::kHeartbeat, {});
  Bytes bad = header(0, 1);
  stream.insert(stream.end(), bad.begin(), bad.end());
  cutter.feed(stream);
  Frame out;
  ASSERT_EQ(cutter.next(out), FrameCutter::Step::kFrame);
  EXPECT_EQ(out.kind, MessageKind::kHeartbeat);
  EXPECT_TRUE(out.body.empty());
  EXPECT_EQ(cutter.next(out), FrameCutter::Step::kClose);
  EXPECT_TRUE(cutter.closed());
  // A valid frame fed after the close must neither revive the cutter nor be stored.
  cutter.feed(build_frame(MessageKind::kHeartbeat, {}));
  EXPECT_EQ(cutter.next(out), FrameCutter::Step::kClose);
  EXPECT_EQ(cutter.buffered(), 0u);
}

TEST(FrameCutter, SeveralFramesInOneReadAndOneFrameOverManyReads) {
  FrameCutter cutter;
  Bytes two = build_frame(MessageKind::kQuery, Bytes{1, 2});
  Bytes second = build_frame(MessageKind::kBye, {});
  two.insert(two.end(), second.begin(), second.end());
  cutter.feed(two);
  Frame out;
  ASSERT_EQ(cutter.next(out), FrameCutter::Step::kFrame);
  EXPECT_EQ(out, (Frame{MessageKind::kQuery, Bytes{1, 2}}));
  ASSERT_EQ(cutter.next(out), FrameCutter::Step::kFrame);
  EXPECT_EQ(out, (Frame{MessageKind::kBye, {}}));
  // The buffer must be drained here, because the same cutter goes on to receive the large frame
  // from its first byte.
  EXPECT_EQ(cutter.next(out), FrameCutter::Step::kNeedMore);

  // A large frame arriving in many small reads is delivered once, complete, and the buffer
  // does not keep consumed bytes.
  Bytes body(200000);
  // The byte pattern repeats only every 256 bytes, so a lost 1000-byte piece or two swapped
  // neighbours would change the body.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 31);
  Bytes frame = build_frame(MessageKind::kFileChunk, body);
  size_t delivered = 0;
  // The frame is 200005 bytes long, which makes 201 feeds, the last of only five bytes; std::min
  // keeps that subspan in range.
  for (size_t pos = 0; pos < frame.size(); pos += 1000) {
    cutter.feed(ByteView(frame).subspan(pos, std::min<size_t>(1000, frame.size() - pos)));
    while (cutter.next(out) == FrameCutter::Step::kFrame) {
      ++delivered;
      EXPECT_EQ(out.body, body);
    }
  }
  EXPECT_EQ(delivered, 1u);
  EXPECT_EQ(cutter.buffered(), 0u);
}

}  // namespace
}  // namespace jx::frame_test
