// The bounded send behind a streaming sender: it waits for the send lock and for queue space
// only as long as its bound on the injectable clock, then gives up without sealing anything.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "crypto/seal.h"
#include "net/send.h"
#include "support/fake_clock.h"
#include "net_test_util.h"

namespace jx::bounded_send_test {
namespace {

using testing::eventually;
using testing::read_raw_frame;
using testing::send_counter;

Key32 test_key() { return testing::patterned_key(0x21); }

// Runs one send on its own thread; keeps its result and the clock reading when it returned.
class SendInBackground {
 public:
  SendInBackground(FakeClock& clock, std::function<Status()> send)
      : clock_(clock), thread_([this, send = std::move(send)] {
          Status result = send();
          returned_at_ms_ = clock_.monotonic_ms();
          result_ = std::move(result);
          done_ = true;
        }) {}
  // A send a failed check left waiting gives up once its bound has passed on the clock.
  ~SendInBackground() {
    (void)eventually([&] {
      if (!done()) clock_.advance_ms(kBoundedSendWaitMs);
      return done();
    });
    if (thread_.joinable()) thread_.join();
  }
  SendInBackground(const SendInBackground&) = delete;
  SendInBackground& operator=(const SendInBackground&) = delete;
  bool done() const { return done_.load(); }
  // Waits for the send to return (up to a few seconds) and gives its result.
  std::optional<Status> result() {
    if (!eventually([&] { return done(); }, 10'000)) return std::nullopt;
    thread_.join();
    return result_;
  }
  int64_t returned_at_ms() const { return returned_at_ms_; }

 private:
  FakeClock& clock_;
  std::atomic<bool> done_{false};
  Status result_ = Ok{};
  int64_t returned_at_ms_ = 0;
  std::thread thread_;
};

TEST(BoundedSendTest, QueuesBehindABusyStreamingSenderOnlyWithinTheBound) {
  FakeClock clock(1'000'000);
  // The peer has not read yet: a large frame holds "jx-send" and the queue is full.
  testing::StalledPair stalled = testing::stalled_pair(test_key(), kOutgoingQueueFrames);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const TransportSender& sender = stalled.transport.sender();
  const uint64_t filled = send_counter(sender);
  const uint64_t queued_before = sender.queued_frames();

  // A streaming thread keeps sending; its first send waits for queue space holding the send lock.
  std::atomic<bool> stop_streaming{false};
  std::atomic<int> streamed{0};
  std::thread streaming([&] {
    while (!stop_streaming.load()) {
      if (!send_message(sender, ClipboardMsg{"stream"}).ok()) return;
      ++streamed;
    }
  });
  // Its frame is sealed before it is counted as queued: wait for both.
  ASSERT_TRUE(eventually([&] { return send_counter(sender) == filled + 1; }));
  ASSERT_TRUE(eventually([&] { return sender.queued_frames() == queued_before + 1; }));
  const TerminalMsg closed{TerminalMsg::Close{"主控端已关闭"}};

  // The lock never frees: the send gives up once its 200 ms have passed on the clock, with
  // nothing sealed or queued.
  const uint64_t queued = sender.queued_frames();
  const int64_t before_ms = clock.monotonic_ms();
  SendInBackground refused(clock, [&] { return send_message_within(sender, closed, clock, 200); });
  ASSERT_TRUE(eventually([&] {
    clock.advance_ms(10);
    return refused.done();
  }));
  std::optional<Status> result = refused.result();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().text, kSendQueueFull);
  EXPECT_GE(refused.returned_at_ms() - before_ms, 200) << "gave up before the bound";
  EXPECT_EQ(send_counter(sender), filled + 1);
  EXPECT_EQ(sender.queued_frames(), queued);

  // The lock frees within the bound: the streaming sender stops after its pending frame once
  // the peer reads, and the waiting send takes the lock, waits for room and queues its frame.
  // Its bound counts from its first reading of the clock: time moves on only after that.
  testing::ReadCountingClock counted(clock);
  SendInBackground accepted(clock, [&] { return send_message_within(sender, closed, counted); });
  ASSERT_TRUE(eventually([&] { return counted.reads() >= 1; }));
  clock.advance_ms(kBoundedSendWaitMs - 50);
  EXPECT_FALSE(accepted.done());
  stop_streaming = true;
  const int fd = stalled.raw.fd();
  std::optional<Frame> large = read_raw_frame(fd);
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->body.size(), stalled.large_size);
  for (size_t i = 0; i < kOutgoingQueueFrames; ++i) ASSERT_TRUE(read_raw_frame(fd).has_value()) << i;
  streaming.join();
  EXPECT_EQ(streamed.load(), 1);
  result = accepted.result();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok()) << result->error().text;
  // With the lock free the end of the session goes out at once.
  EXPECT_TRUE(send_message_within(sender, WireMessage::Bye{}, clock).ok());

  // Behind the streamed frame: the close text under the next seal counter (the refused send
  // used none), then the plain Bye.
  SessionCipher host(test_key(), kRoleHost);
  const uint64_t counters[] = {filled, filled + 1};
  const char* texts[] = {"stream", nullptr};
  for (int i = 0; i < 2; ++i) {
    std::optional<Frame> frame = read_raw_frame(fd);
    ASSERT_TRUE(frame.has_value()) << i;
    ASSERT_EQ(get_u64_be(frame->body.data()), counters[i]);
    OpenResult opened = open_frame_payload(host, frame->body);
    ASSERT_EQ(opened.status, OpenStatus::kOpened);
    if (texts[i] != nullptr) {
      ASSERT_EQ(frame->kind, MessageKind::kClipboard);
      EXPECT_EQ(parse_clipboard_msg(opened.plain).value().text, texts[i]);
    } else {
      ASSERT_EQ(frame->kind, MessageKind::kTerminal);
      EXPECT_EQ(parse_terminal_msg(opened.plain).value(), closed);
    }
  }
  std::optional<Frame> bye = read_raw_frame(fd);
  ASSERT_TRUE(bye.has_value());
  EXPECT_EQ(bye->kind, MessageKind::kBye);
}

}  // namespace
}  // namespace jx::bounded_send_test
