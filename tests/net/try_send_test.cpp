#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/thread.h"
#include "crypto/seal.h"
#include "net/send.h"
#include "net/transport_access.h"
#include "net_test_util.h"
#include "support/loopback.h"
#include "support/require.h"

namespace jx::try_send_test {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::read_raw_frame;
using testing::send_counter;
using testing::transport_pair;

constexpr auto kClipboard = static_cast<uint8_t>(MessageKind::kClipboard);

Key32 test_key() { return testing::patterned_key(0x40); }

// Runs `send` on its own thread and gives its result when it returns within two seconds;
// a send that waits instead shows up as a failure, not as a hung test.
std::optional<Status> returns_at_once(const std::function<Status()>& send) {
  auto task = std::make_shared<std::packaged_task<Status()>>(send);
  std::future<Status> result = task->get_future();
  JoinHandle runner = spawn_thread("send-runner", [task] { (*task)(); }).value();
  if (result.wait_for(2s) != std::future_status::ready) {
    retire_thread(std::move(runner));  // left behind only when the test fails
    return std::nullopt;
  }
  runner.join();
  return result.get();
}

TEST(TrySendTest, FailsAtOnceWithoutSealingWhenTheSendLockIsBusy) {
  auto [transport, raw] = transport_pair();
  install_session_cipher(transport.cipher_slot(), test_key(), kRoleViewer);
  const TransportSender& sender = transport.sender();
  struct Case {
    const char* name;
    std::function<Status()> send;
    std::string_view error;
  };
  const Case cases[] = {
      {"message", [&] { return try_send_message(sender, ClipboardMsg{"x"}); }, kSendQueueFull},
      {"payload", [&] { return try_send_payload(sender, kClipboard, to_bytes("x")); }, kSendQueueFull},
      {"plain payload", [&] { return try_send_payload(sender, static_cast<uint8_t>(MessageKind::kBye), {}); },
       kSendQueueFull},
      {"stream payload", [&] { return try_send_payload(sender, 33, to_bytes("JXS1")); }, kStreamBusy},
  };
  {
    std::lock_guard held(detail::TransportAccess::state(sender).send_lock);
    for (const Case& c : cases) {
      std::optional<Status> sent = returns_at_once(c.send);
      ASSERT_TRUE(sent.has_value()) << c.name << " waited for the send lock";
      ASSERT_FALSE(sent->ok()) << c.name;
      EXPECT_EQ(sent->error().text, c.error) << c.name;
    }
    EXPECT_EQ(sender.queued_frames(), 0u);
    EXPECT_EQ(send_counter(sender), 0u);
  }
  // With the lock free the same sends go out, sealed from counter 0 on like the blocking forms.
  for (const Case& c : cases) EXPECT_TRUE(c.send().ok()) << c.name;
  SessionCipher host(test_key(), kRoleHost);
  uint64_t want_counter = 0;
  for (MessageKind want : {MessageKind::kClipboard, MessageKind::kClipboard, MessageKind::kBye,
                           MessageKind::kSunshineStream}) {
    std::optional<Frame> frame = read_raw_frame(raw.fd());
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->kind, want);
    if (!is_sealed_kind(want)) continue;
    EXPECT_EQ(get_u64_be(frame->body.data()), want_counter++);
    EXPECT_EQ(open_frame_payload(host, frame->body).status, OpenStatus::kOpened);
  }
}

