#include "net/transport_reader.h"

#include <algorithm>
#include <cstring>

#include "crypto/seal.h"

namespace jx {

FrameReader::FrameReader() : stage_(kStageBytes) {}

int FrameReader::read_targets(iovec out[2]) {
  if (start_ == end_) start_ = end_ = 0;
  if (pending_) {
    Bytes& body = large_.frame.body;
    if (filled_ == body.size()) body.resize(std::min(large_size_, body.size() + kBodyGrowBytes));
    // Every staged byte of the pending frame went into its body, so the stage is empty here.
    out[0] = {body.data() + filled_, body.size() - filled_};
    // Bytes after the body belong to the next frame only once the body is usable to its end.
    if (body.size() < large_size_) return 1;
    out[1] = {stage_.data(), kSpillBytes};
    return 2;
  }
  if (start_ > 0 && stage_.size() - end_ < stage_.size() / 2) {
    std::memmove(stage_.data(), stage_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  out[0] = {stage_.data() + end_, stage_.size() - end_};
  return 1;
}

void FrameReader::commit(size_t n) {
  if (pending_) {
    const size_t into_body = std::min(n, large_.frame.body.size() - filled_);
    filled_ += into_body;
    n -= into_body;
  }
  end_ += n;
}

FrameReader::Step FrameReader::next(IncomingFrame& out) {
  if (closed_) return Step::kClose;
  if (pending_) {
    if (filled_ < large_size_) return Step::kNeedMore;
    pending_ = false;
    out = std::move(large_);
    large_ = IncomingFrame{};
    return Step::kFrame;
  }
  const size_t staged = end_ - start_;
  if (staged < kFrameHeaderSize) return Step::kNeedMore;
  const uint8_t* head = stage_.data() + start_;
  const uint32_t length = get_u32_be(head);
  const uint8_t kind = head[4];
  if (length == 0 || length > kMaxFrameLength ||
      (kind == static_cast<uint8_t>(MessageKind::kSunshineStream) && length > kMaxStreamFrameLength) ||
      !is_valid_kind(kind)) {
    // A bad kind is final however much of the frame follows, so it closes as soon as it is seen.
    closed_ = true;
    return Step::kClose;
  }
  const size_t body_size = length - 1;
  const bool split = is_sealed_kind(kind) && body_size >= kSealOverhead;
  const size_t prefix = kFrameHeaderSize + (split ? 8 : 0);
  auto begin = [&](IncomingFrame& frame) {
    frame.frame.kind = static_cast<MessageKind>(kind);
    frame.split = split;
    frame.counter = split ? get_u64_be(head + kFrameHeaderSize) : 0;
  };
  if (staged >= kFrameHeaderSize + body_size) {
    begin(out);
    out.frame.body.assign(head + prefix, head + kFrameHeaderSize + body_size);
    start_ += kFrameHeaderSize + body_size;
    return Step::kFrame;
  }
  if (body_size < kDirectBodyBytes || staged < prefix) return Step::kNeedMore;
  // A large frame: what is staged goes into its body, the rest is read straight into it.
  begin(large_);
  large_size_ = kFrameHeaderSize + body_size - prefix;
  filled_ = staged - prefix;
  large_.frame.body.reserve(large_size_);
  large_.frame.body.resize(std::min(large_size_, filled_ + kBodyGrowBytes));
  std::memcpy(large_.frame.body.data(), head + prefix, filled_);
  start_ = end_ = 0;
  pending_ = true;
  return Step::kNeedMore;
}

}  // namespace jx
