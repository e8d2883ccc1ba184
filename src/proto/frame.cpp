/*
 * Builds wire frames and cuts them back out of a received byte stream. In FrameCutter, feed
 * appends to one buffer and next reads at start_, moving that offset past each frame it returns.
 * One feed may complete several frames, so next has to be called until it stops returning kFrame.
 * A broken stream sets closed_ for good: feed then ignores its input and next repeats kClose.
 */
#include "proto/frame.h"

#include <array>
#include <cstring>

namespace jx {

namespace {

// Indexed by the kind byte, so the order must follow MessageKind; slot 0 only fills the gap.
constexpr std::array<std::string_view, kMaxMessageKind + 1> kKindNames = {
    "",
    "Hello",
    "HelloAck",
    "Heartbeat",
    "Query",
    "QueryAck",
    "Connect",
    "Incoming",
    "Answer",
    "AnswerBack",
    "Candidates",
    "RelayRequest",
    "RelayGrant",
    "RelayUsage",
    "RelayAuth",
    "DataPortQuery",
    "DataPortAck",
    "RelayProbeOffer",
    "RelayProbeReport",
    "RelayProbe",
    "Auth",
    "AuthAck",
    "Video",
    "Input",
    "Clipboard",
    "Control",
    "Bye",
    "FileOffer",
    "FileChunk",
    "FileAck",
    "Terminal",
    "Tunnel",
    "PinnedRelayRequest",
    "SunshineStream",
    "ResumeRelayRequest",
};

// Once this much of the buffer front is consumed, the rest moves down.
constexpr size_t kCompactThreshold = 64 * 1024;

}  // namespace

std::string_view wire_kind_name(uint8_t kind) { return is_valid_kind(kind) ? kKindNames[kind] : std::string_view{}; }

Bytes build_frame(uint8_t kind, ByteView body) {
  Bytes frame(kFrameHeaderSize + body.size());
  // The length counts the kind byte: a 10-byte body gives 11 here and a 15-byte frame.
  put_u32_be(frame.data(), static_cast<uint32_t>(body.size() + 1));
  frame[4] = kind;
  if (!body.empty()) std::memcpy(frame.data() + kFrameHeaderSize, body.data(), body.size());
  return frame;
}

void FrameCutter::feed(ByteView bytes) {
  if (closed_ || bytes.empty()) return;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ >= kCompactThreshold && start_ * 2 >= buffer_.size()) {
    // At least half the buffer is consumed here, so the erase moves no more bytes than it drops.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

FrameCutter::Step FrameCutter::next(Frame& out) {
  if (closed_) return Step::kClose;
  if (buffered() < kFrameHeaderSize) return Step::kNeedMore;
  const uint8_t* head = buffer_.data() + start_;
  uint32_t length = get_u32_be(head);
  uint8_t kind = head[4];
  // Judged from the header alone, so an oversized length closes the stream without waiting for its
  // body.
  bool broken = length == 0 || length > kMaxFrameLength ||
                (kind == static_cast<uint8_t>(MessageKind::kSunshineStream) && length > kMaxStreamFrameLength);
  if (!broken) {
    if (buffered() < size_t{length} + 4) return Step::kNeedMore;
    broken = !is_valid_kind(kind);
  }
  if (broken) {
    closed_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
    start_ = 0;
    return Step::kClose;
  }
  const uint8_t* body = head + kFrameHeaderSize;
  out.kind = static_cast<MessageKind>(kind);
  // A zero length was rejected above, so length - 1 cannot wrap.
  out.body.assign(body, body + (length - 1));
  start_ += size_t{length} + 4;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return Step::kFrame;
}

}  // namespace jx
