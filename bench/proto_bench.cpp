// Throughput of frame building, frame cutting and the body codecs on the hot session paths.

#include <benchmark/benchmark.h>

#include "proto/frame.h"
#include "proto/messages.h"

namespace {

// Times the message codecs, the frame builder and the frame cutter, each in a loop of its own.
// Input is prepared before the loop starts, so what is timed is the call under test and the
// handling of its result. DoNotOptimize keeps the compiler from dropping results nothing else
// reads.
jx::VideoFrame sample_video(size_t data_size) {
  return jx::VideoFrame{7, 0, 0, 1920, 1080, 1920, 1080, jx::Bytes(data_size, 0x5A), true};
}

void BM_EncodeVideoFrame(benchmark::State& state) {
  jx::VideoFrame frame = sample_video(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    jx::Bytes body = jx::video_frame_to_bytes(frame);
    benchmark::DoNotOptimize(body.data());
  }
  // Only the picture data counts towards the rate, 4096 bytes an iteration for Arg(4 << 10); the
  // fields encoded with it are left out.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeVideoFrame)->Arg(4 << 10)->Arg(256 << 10);

void BM_ParseVideoFrame(benchmark::State& state) {
  jx::Bytes body = jx::video_frame_to_bytes(sample_video(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto frame = jx::parse_video_frame(body);
    benchmark::DoNotOptimize(frame.ok());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseVideoFrame)->Arg(4 << 10)->Arg(256 << 10);

void BM_BuildFrame(benchmark::State& state) {
  jx::Bytes body(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) {
    jx::Bytes frame = jx::build_frame(jx::MessageKind::kVideo, body);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildFrame)->Arg(64)->Arg(256 << 10);

// Small input and control frames arriving in 64 KiB reads.
void BM_CutSmallFrames(benchmark::State& state) {
  jx::Bytes stream;
  jx::Bytes input = jx::input_event_to_bytes(
      jx::InputEvent{jx::InputKind{jx::InputKind::Mouse{100, 200, jx::MouseAction{jx::MouseAction::Move{}}}}});
  // Whole frames are appended until the size reaches 1 MiB (1048576 bytes), so the stream ends on
  // a frame boundary and may run slightly past that size.
  while (stream.size() < (1 << 20)) {
    jx::Bytes frame = jx::build_frame(jx::MessageKind::kInput, input);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  constexpr size_t kRead = 64 << 10;
  for (auto _ : state) {
    jx::FrameCutter cutter;
    jx::Frame frame;
    size_t frames = 0;
    for (size_t pos = 0; pos < stream.size(); pos += kRead) {
      // The last read is cut to what is left of the stream. A read may end inside a frame, so the
      // cutter has to carry that part over to the next feed, and the inner loop takes out the
      // complete frames before more bytes go in.
      cutter.feed(jx::ByteView(stream).subspan(pos, std::min(kRead, stream.size() - pos)));
      while (cutter.next(frame) == jx::FrameCutter::Step::kFrame) ++frames;
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_CutSmallFrames);

void BM_ControlCursorRoundTrip(benchmark::State& state) {
  jx::Control control{jx::CursorFeedback{1, 2, 3, 1920, 1080, true, 1, jx::CursorShape{32, 32, 0, 0, jx::Bytes(4096, 9)}}};
  for (auto _ : state) {
    auto decoded = jx::parse_control(jx::control_to_bytes(control));
    benchmark::DoNotOptimize(decoded.ok());
  }
}
BENCHMARK(BM_ControlCursorRoundTrip);

}  // namespace

BENCHMARK_MAIN();
