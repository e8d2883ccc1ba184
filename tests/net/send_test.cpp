/*
 * Checks the sending half of a connection: how messages become frames, when bodies are sealed, and
 * which sends are refused and with what error. The socket tests share one shape: `transport_pair`
 * gives a transport under test and a raw far end, the test sends through the transport's sender,
 * then reads raw frames back or inspects the sender's counts. Sealing depends on the cipher slot,
 * which starts out empty, so the point at which a test calls `install_session_cipher` decides what
 * it exercises. The transport takes the viewer role, and a host-role cipher with the same key
 * opens what it sealed.
 */
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "crypto/seal.h"
#include "net/send.h"
#include "net/transport_access.h"
#include "net_test_util.h"

namespace jx::send_test {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::read_raw_frame;
using testing::transport_pair;

Key32 test_key() { return testing::patterned_key(0x80); }

// Pairs each message form with the kind byte and body expected on the wire, then checks both the
// kind lookup and the full encoded frame. Kind does not identify the form: 11 and 14 each serve
// two forms, while one pinned relay body travels under 32, 11 or 34 depending on its wrapper.
TEST(WireMessageTest, EveryVariantGoesOutUnderItsKindWithItsEncodedBody) {
  const PinnedRelayRequest pinned{7, "123456789", "relay.example:21117"};
  Control ping;
  ping.value = Control::Ping{1000};
  struct Case {
    WireMessage message;
    uint8_t kind;
    Bytes body;
  };
  const Case cases[] = {
      {Hello{"1", "n", Platform::kWindows, "v"}, 1, hello_to_bytes({"1", "n", Platform::kWindows, "v"})},
      {HelloAck{}, 2, hello_ack_to_bytes({})},
      {WireMessage::Heartbeat{}, 3, {}},
      {Query{"9"}, 4, query_to_bytes({"9"})},
      {QueryAck{}, 5, query_ack_to_bytes({})},
      {ConnectReq{}, 6, connect_req_to_bytes({})},
      {Incoming{}, 7, incoming_to_bytes({})},
      {Answer{}, 8, answer_to_bytes({})},
      {AnswerBack{}, 9, answer_back_to_bytes({})},
      {RelayRequest{7, "123456789"}, 11, relay_request_to_bytes({7, "123456789"})},
      {pinned, 32, pinned_relay_request_to_bytes(pinned)},
      {WireMessage::RelayRequestPinned{pinned}, 11, pinned_relay_request_to_bytes(pinned)},
      {WireMessage::ResumeRelayRequest{pinned}, 34, pinned_relay_request_to_bytes(pinned)},
      {RelayGrant{}, 12, relay_grant_to_bytes({})},
      {RelayUsage{}, 13, relay_usage_to_bytes({})},
      {RelayAuthReq{}, 14, relay_auth_req_to_bytes({})},
      {RelayAuthReply{}, 14, relay_auth_reply_to_bytes({})},
      {DataPortQuery{"q"}, 15, data_port_query_to_bytes({"q"})},
      {DataPortAck{}, 16, data_port_ack_to_bytes({})},
      {RelayProbeOffer{}, 17, relay_probe_offer_to_bytes({})},
      {RelayProbeReport{}, 18, relay_probe_report_to_bytes({})},
      {WireMessage::RelayProbe{0x1122}, 19, relay_probe_to_bytes(0x1122)},
      {Auth{}, 20, auth_to_bytes({})},
      {AuthAck{}, 21, auth_ack_to_bytes({})},
      {VideoFrame{}, 22, video_frame_to_bytes({})},
      {InputEvent{}, 23, input_event_to_bytes({})},
      {ClipboardMsg{"c"}, 24, clipboard_msg_to_bytes({"c"})},
      {ping, 25, control_to_bytes(ping)},
      {WireMessage::Bye{}, 26, {}},
      {FileOffer{}, 27, file_offer_to_bytes({})},
      {FileChunk{}, 28, file_chunk_to_bytes({})},
      {FileAck{}, 29, file_ack_to_bytes({})},
      {TerminalMsg{}, 30, terminal_msg_to_bytes({})},
      {TunnelMsg{}, 31, tunnel_msg_to_bytes({})},
  };
  // Ties the table to the variant: adding an alternative to `WireMessage::Value` without adding a
  // row stops the build.
  static_assert(std::size(cases) == std::variant_size_v<WireMessage::Value>);
  for (const Case& c : cases) {
    // Many rows hold default-built messages, so the variant index is what tells a failing row
    // apart.
    SCOPED_TRACE(c.message.value.index());
    EXPECT_EQ(wire_message_kind(c.message), c.kind);
    EXPECT_EQ(encode_plain_message(c.message), build_frame(c.kind, c.body));
  }
  // The two kind-11 forms differ only in the relay address the pinned one carries.
  EXPECT_LT(wire_message_body(RelayRequest{7, "123456789"}).size(),
            wire_message_body(WireMessage::RelayRequestPinned{pinned}).size());
}

// The same ping is sent before and after the cipher is installed, so only the cipher's presence
// can explain the different frames. Auth and Bye stay plain even with a cipher in place.
TEST(SendTest, SealsSealedKindsOnlyOnceACipherIsInstalled) {
  auto [transport, raw] = transport_pair();
  Control ping;
  ping.value = Control::Ping{1000};
  const Bytes ping_body = control_to_bytes(ping);

  ASSERT_TRUE(send_message(transport.sender(), ping).ok());
  EXPECT_EQ(read_raw_frame(raw.fd()), (Frame{MessageKind::kControl, ping_body}));

  install_session_cipher(transport.cipher_slot(), test_key(), kRoleViewer);
  SessionCipher host(test_key(), kRoleHost);
  ASSERT_TRUE(send_message(transport.sender(), Auth{}).ok());
  ASSERT_TRUE(send_message(transport.sender(), ping).ok());
  ASSERT_TRUE(send_payload(transport.sender(), static_cast<uint8_t>(MessageKind::kControl), ping_body).ok());
  ASSERT_TRUE(send_payload(transport.sender(), static_cast<uint8_t>(MessageKind::kBye), {}).ok());

  EXPECT_EQ(read_raw_frame(raw.fd()), (Frame{MessageKind::kAuth, auth_to_bytes({})}));
  // Auth took no counter, so the ping sent as a message gets 0 and the same body sent through
  // `send_payload` gets 1: both entry points draw on one sequence.
  for (uint64_t counter : {0u, 1u}) {
    auto sealed = read_raw_frame(raw.fd());
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->kind, MessageKind::kControl);
    ASSERT_EQ(sealed->body.size(), ping_body.size() + kSealOverhead);
    // A sealed body opens with its counter as 8 big-endian bytes; the other 16 bytes of the
    // 24-byte overhead follow with the ciphertext.
    EXPECT_EQ(get_u64_be(sealed->body.data()), counter);
    OpenResult opened = open_frame_payload(host, sealed->body);
    ASSERT_EQ(opened.status, OpenStatus::kOpened);
    EXPECT_EQ(opened.plain, ping_body);
  }
  // An empty body shows Bye was not sealed, since sealing even nothing would leave 24 bytes.
  EXPECT_EQ(read_raw_frame(raw.fd()), (Frame{MessageKind::kBye, {}}));
}