TEST(TrySendTest, APeerThatStopsReadingMakesTrySendFailWhileBlockingSendsWait) {
  // A small send buffer lets a 1 MiB frame hold "jx-send" in its write while the peer does not
  // read, yet the peer can take it quickly once it does; sealed frames fill the queue behind it.
  testing::StalledPair stalled = testing::stalled_pair(test_key(), kOutgoingQueueFrames);
  ASSERT_FALSE(::testing::Test::HasFailure());
  Transport& transport = stalled.transport;
  const Socket& raw = stalled.raw;
  const size_t large_size = stalled.large_size;
  const TransportSender& sender = transport.sender();
  Sender<Bytes>& outgoing = detail::TransportAccess::outgoing(sender);
  ASSERT_EQ(outgoing.queued(), kOutgoingQueueFrames);
  const uint64_t queued = sender.queued_frames();
  const uint64_t counter = send_counter(sender);

  // Full queue, free lock: refused at once, nothing sealed or counted.
  std::optional<Status> sent = returns_at_once([&] { return try_send_message(sender, ClipboardMsg{"full"}); });
  ASSERT_TRUE(sent.has_value()) << "try_send_message waited for queue space";
  EXPECT_EQ(sent->error().text, "发送队列已满");
  sent = returns_at_once([&] { return try_send_payload(sender, kClipboard, to_bytes("full")); });
  ASSERT_TRUE(sent.has_value()) << "try_send_payload waited for queue space";
  EXPECT_EQ(sent->error().text, "发送队列已满");
  // A stream packet refused for queue space seals nothing either.
  EXPECT_EQ(send_stream_packet(sender, to_bytes("JXS1")).error().text, kStreamQueueUnavailable);
  EXPECT_EQ(sender.queued_frames(), queued);
  EXPECT_EQ(sender.stream_frames(), 0u);
  EXPECT_EQ(send_counter(sender), counter);

  // A blocking sender seals its frame and then waits for room, holding the send lock.
  std::atomic<bool> blocked_done{false};
  std::thread blocked([&] {
    EXPECT_TRUE(send_message(sender, ClipboardMsg{"blocked"}).ok());
    blocked_done = true;
  });
  ASSERT_TRUE(eventually([&] { return send_counter(sender) == counter + 1; }));
  sent = returns_at_once([&] { return try_send_message(sender, ClipboardMsg{"busy"}); });
  ASSERT_TRUE(sent.has_value()) << "try_send_message waited behind the blocked sender";
  EXPECT_EQ(sent->error().text, "发送队列已满");
  EXPECT_FALSE(blocked_done.load());
  EXPECT_EQ(send_counter(sender), counter + 1);

  // The peer reads: the blocked sender finishes and a try-send goes out after it.
  std::optional<Frame> large = read_raw_frame(raw.fd());
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->body.size(), large_size);
  blocked.join();
  EXPECT_TRUE(blocked_done.load());
  // The blocked frame took the slot the read freed; a try-send finds room once the writer moves
  // on (a refused try seals nothing, so retrying is safe).
  ASSERT_TRUE(eventually([&] { return try_send_message(sender, ClipboardMsg{"after"}).ok(); }));

  // Every sealed frame arrives in counter order with no gap; the failed tries used none.
  SessionCipher host(test_key(), kRoleHost);
  const size_t total = kOutgoingQueueFrames + 2;
  for (uint64_t want = 0; want < total; ++want) {
    std::optional<Frame> frame = read_raw_frame(raw.fd());
    ASSERT_TRUE(frame.has_value()) << want;
    ASSERT_EQ(frame->kind, MessageKind::kClipboard);
    ASSERT_EQ(get_u64_be(frame->body.data()), want);
    OpenResult opened = open_frame_payload(host, frame->body);
    ASSERT_EQ(opened.status, OpenStatus::kOpened) << want;
    Result<ClipboardMsg> message = parse_clipboard_msg(opened.plain);
    ASSERT_TRUE(message.ok());
    const std::string expected = want < kOutgoingQueueFrames ? std::to_string(want)
                                 : want == kOutgoingQueueFrames ? "blocked"
                                                                : "after";
    ASSERT_EQ(message->text, expected);
  }
  EXPECT_FALSE(read_raw_frame(raw.fd(), 200).has_value());
}

TEST(TrySendTest, AClosedConnectionFailsAsTheBlockingFormsDo) {
  auto [transport, raw] = transport_pair();
  shutdown_socket(raw.fd());
  ASSERT_TRUE(eventually([&, &transport = transport] { return !send_message(transport.sender(), WireMessage::Heartbeat{}).ok(); }));
  const uint64_t before = transport.sender().queued_frames();
  EXPECT_EQ(try_send_message(transport.sender(), WireMessage::Heartbeat{}).error().text, "连接已关闭");
  EXPECT_EQ(try_send_payload(transport.sender(), 25, {}).error().text, "连接已关闭");
  EXPECT_EQ(transport.sender().queued_frames(), before);
  EXPECT_EQ(try_send_message(TransportSender(), WireMessage::Heartbeat{}).error().text, "连接已关闭");
}

}  // namespace
}  // namespace jx::try_send_test
