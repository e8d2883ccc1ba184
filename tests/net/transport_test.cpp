#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/text.h"
#include "crypto/seal.h"
#include "net/send.h"
#include "net/transport.h"
#include "net/transport_access.h"
#include "net_test_util.h"
#include "support/test_env.h"

namespace jx::transport_test {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::next_message;
using testing::read_raw_frame;
using testing::startup_log_lines;
using testing::transport_pair;

Key32 test_key(uint8_t first = 0x80) {
  Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + i);
  return key;
}

// Whether the raw end reads the end of the stream (bytes before it are dropped).
bool far_end_sees_eof(int fd) {
  return eventually([fd] {
    uint8_t byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  });
}

TEST(TransportTest, RouteTagLabels) {
  EXPECT_EQ(route_tag_label(RouteTag::kLocal), "局域网");
  EXPECT_EQ(route_tag_label(RouteTag::kPublic), "P2P");
  EXPECT_EQ(route_tag_label(RouteTag::kTailscale), "Tailscale");
  EXPECT_EQ(route_tag_label(RouteTag::kRelay), "中继");
  EXPECT_EQ(route_tag_label(RouteTag::kSignal), "—");
}

TEST(TransportTest, DeliversFramesInOrderHoweverTheBytesArrive) {
  auto [transport, raw] = transport_pair(RouteTag::kRelay);
  EXPECT_EQ(transport.route_tag(), RouteTag::kRelay);
  EXPECT_EQ(transport.peer_addr().rfind("127.0.0.1:", 0), 0u) << transport.peer_addr();

  // Two frames in one write, then a third dribbled a byte at a time.
  Bytes two = build_frame(MessageKind::kHeartbeat, {});
  const Bytes second = build_frame(MessageKind::kQuery, to_bytes("abc"));
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(send_all(raw.fd(), two));
  const Bytes third = build_frame(MessageKind::kCandidates, to_bytes("reserved kinds are delivered too"));
  for (uint8_t byte : third) {
    ASSERT_TRUE(send_all(raw.fd(), ByteView(&byte, 1)));
    std::this_thread::sleep_for(1ms);
  }
  const Frame expected[] = {{MessageKind::kHeartbeat, {}},
                            {MessageKind::kQuery, to_bytes("abc")},
                            {MessageKind::kCandidates, to_bytes("reserved kinds are delivered too")}};
  for (const Frame& want : expected) {
    auto got = next_message(transport);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
  EXPECT_EQ(transport.received_bytes(), two.size() + third.size());
}

TEST(TransportTest, PeerCloseAndBrokenStreamsEndTheConnection) {
  struct Case {
    const char* name;
    Bytes bytes;  // written before the far end closes (or instead of closing)
    bool far_end_closes;
  };
  Bytes bad_length(5, 0);  // length 0
  Bytes oversized_stream = {0x00, 0x01, 0x00, 0x08, 33};  // kind 33, length 65,544: header alone
  Bytes bad_kind = build_frame(35, to_bytes("x"));
  const Case cases[] = {
      {"peer closes", {}, true},
      {"length 0", bad_length, false},
      {"oversized stream frame", oversized_stream, false},
      {"kind 35", bad_kind, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedLocalAppData env;
    auto [transport, raw] = transport_pair();
    if (!c.bytes.empty()) {
      ASSERT_TRUE(send_all(raw.fd(), c.bytes));
    }
    if (c.far_end_closes) shutdown_socket(raw.fd());
    EXPECT_TRUE(eventually([&, &transport = transport] { return transport.closed(); }));
    auto received = transport.inbound().recv_for(2s);
    EXPECT_EQ(received.status, RecvStatus::kDisconnected);
    // The send thread shuts the socket down as well, and nothing was logged.
    EXPECT_TRUE(far_end_sees_eof(raw.fd()));
    EXPECT_TRUE(startup_log_lines(env.root()).empty());
    // Once the send thread is gone, sending fails.
    EXPECT_TRUE(eventually([&, &transport = transport] {
      Status sent = send_message(transport.sender(), WireMessage::Heartbeat{});
      return !sent.ok() && sent.error().text == "连接已关闭";
    }));
  }
}

TEST(TransportTest, ClosingAnIdleConnectionShutsTheSocketDown) {
  auto [transport, raw] = transport_pair();
  transport.close();
  EXPECT_TRUE(transport.closed());
  EXPECT_TRUE(far_end_sees_eof(raw.fd()));
  EXPECT_EQ(transport.inbound().recv_for(1s).status, RecvStatus::kDisconnected);
}

TEST(TransportTest, DroppingEveryHandleEndsTheConnection) {
  auto [transport, raw] = transport_pair();
  TransportSender clone = clone_transport(transport);
  { Transport gone = std::move(transport); }
  // A clone still holds the connection open.
  ASSERT_TRUE(send_message(clone, WireMessage::Heartbeat{}).ok());
  auto heartbeat = read_raw_frame(raw.fd());
  ASSERT_TRUE(heartbeat.has_value());
  EXPECT_EQ(heartbeat->kind, MessageKind::kHeartbeat);
  clone = TransportSender();
  EXPECT_TRUE(far_end_sees_eof(raw.fd()));
}

// A message queued just before the connection is given up (a refusal, a Bye) still reaches
// the peer, whether the handles are dropped or the connection is closed on purpose.
TEST(TransportTest, MessagesQueuedBeforeTheEndAreStillWritten) {
  for (bool close_explicitly : {false, true}) {
    auto [transport, raw] = transport_pair();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(send_message(transport.sender(), WireMessage::Heartbeat{}).ok());
    ASSERT_TRUE(send_message(transport.sender(), WireMessage::Bye{}).ok());
    if (close_explicitly) {
      transport.close();
    } else {
      Transport gone = std::move(transport);
    }
    for (int i = 0; i < 50; ++i) {
      auto frame = read_raw_frame(raw.fd());
      ASSERT_TRUE(frame.has_value()) << i;
      EXPECT_EQ(frame->kind, MessageKind::kHeartbeat);
    }
    auto bye = read_raw_frame(raw.fd());
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(bye->kind, MessageKind::kBye);
    EXPECT_TRUE(far_end_sees_eof(raw.fd()));
  }
}

TEST(TransportTest, SlowConsumerPushesBackWithoutLosingMessages) {
  auto [transport, raw] = transport_pair();
  constexpr int kMessages = 300;
  const Bytes body(2000, 0x5a);
  std::thread writer([&, fd = raw.fd()] {
    for (int i = 0; i < kMessages; ++i) {
      Bytes frame = build_frame(MessageKind::kDataPortQuery, body);
      put_u32_be(frame.data() + 5, static_cast<uint32_t>(i));  // number the bodies
      if (!send_all(fd, frame)) return;
    }
  });
  // Nobody reads: the channel fills to 32 and "jx-recv" stops reading the socket.
  EXPECT_TRUE(eventually([&, &transport = transport] { return transport.inbound().queued() == kInboundChannelEntries; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(transport.inbound().queued(), kInboundChannelEntries);
  const uint64_t stalled_at = transport.received_bytes();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(transport.received_bytes(), stalled_at);
  EXPECT_LT(stalled_at, uint64_t{kMessages} * (body.size() + 5));
  for (int i = 0; i < kMessages; ++i) {
    auto got = next_message(transport);
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(get_u32_be(got->body.data()), static_cast<uint32_t>(i));
  }
  writer.join();
}

TEST(TransportTest, LargeFramesWaitingForAConsumerAreBoundedInBytes) {
  auto [transport, raw] = transport_pair();
  constexpr int kMessages = 20;
  const Bytes body(3u << 20, 0x33);  // 60 MiB in all
  std::thread writer([&, fd = raw.fd()] {
    for (int i = 0; i < kMessages; ++i) {
      Bytes frame = build_frame(MessageKind::kDataPortQuery, body);
      put_u32_be(frame.data() + 5, static_cast<uint32_t>(i));
      if (!send_all(fd, frame)) return;
    }
  });
  // Nobody reads: the channel stops taking frames once their bytes reach the limit, long
  // before its 32 entries.
  const size_t fit = kInboundChannelBytes / inbound_frame_bytes(Frame{MessageKind::kDataPortQuery, body});
  EXPECT_TRUE(eventually([&, &transport = transport] { return transport.inbound().queued() == fit; }));
  std::this_thread::sleep_for(300ms);  // the reader stays where it is
  EXPECT_EQ(transport.inbound().queued(), fit);
  // Read from the socket: what is queued, the frame held for delivery, one read beyond.
  EXPECT_LE(transport.received_bytes(), (fit + 1) * (body.size() + 5) + 65536);
  for (int i = 0; i < kMessages; ++i) {
    auto got = next_message(transport);
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(get_u32_be(got->body.data()), static_cast<uint32_t>(i));
    EXPECT_EQ(got->body.size(), body.size());
  }
  writer.join();
}

TEST(TransportTest, ClosingReachesAReaderWaitingOnAFullChannel) {
  auto [transport, raw] = transport_pair();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(send_all(raw.fd(), build_frame(MessageKind::kQuery, Bytes(10, 1))));
  ASSERT_TRUE(eventually([&, &transport = transport] { return transport.inbound().queued() == kInboundChannelEntries; }));
  transport.close();
  // Nobody reads; "jx-recv" waits for room in slices, notices `closed`, drops the frame it
  // was holding and ends. What was delivered stays readable, then the channel disconnects.
  // Reading before it has ended would make room for the held frame, so the test waits until
  // both threads of the connection have let go of the socket.
  ASSERT_TRUE(eventually([&, &transport = transport] {
    return detail::TransportAccess::state(transport.sender()).socket.expired();
  }));
  int delivered = 0;
  while (transport.inbound().try_recv().ok()) ++delivered;
  EXPECT_EQ(delivered, static_cast<int>(kInboundChannelEntries));
  EXPECT_EQ(transport.inbound().try_recv().status, RecvStatus::kDisconnected);
}

TEST(TransportTest, ClosingReleasesAStalledWriterAndEveryWaitingSender) {
  // The far end never reads: "jx-send" blocks in its write, the queue fills, and senders wait
  // for room while holding the send lock.
  auto [transport, raw] = transport_pair();
  const int small = 4096;
  ::setsockopt(raw.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  TransportSender sender = clone_transport(transport);
  // One frame far larger than both socket buffers keeps "jx-send" inside its write.
  ASSERT_TRUE(send_payload(sender, static_cast<uint8_t>(MessageKind::kQuery), Bytes(8 << 20, 0)).ok());
  const Bytes small_body(100, 0);
  std::atomic<int> finished{0};
  std::atomic<int> closed_errors{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (;;) {
        Status sent = send_payload(sender, static_cast<uint8_t>(MessageKind::kClipboard), small_body);
        if (!sent.ok()) {
          if (sent.error().text == "连接已关闭") ++closed_errors;
          break;
        }
      }
      ++finished;
    });
  }
  // The 8,192-frame queue fills up; then every sender is stuck.
  EXPECT_TRUE(eventually([&] { return sender.queued_frames() >= kOutgoingQueueFrames; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(finished.load(), 0);

  transport.close();
  EXPECT_TRUE(eventually([&] { return finished.load() == 4; }));
  EXPECT_EQ(transport.inbound().recv_for(1s).status, RecvStatus::kDisconnected);
  EXPECT_EQ(closed_errors.load(), 4);
  for (auto& t : senders) t.join();
}

TEST(TransportTest, SendBatchesGrowByWholeFramesUpTo64KiB) {
  auto [tx, rx] = make_channel<Bytes>(0);
  auto frame_of = [](size_t total, MessageKind kind) {
    Bytes frame = build_frame(kind, Bytes(total - kFrameHeaderSize, 1));
    return frame;
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tx.try_send(frame_of(40'000, MessageKind::kVideo)), SendStatus::kOk);
  SendBatch first = collect_send_batch(*rx.try_recv().value, rx);
  EXPECT_EQ(first.bytes.size(), 80'000u);
  EXPECT_EQ(first.frames, 2u);
  SendBatch second = collect_send_batch(*rx.try_recv().value, rx);
  EXPECT_EQ(second.bytes.size(), 40'000u);
  EXPECT_EQ(second.frames, 1u);

  // A first frame of 64 KiB or more goes alone; stream frames are counted.
  ASSERT_EQ(tx.try_send(frame_of(65'536, MessageKind::kSunshineStream)), SendStatus::kOk);
  ASSERT_EQ(tx.try_send(frame_of(100, MessageKind::kSunshineStream)), SendStatus::kOk);
  ASSERT_EQ(tx.try_send(frame_of(100, MessageKind::kControl)), SendStatus::kOk);
  SendBatch alone = collect_send_batch(*rx.try_recv().value, rx);
  EXPECT_EQ(alone.frames, 1u);
  EXPECT_EQ(alone.stream_frames, 1u);
  SendBatch rest = collect_send_batch(*rx.try_recv().value, rx);
  EXPECT_EQ(rest.frames, 2u);
  EXPECT_EQ(rest.stream_frames, 1u);
  EXPECT_EQ(rest.bytes.size(), 200u);
}

// The far end plays the host with its own cipher; the transport is the viewer.
class SealedReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_session_cipher(pair_.transport.cipher_slot(), test_key(), kRoleViewer);
  }
  void write_raw(const Bytes& frame) { ASSERT_TRUE(send_all(pair_.raw.fd(), frame)); }
  Bytes sealed_frame(SessionCipher& cipher, MessageKind kind, std::string_view text) {
    Bytes sealed = *seal_frame_payload(cipher, as_bytes(text));
    return build_frame(kind, sealed);
  }
  // Sends a plain Heartbeat and waits for it: everything written before it has been handled.
  void sync() {
    write_raw(build_frame(MessageKind::kHeartbeat, {}));
    for (;;) {
      auto got = next_message(pair_.transport);
      ASSERT_TRUE(got.has_value());
      if (got->kind == MessageKind::kHeartbeat) return;
      delivered_.push_back(*got);
    }
  }
  std::vector<std::string> decrypt_lines() {
    std::vector<std::string> out;
    for (const std::string& line : startup_log_lines(env_.root())) {
      if (line.rfind("解密失败：", 0) == 0) out.push_back(line);
    }
    return out;
  }

  testing::ScopedLocalAppData env_;
  testing::TransportPair pair_ = transport_pair();
  SessionCipher host_{test_key(), kRoleHost};
  std::vector<Frame> delivered_;
};

TEST_F(SealedReceiveTest, ReplayShortAndForeignFramesAreDroppedAndTheConnectionStays) {
  const Bytes first = sealed_frame(host_, MessageKind::kClipboard, "one");
  write_raw(first);
  write_raw(first);  // replayed
  Bytes short_body = build_frame(MessageKind::kControl, Bytes(23, 0));
  write_raw(short_body);
  SessionCipher stranger(test_key(0x10), kRoleHost);
  stranger.set_counters_for_test(5, 0);  // past the replay check, so the tag decides
  write_raw(sealed_frame(stranger, MessageKind::kInput, "forged"));
  write_raw(sealed_frame(host_, MessageKind::kTerminal, "two"));
  sync();

  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_EQ(delivered_[0], (Frame{MessageKind::kClipboard, to_bytes("one")}));
  EXPECT_EQ(delivered_[1], (Frame{MessageKind::kTerminal, to_bytes("two")}));
  EXPECT_FALSE(pair_.transport.closed());
  EXPECT_EQ(decrypt_lines(), (std::vector<std::string>{"解密失败：重放或乱序帧", "解密失败：密文太短",
                                                       "解密失败：解密失败（密钥不符或数据被篡改）"}));
}

TEST_F(SealedReceiveTest, SealedKindsWithoutACipherAreDroppedSilently) {
  install_session_cipher(pair_.transport.cipher_slot(), test_key(), kRoleViewer);
  {
    std::lock_guard lock(pair_.transport.cipher_slot().mutex);
    pair_.transport.cipher_slot().cipher.reset();
  }
  write_raw(sealed_frame(host_, MessageKind::kVideo, "frame"));
  write_raw(build_frame(MessageKind::kSunshineStream, to_bytes("JXS1 plain stream packet")));
  write_raw(build_frame(MessageKind::kBye, {}));
  sync();
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].kind, MessageKind::kBye);
  EXPECT_TRUE(decrypt_lines().empty());
}

TEST_F(SealedReceiveTest, AFloodOfBadFramesLogsAFewLinesThenACount) {
  for (int i = 0; i < 40; ++i) write_raw(build_frame(MessageKind::kControl, Bytes(10, 0)));
  sync();
  EXPECT_EQ(decrypt_lines().size(), static_cast<size_t>(kDecryptLogLinesPerConnection));
  pair_.transport.close();
  ASSERT_TRUE(eventually([&] { return decrypt_lines().size() > static_cast<size_t>(kDecryptLogLinesPerConnection); }));
  EXPECT_EQ(decrypt_lines().back(), "解密失败：另有 35 帧无法解密，已丢弃");
}

TEST_F(SealedReceiveTest, APeerCounterAtTheLimitEndsTheConnection) {
  host_.set_counters_for_test(std::numeric_limits<uint64_t>::max() - 1, 0);
  write_raw(sealed_frame(host_, MessageKind::kClipboard, "last"));
  sync();
  ASSERT_EQ(delivered_.size(), 1u);
  // 2^64 - 1 itself cannot be sealed here; a known sealed body at that counter (host to viewer,
  // key 80..9f, plain "max") stands in for a peer that would go on.
  write_raw(build_frame(MessageKind::kClipboard,
                        *from_hex("ffffffffffffffff222867808db6c5852c226e65dee3378be0eab5")));
  EXPECT_TRUE(eventually([&] { return pair_.transport.closed(); }));
}

}  // namespace
}  // namespace jx::transport_test