TEST(SendTest, BodiesThePeerWouldRefuseAreNotSent) {
  auto [transport, raw] = transport_pair();
  const TransportSender& sender = transport.sender();
  const auto clipboard = static_cast<uint8_t>(MessageKind::kClipboard);
  const auto query = static_cast<uint8_t>(MessageKind::kQuery);
  // Still without a cipher, so this is the plain limit: one byte over is refused.
  EXPECT_EQ(send_payload(sender, query, Bytes(kMaxFrameBody + 1)).error().text, kMessageTooLarge);
  install_session_cipher(transport.cipher_slot(), test_key(), kRoleViewer);
  // Sealing adds 24 bytes: the largest sealable body is 24 bytes below the plain limit.
  EXPECT_EQ(send_payload(sender, clipboard, Bytes(kMaxFrameBody - kSealOverhead + 1)).error().text,
            kMessageTooLarge);
  // 65,519 bytes plus 24 of sealing plus the kind byte make 65,544, one more than a stream frame's
  // length may be. `send_payload` with kind 33 has to apply the same limit.
  EXPECT_EQ(send_stream_packet(sender, Bytes(65'519)).error().text, kStreamPacketTooLarge);
  EXPECT_EQ(send_payload(sender, 33, Bytes(65'519)).error().text, kStreamPacketTooLarge);
  EXPECT_EQ(sender.queued_frames(), 0u);
  {
    // The slot's mutex guards the cipher, so the test takes it even just to read the counter. Zero
    // means the size checks run before sealing and a refused body uses up no counter.
    std::lock_guard lock(transport.cipher_slot().mutex);
    EXPECT_EQ(transport.cipher_slot().cipher->send_counter(), 0u);  // nothing was sealed
  }

  // The largest stream packet fits the receiver's kind-33 limit exactly.
  ASSERT_TRUE(send_stream_packet(sender, Bytes(65'518, 7)).ok());
  auto frame = read_raw_frame(raw.fd());
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->kind, MessageKind::kSunshineStream);
  // The length field covers the kind byte as well as the body: 65,518 + 24 + 1 = 65,543.
  EXPECT_EQ(frame->body.size() + 1, kMaxStreamFrameLength);
}

TEST(SendTest, AnExhaustedSendCounterEndsTheConnection) {
  auto [transport, raw] = transport_pair();
  install_session_cipher(transport.cipher_slot(), test_key(), kRoleViewer);
  {
    std::lock_guard lock(transport.cipher_slot().mutex);
    // The first argument is the send counter, the second the receive counter. With the send side
    // at 2^64 - 1, the next sealed kind, here a clipboard message, is refused and the transport
    // closes.
    transport.cipher_slot().cipher->set_counters_for_test(std::numeric_limits<uint64_t>::max(), 0);
  }
  Status sent = send_message(transport.sender(), ClipboardMsg{"x"});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind, ErrorKind::kClosed);
  EXPECT_TRUE(transport.closed());
  EXPECT_FALSE(read_raw_frame(raw.fd(), 1000).has_value());
}

TEST(SendTest, SendingOnAnEndedConnectionFailsAndRestoresTheCount) {
  auto [transport, raw] = transport_pair();
  shutdown_socket(raw.fd());
  // The far end's shutdown is noticed in the background, so early heartbeats may still be
  // accepted; the send repeats until it is refused. The init-capture gives the lambda an ordinary
  // reference, because C++17 lambdas cannot capture a structured binding.
  ASSERT_TRUE(eventually([&, &transport = transport] {
    Status sent = send_message(transport.sender(), WireMessage::Heartbeat{});
    return !sent.ok() && sent.error().text == "连接已关闭";
  }));
  // Frames accepted before the end may still be counted, so the refused sends are compared with
  // this value rather than with zero.
  const uint64_t before = transport.sender().queued_frames();
  EXPECT_EQ(send_message(transport.sender(), WireMessage::Heartbeat{}).error().text, "连接已关闭");
  EXPECT_EQ(send_payload(transport.sender(), 25, {}).error().text, "连接已关闭");
  EXPECT_EQ(transport.sender().queued_frames(), before);
  // A default-built sender has no connection at all and reports the same error.
  EXPECT_EQ(send_message(TransportSender(), WireMessage::Heartbeat{}).error().text, "连接已关闭");
}

TEST(SendTest, StreamPacketsNeedACipherAndNeverWait) {
  auto [transport, raw] = transport_pair();
  const int small = 4096;
  ::setsockopt(raw.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const TransportSender& sender = transport.sender();
  const Bytes packet(1000, 0x4a);
  // Unlike a control message, which goes out plain when no cipher is installed, a stream packet is
  // refused, through either entry point.
  EXPECT_EQ(send_stream_packet(sender, packet).error().text, "串流需要已加密认证的会话");
  EXPECT_EQ(send_payload(sender, 33, packet).error().text, "串流需要已加密认证的会话");
  install_session_cipher(transport.cipher_slot(), test_key(), kRoleViewer);

  // The send lock held elsewhere: the packet gives up after its tries, about 15 ms (how soon it
  // returns under load is the benchmark's business, not this test's).
  {
    // Scoped so that the lock is free again before the queue checks below, which need sends to
    // succeed.
    std::lock_guard held(detail::TransportAccess::state(sender).send_lock);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send_stream_packet(sender, packet).error().text, "串流发送繁忙");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 14ms);
  }

  // The far end stops reading: a large frame holds "jx-send" in its write and stream frames
  // pile up behind it until the 65th is refused at once.
  ASSERT_TRUE(send_payload(sender, static_cast<uint8_t>(MessageKind::kQuery), Bytes(8 << 20)).ok());
  // Taken off the queue by "jx-send", but still being written (and counted).
  ASSERT_TRUE(eventually([&] { return detail::TransportAccess::outgoing(sender).queued() == 0; }));
  // The two counts differ on purpose: `queued()` drops when a frame is taken off the queue,
  // `queued_frames()` only once it has been written.
  EXPECT_EQ(sender.queued_frames(), 1u);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(send_stream_packet(sender, packet).ok()) << i;
  EXPECT_EQ(sender.stream_frames(), 64u);
  uint64_t counter_before;
  {
    std::lock_guard lock(transport.cipher_slot().mutex);
    // Read after the 64 accepted packets, so the comparison at the end covers the refused one
    // alone.
    counter_before = transport.cipher_slot().cipher->send_counter();
  }
  // Refused without waiting for room: "jx-send" stays stuck in its write, so a wait would never end.
  EXPECT_EQ(send_stream_packet(sender, packet).error().text, "串流发送队列已满");
  EXPECT_EQ(sender.stream_frames(), 64u);
  // The large frame still being written plus 64 stream frames; the refused packet left nothing
  // behind.
  EXPECT_EQ(sender.queued_frames(), 65u);
  std::lock_guard lock(transport.cipher_slot().mutex);
  EXPECT_EQ(transport.cipher_slot().cipher->send_counter(), counter_before);
}

// Sends one stream frame by each of three routes: `send_payload` with kind 33, a ready-built frame
// through `queue_frame`, and `send_stream_packet`. If a route skipped raising the count, writing
// its frame would still lower it.
TEST(SendTest, StreamFramesAreCountedHoweverTheyAreQueued) {
  auto [transport, raw] = transport_pair();
  install_session_cipher(transport.cipher_slot(), test_key(), kRoleViewer);
  const TransportSender& sender = transport.sender();
  ASSERT_TRUE(send_payload(sender, 33, to_bytes("JXS1 through send_payload")).ok());
  ASSERT_TRUE(queue_frame(sender, build_frame(MessageKind::kSunshineStream, Bytes(40, 0))).ok());
  ASSERT_TRUE(send_stream_packet(sender, to_bytes("JXS1 packet")).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(read_raw_frame(raw.fd()).has_value());
  // Every kind-33 frame written lowered the count it raised: no wrap below zero.
  EXPECT_TRUE(eventually([&] { return sender.stream_frames() == 0 && sender.queued_frames() == 0; }));
  // A count wrapped below zero would look far above the 64-frame limit and this packet would be
  // refused.
  EXPECT_TRUE(send_stream_packet(sender, to_bytes("JXS1 again")).ok());
}

TEST(SendTest, StreamSenderHoldsItsOwnHandle) {
  auto [transport, raw] = transport_pair();
  install_session_cipher(transport.cipher_slot(), test_key(), kRoleViewer);
  StreamSender stream(clone_transport(transport));
  ASSERT_TRUE(stream(to_bytes("JXS1 first")).ok());
  StreamSender once(clone_transport(transport));
  // `send_once` is called on an rvalue, for a sender that is used a single time, while `stream` is
  // called again further down.
  ASSERT_TRUE(std::move(once).send_once(to_bytes("JXS1 second")).ok());
  SessionCipher host(test_key(), kRoleHost);
  // One host cipher opens both packets in order, so the two cloned handles seal through the same
  // session cipher.
  for (std::string_view want : {"JXS1 first", "JXS1 second"}) {
    auto frame = read_raw_frame(raw.fd());
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->kind, MessageKind::kSunshineStream);
    EXPECT_EQ(open_frame_payload(host, frame->body).plain, to_bytes(want));
  }
  // The stream sender alone keeps the connection open.
  { Transport gone = std::move(transport); }
  EXPECT_TRUE(stream(to_bytes("JXS1 third")).ok());
  EXPECT_TRUE(read_raw_frame(raw.fd()).has_value());
}

}  // namespace
}  // namespace jx::send_test
