// The boundaries between a host session's threads, on arbitrary message sequences.
//
// Video requests: control bodies folded into one request and applied once leave a capture loop
// exactly where applying them one by one leaves another. Input: pointer moves merge only into a
// waiting pointer move, so what the injection thread takes is what was sent with each run of
// moves that waited together cut to its last one; nothing else is lost, reordered or merged.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "platform/clipboard.h"
#include "platform/cursor_source.h"
#include "platform/input_injector.h"
#include "platform/screen_capturer.h"
#include "session/host_capture_loop.h"
#include "session/host_requests.h"
#include "session/session_queues.h"
#include "support/fake_clock.h"

namespace {

// Both loops built by idle_loop point at this one clock, and nothing here advances it, so a
// difference between them cannot come from elapsed time. It has static storage because the loops
// keep its address.
jx::FakeClock g_clock{1'000};

std::unique_ptr<jx::HostCaptureLoop> idle_loop() {
  jx::HostEnvironment env;
  env.make_capturer = [] { return std::make_unique<jx::TestPatternCapturer>(64, 48); };
  env.make_injector = [] { return std::make_unique<jx::NullInjector>(); };
  env.make_cursor_source = [] { return std::make_unique<jx::NullCursorSource>(); };
  env.clipboard = std::make_shared<jx::MemoryClipboard>();
  env.tools = jx::make_null_host_tools();
  env.clock = &g_clock;
  auto [tx, rx] = jx::make_channel<jx::Frame>();
  // The values are matched by position, so they must stay in the order HostLoopContext takes them.
  // The geometry repeats the 64 by 48 size of the test pattern above.
  jx::HostLoopContext context{jx::TransportSender{},
                              std::move(rx),
                              std::make_shared<jx::SharedGeometry>(jx::CaptureGeometry::whole_screen(64, 48)),
                              jx::make_stop_flag(),
                              std::make_shared<std::atomic<bool>>(false),
                              std::make_shared<jx::SharedStatus>(),
                              jx::kCodecJpegTiles,
                              env,
                              [] { return uint64_t{0}; }};
  return std::make_unique<jx::HostCaptureLoop>(std::move(context));
}

// Compares two loops given the same controls. With a lead of 2 and five valid bodies, one loop
// handles all five in turn, while the other handles two and then gets the remaining three as a
// single request. A refused body still advances the index, so it uses up one place of the lead.
void fold_video_requests(FuzzedDataProvider& input) {
  std::unique_ptr<jx::HostCaptureLoop> one_by_one = idle_loop();
  std::unique_ptr<jx::HostCaptureLoop> folded = idle_loop();
  jx::HostRequests requests;
  const size_t lead = input.ConsumeIntegralInRange<size_t>(0, 3);
  for (size_t i = 0; i < 12 && input.remaining_bytes() > 0; ++i) {
    // The length is itself taken from the input, so if that uses the last byte the body comes out
    // empty.
    const std::vector<uint8_t> body = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(1, 24));
    jx::Result<jx::Control> control = jx::parse_control(body);
    if (!control.ok()) continue;
    one_by_one->handle_control(*control);
    if (i < lead) {
      folded->handle_control(*control);  // a common past
    } else {
      requests.merge_control(*control);
    }
  }
  // The request is applied even when nothing was merged, for example with a lead of 3 and two
  // bodies; an empty request must then change nothing.
  folded->apply_request(requests.take());
  if (folded->encoder().preset != one_by_one->encoder().preset || folded->encoder().fps != one_by_one->encoder().fps ||
      folded->encoder().custom != one_by_one->encoder().custom || folded->adaptation() != one_by_one->adaptation() ||
      folded->capture_area() != one_by_one->capture_area() || folded->pending_key() != one_by_one->pending_key()) {
    std::abort();
  }
}

bool is_move(const jx::InputAction& action) {
  const auto* mouse = std::get_if<jx::MouseInput>(&action);
  return mouse && mouse->action == jx::MouseInput::Action::kMove;
}

// The index check comes first because std::get throws on another alternative. The last line takes
// whatever is neither mouse nor key as text, so a new kind of action needs its own branch here.
bool same(const jx::InputAction& a, const jx::InputAction& b) {
  if (a.index() != b.index()) return false;
  if (const auto* m = std::get_if<jx::MouseInput>(&a)) {
    const auto& n = std::get<jx::MouseInput>(b);
    return m->action == n.action && m->x == n.x && m->y == n.y && m->button == n.button &&
           m->wheel_notches == n.wheel_notches;
  }
  if (const auto* k = std::get_if<jx::KeyInput>(&a)) {
    return k->code == std::get<jx::KeyInput>(b).code && k->down == std::get<jx::KeyInput>(b).down;
  }
  return std::get<jx::TextInput>(a).text == std::get<jx::TextInput>(b).text;
}

// Keeps a model of the queue beside the real one. Sending move A, move B, key K and move C without
// a take must give B, K, C; if A is taken before B is sent, both A and B remain.
void merge_pointer_moves(FuzzedDataProvider& input) {
  auto [tx, rx] = jx::make_host_input_queue();
  std::vector<jx::InputAction> expected;  // what the injection thread must see, in order
  bool newest_is_waiting_move = false;
  std::vector<jx::InputAction> taken;
  size_t waiting = 0;
  while (input.remaining_bytes() > 0) {
    // Only 0 takes; 1 to 4 all send, so the queue tends to grow.
    switch (input.ConsumeIntegralInRange(0, 4)) {
      case 0: {  // the injection thread takes one
        jx::Received<jx::InputAction> got = rx.try_recv();
        if (got.ok()) {
          taken.push_back(std::move(*got.value));
          --waiting;
        }
        // Takes come off the front, so the newest action is gone only once nothing waits. With a
        // key and then a move waiting, taking the key leaves the move open to merging; taking the
        // move as well means the next one is appended.
        if (waiting == 0) newest_is_waiting_move = false;
        break;
      }
      default: {
        jx::InputAction action;
        switch (input.ConsumeIntegralInRange(0, 3)) {
          case 0:
            action = jx::MouseInput{input.ConsumeIntegral<int16_t>(), input.ConsumeIntegral<int16_t>(),
                                    jx::MouseInput::Action::kMove};
            break;
          case 1:
            action = jx::MouseInput{1, 2, jx::MouseInput::Action::kDown};
            break;
          case 2:
            action = jx::KeyInput{input.ConsumeIntegral<uint8_t>(), input.ConsumeBool()};
            break;
          default:
            action = jx::TextInput{input.ConsumeRandomLengthString(8)};
        }
        const bool move = is_move(action);
        const jx::SendStatus status = tx.try_send_merging(action, jx::merge_pointer_move);
        // A merge replaces the waiting move and needs no new slot, so it must succeed even on a
        // full queue, and the waiting count stays as it is.
        if (move && newest_is_waiting_move) {
          if (status != jx::SendStatus::kOk) std::abort();
          expected.back() = action;
        } else if (status == jx::SendStatus::kOk) {
          // Only accepted actions enter the model. A full queue drops the action and leaves the
          // flag alone, since the newest waiting action is still the same one.
          expected.push_back(action);
          ++waiting;
          newest_is_waiting_move = move;
        } else if (status != jx::SendStatus::kFull) {
          std::abort();
        }
      }
    }
  }
  // Whatever still waits is taken before comparing, and sizes are compared before the elements so
  // that the indexing stays in range.
  for (jx::Received<jx::InputAction> got = rx.try_recv(); got.ok(); got = rx.try_recv()) taken.push_back(*got.value);
  if (taken.size() != expected.size()) std::abort();
  for (size_t i = 0; i < taken.size(); ++i) {
    if (!same(taken[i], expected[i])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  if (input.ConsumeBool()) {
    fold_video_requests(input);
  } else {
    merge_pointer_moves(input);
  }
  return 0;
}
