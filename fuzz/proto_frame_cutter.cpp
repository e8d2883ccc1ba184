// Feeds the input to the frame cutter in pieces whose sizes come from the first byte, and checks
// that the frames and the verdict match those of the same stream fed in one piece.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "proto/frame.h"

namespace {

struct Outcome {
  std::vector<jx::Frame> frames;
  bool closed = false;
};

void drain(jx::FrameCutter& cutter, Outcome& outcome) {
  jx::Frame frame;
  while (true) {
    auto step = cutter.next(frame);
    if (step == jx::FrameCutter::Step::kFrame) {
      if (!jx::is_valid_kind(static_cast<uint8_t>(frame.kind))) std::abort();
      if (frame.kind == jx::MessageKind::kSunshineStream && frame.body.size() > 65542) std::abort();
      outcome.frames.push_back(frame);
      continue;
    }
    if (step == jx::FrameCutter::Step::kClose) outcome.closed = true;
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = size_t{data[0]} % 17 + 1;
  jx::ByteView stream(data + 1, size - 1);

  Outcome whole;
  jx::FrameCutter one;
  one.feed(stream);
  drain(one, whole);

  Outcome pieces;
  jx::FrameCutter many;
  for (size_t pos = 0; pos < stream.size(); pos += piece) {
    size_t n = stream.size() - pos < piece ? stream.size() - pos : piece;
    many.feed(stream.subspan(pos, n));
    drain(many, pieces);
    if (pieces.closed) break;
  }
  if (whole.closed != pieces.closed || whole.frames != pieces.frames) std::abort();

  // Re-framing what came out gives back the consumed front of the stream.
  size_t offset = 0;
  for (const jx::Frame& frame : whole.frames) {
    jx::Bytes rebuilt = jx::build_frame(frame.kind, frame.body);
    for (size_t i = 0; i < rebuilt.size(); ++i) {
      if (offset + i >= stream.size() || stream[offset + i] != rebuilt[i]) std::abort();
    }
    offset += rebuilt.size();
  }
  if (!whole.closed && one.buffered() != stream.size() - offset) std::abort();
  return 0;
}
