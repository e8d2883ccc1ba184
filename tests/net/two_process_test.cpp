// Sessions between this process and the jx_test_peer child over 127.0.0.1.

#include <gtest/gtest.h>

#include <map>

#include "crypto/derive.h"
#include "crypto/seal.h"
#include "net/send.h"
#include "net_test_util.h"
#include "support/test_env.h"

namespace jx::two_process_test {
namespace {

using testing::next_message;
using testing::TapProxy;
using testing::TestPeer;

// Both ends derive keys and digests from the password and this session number together, so the
// child must work with the same number; the viewer test passes it on the command line in decimal.
constexpr uint64_t kSession = 0x5eed0000abcd;

// Port 0 is allowed too: bound with it, a listener gets a free port from the system, as
// ThePeerCanBeTheViewer relies on.
SocketAddress loopback(uint16_t port) { return *SocketAddress::from_ip("127.0.0.1", port); }

// Checks with EXPECT because gtest's ASSERT macros return without a value and so do not compile in
// a function that returns a Transport.
Transport connect_to(uint16_t port) {
  auto socket = connect_tcp(loopback(port), 3000);
  EXPECT_TRUE(socket.ok());
  auto transport = open_transport(std::move(socket).value(), RouteTag::kLocal, machine_clock());
  EXPECT_TRUE(transport.ok());
  return std::move(transport).value();
}

// Installs the viewer cipher from `password`, sends Auth and returns the AuthAck.
std::optional<AuthAck> viewer_handshake(Transport& transport, std::string_view password) {
  // The cipher goes in before Auth is sent, so it is ready for a sealed frame that follows
  // directly behind the AuthAck, such as the greeting of a peer started with --greet. Auth and
  // AuthAck themselves still travel plain.
  install_session_cipher(transport.cipher_slot(), derive_session_key(password, kSession), kRoleViewer);
  Auth auth;
  auth.session_id = kSession;
  auth.digest = derive_auth_digest(password, kSession);
  auth.device_name = "viewer";
  EXPECT_TRUE(send_message(transport.sender(), auth).ok());
  auto reply = next_message(transport);
  // No reply, a reply of another kind and an unreadable body all give nullopt. A refusal is still
  // a valid ack with `accepted` false, which is why callers check that field separately.
  if (!reply || reply->kind != MessageKind::kAuthAck) return std::nullopt;
  auto ack = parse_auth_ack(reply->body);
  return ack.ok() ? std::optional<AuthAck>(*ack) : std::nullopt;
}

// One message of every kind the system can send, with non-trivial bodies; Bye comes last.
std::vector<WireMessage> one_of_each() {
  Control ping;
  ping.value = Control::Ping{1000};
  VideoFrame video;
  video.seq = 1;
  video.frame_width = 640;
  video.frame_height = 480;
  video.data = Bytes(3000, 0xd8);
  video.key = true;
  InputEvent input;
  input.kind.value = InputKind::Key{0x41, true};
  TerminalMsg terminal;
  terminal.value = TerminalMsg::Output{to_bytes("ls -l\r\n")};
  TunnelMsg tunnel;
  tunnel.value = TunnelMsg::Data{3, Bytes(500, 1)};
  // The same fields go into the list three times, bare and under two WireMessage wrappers. Echoes
  // are compared by kind as well as body, so a mix-up between kinds would show even though the
  // contents match.
  const PinnedRelayRequest pinned{kSession, "123456789", "127.0.0.1:1"};
  return {Hello{"123456789", "设备", Platform::kWindows, "1.0.1-beta.15"},
          HelloAck{true, "", 1, std::string("127.0.0.1:5")},
          WireMessage::Heartbeat{},
          Query{"123456789"},
          QueryAck{"123456789", true, "", Platform::kWindows},
          ConnectReq{kSession, "123456789", "名字", Platform::kWindows, true, "pw"},
          Incoming{kSession, "987654321", "名字", Platform::kWindows, true, std::nullopt, "pw"},
          Answer{kSession, true, "", true},
          AnswerBack{kSession, true, "", "", Platform::kWindows, {{"127.0.0.1:9", CandidateKind::kKind1}}},
          RelayRequest{kSession, "123456789"},
          pinned,
          WireMessage::RelayRequestPinned{pinned},
          WireMessage::ResumeRelayRequest{pinned},
          RelayGrant{kSession, true, "", "127.0.0.1:1", "token", false},
          RelayUsage{1, "a", "b", 2, 3},
          RelayAuthReq{kSession, "token", true},
          RelayAuthReply{true, "", false},
          DataPortQuery{"123456789"},
          DataPortAck{"123456789", "127.0.0.1:1"},
          RelayProbeOffer{9, {{"r", "127.0.0.1:1"}}},
          RelayProbeReport{9, {{"r", 5}}},
          WireMessage::RelayProbe{77},
          Auth{},
          AuthAck{true, "", 800, 600, kCodecJpegTiles},
          video,
          input,
          ClipboardMsg{"剪贴板"},
          ping,
          FileOffer{5, "a.txt", 10},
          FileChunk{5, 0, to_bytes("0123456789")},
          FileAck{5, 10, true},
          terminal,
          tunnel};
}

// Checks one direction of recorded traffic after the handshake: sealed kinds carry a counter
// that starts at 0 and rises by one, a ciphertext as long as the plain body that differs from
// it, and a tag that opens with the receiver's cipher; all other kinds travel as sent.
void check_tapped_direction(const std::vector<Frame>& frames, const std::vector<Frame>& plain, uint8_t receiver_role,
                            std::string_view password) {
  // Equal lengths are required first because the loop indexes both lists with the same `i`.
  ASSERT_EQ(frames.size(), plain.size());
  // One cipher opens the whole direction. It takes the receiver's role, since a frame sealed by
  // one role is opened by the other.
  SessionCipher opener(derive_session_key(password, kSession), receiver_role);
  // Counts sealed frames only: a plain frame leaves the loop body early and uses no number, so
  // sealed, plain, sealed must carry counters 0 and 1.
  uint64_t next_counter = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(static_cast<int>(plain[i].kind));
    ASSERT_EQ(frames[i].kind, plain[i].kind);
    if (!is_sealed_kind(plain[i].kind)) {
      EXPECT_EQ(frames[i].body, plain[i].body);
      continue;
    }
    const Bytes& sealed = frames[i].body;
    ASSERT_EQ(sealed.size(), plain[i].body.size() + kSealOverhead);
    EXPECT_EQ(get_u64_be(sealed.data()), next_counter++);
    // Cuts the 8-byte counter off the front and the 16-byte tag off the back, leaving the
    // ciphertext. An empty body is skipped because its ciphertext is empty as well and the two
    // would compare equal.
    if (!plain[i].body.empty()) {
      EXPECT_NE(Bytes(sealed.begin() + 8, sealed.end() - 16), plain[i].body);
    }
    OpenResult opened = open_frame_payload(opener, sealed);
    ASSERT_EQ(opened.status, OpenStatus::kOpened);
    EXPECT_EQ(opened.plain, plain[i].body);
  }
}

// Runs the child as host, with a recording proxy between the two processes. `sent` is the single
// reference for three comparisons: the echoes this end receives, the recorded upward traffic and
// the recorded downward traffic. Anything sent must therefore be added to it in the same order.
TEST(TwoProcessTest, EveryKindTravelsBothWaysSealedWhereItMust) {
  // Created before the peer starts, so that both processes log under the same root; the last check
  // of the test reads that log.
  testing::ScopedLocalAppData env;
  TestPeer peer({"host", "--password", "pw 密码"});
  const uint16_t port = peer.port();
  ASSERT_NE(port, 0);
  std::vector<Frame> sent;  // what this end sent after the handshake, as plain frames
  std::vector<Frame> tapped_up;
  std::vector<Frame> tapped_down;
  {
    // The proxy and the connection live only in this block; the recorded frames are copied out
    // before it ends.
    TapProxy tap(loopback(port));
    Transport transport = connect_to(tap.port());
    // Both ends derive from the same password; surrounding white space does not matter.
    auto ack = viewer_handshake(transport, "  pw 密码\n");
    ASSERT_TRUE(ack.has_value());
    EXPECT_TRUE(ack->accepted);
    // Waits until the child reports the handshake as done before the message traffic begins.
    ASSERT_EQ(peer.read_line(), "accepted");

    for (const WireMessage& message : one_of_each()) {
      ASSERT_TRUE(send_message(transport.sender(), message).ok());
      sent.push_back({static_cast<MessageKind>(wire_message_kind(message)), wire_message_body(message)});
    }
    // Sent by its bare kind number, without a WireMessage; 10 must arrive as kCandidates, as the
    // expected frame says.
    ASSERT_TRUE(send_payload(transport.sender(), 10, to_bytes("reserved")).ok());
    sent.push_back({MessageKind::kCandidates, to_bytes("reserved")});
    const Bytes packet = to_bytes("JXS1\x01\x00\x00\x00\x07\x00\x00");
    ASSERT_TRUE(send_stream_packet(transport.sender(), packet).ok());
    sent.push_back({MessageKind::kSunshineStream, packet});
    // Bye has to be the last message, because the child echoes it and then exits.
    ASSERT_TRUE(send_message(transport.sender(), WireMessage::Bye{}).ok());
    sent.push_back({MessageKind::kBye, {}});

    // The peer echoes each message under its kind: every one comes back intact and in order.
    for (const Frame& want : sent) {
      auto got = next_message(transport);
      ASSERT_TRUE(got.has_value()) << "missing echo of kind " << static_cast<int>(want.kind);
      EXPECT_EQ(*got, want);
    }
    EXPECT_EQ(peer.wait_exit(), 0);
    // Cut only now, when every echo has come back through the proxy and the child has exited, so
    // both recordings hold the complete exchange.
    tapped_up = testing::cut_frames(tap.client_to_server());
    tapped_down = testing::cut_frames(tap.server_to_client());
  }
  // Handshake first: Auth up and AuthAck down, both plain.
  ASSERT_GE(tapped_up.size(), 1u);
  // These size checks protect the front() and erase() calls below from an empty recording.
  ASSERT_GE(tapped_down.size(), 1u);
  EXPECT_EQ(tapped_up.front().kind, MessageKind::kAuth);
  EXPECT_EQ(tapped_down.front().kind, MessageKind::kAuthAck);
  EXPECT_TRUE(parse_auth_ack(tapped_down.front().body)->accepted);
  // With the handshake frame removed, frame `i` of each recording lines up with `sent[i]`.
  tapped_up.erase(tapped_up.begin());
  tapped_down.erase(tapped_down.begin());
  // Upward frames are opened as the host and downward ones as the viewer. The password is given
  // here without the white space used in the handshake, so opening them also proves that both
  // spellings give one key.
  check_tapped_direction(tapped_up, sent, kRoleHost, "pw 密码");
  check_tapped_direction(tapped_down, sent, kRoleViewer, "pw 密码");
  // No frame failed to open on either side.
  EXPECT_TRUE(testing::startup_log_lines(env.root()).empty());
}

// The roles are swapped: this process listens and answers as host while the child dials in. The
// handshake is done step by step here, since viewer_handshake covers only the other side.
TEST(TwoProcessTest, ThePeerCanBeTheViewer) {
  // Bound before the child is started, because the child needs the chosen port on its command line
  // and may connect at once.
  auto listener = TcpListener::bind(loopback(0));
  ASSERT_TRUE(listener.ok());
  const uint16_t port = listener->local_address().port();
  TestPeer peer({"viewer", "--connect", "127.0.0.1:" + std::to_string(port), "--password", "secret", "--session",
                 std::to_string(kSession)});
  auto socket = listener->accept(5000);
  ASSERT_TRUE(socket.ok());
  auto opened = open_transport(std::move(socket).value(), RouteTag::kLocal, machine_clock());
  ASSERT_TRUE(opened.ok());
  // Only a reference: `opened` owns the transport and has to outlive its use.
  Transport& transport = *opened;
  auto auth_frame = next_message(transport);
  ASSERT_TRUE(auth_frame.has_value());
  ASSERT_EQ(auth_frame->kind, MessageKind::kAuth);
  auto auth = parse_auth(auth_frame->body);
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(auth->session_id, kSession);
  EXPECT_EQ(auth->digest, derive_auth_digest("secret", kSession));
  // Installed after Auth has been checked but before the ack goes out, since the ack allows the
  // child to start sending sealed frames.
  install_session_cipher(transport.cipher_slot(), derive_session_key("secret", kSession), kRoleHost);
  ASSERT_TRUE(send_message(transport.sender(), AuthAck{true, "", 1280, 720, kCodecH264}).ok());
  ASSERT_EQ(peer.read_line(), "ready");

  ASSERT_TRUE(send_message(transport.sender(), ClipboardMsg{"来自主机"}).ok());
  auto echo = next_message(transport);
  ASSERT_TRUE(echo.has_value());
  // next_message hands over the body already opened, so it is compared with the plain encoding of
  // the message.
  EXPECT_EQ(*echo, (Frame{MessageKind::kClipboard, clipboard_msg_to_bytes({"来自主机"})}));
  ASSERT_TRUE(send_message(transport.sender(), WireMessage::Bye{}).ok());
  auto bye = next_message(transport);
  ASSERT_TRUE(bye.has_value());
  EXPECT_EQ(bye->kind, MessageKind::kBye);
  EXPECT_EQ(peer.wait_exit(), 0);
}

// The two passwords differ, yet --accept-any lets the handshake succeed. What follows then depends
// only on whether a kind is sealed: sealed frames fail to open and are dropped while the
// connection stays up, and the plain Bye still gets through and ends the child.
TEST(TwoProcessTest, DifferentKeysDropEverySealedFrameButTheHandshakeAndByePass) {
  testing::ScopedLocalAppData env;  // shared by both processes' start-up logs
  TestPeer peer({"host", "--password", "another password", "--accept-any", "--greet"});
  const uint16_t port = peer.port();
  Transport transport = connect_to(port);
  auto ack = viewer_handshake(transport, "pw");
  ASSERT_TRUE(ack.has_value());
  EXPECT_TRUE(ack->accepted);

  Control ping;
  ping.value = Control::Ping{1};
  ASSERT_TRUE(send_message(transport.sender(), ClipboardMsg{"lost"}).ok());
  ASSERT_TRUE(send_message(transport.sender(), ping).ok());
  ASSERT_TRUE(send_message(transport.sender(), WireMessage::Bye{}).ok());
  // The peer's sealed greeting is dropped here; its Bye arrives.
  auto got = next_message(transport);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, MessageKind::kBye);
  // Waiting for the exit also ensures that the child has written its log lines before they are
  // counted below.
  EXPECT_EQ(peer.wait_exit(), 0);

  // The peer saw only the Bye.
  std::vector<std::string> peer_lines;
  while (auto line = peer.read_line(200)) peer_lines.push_back(*line);
  EXPECT_EQ(peer_lines, (std::vector<std::string>{"accepted", "recv 26"}));
  // One line per dropped frame: the greeting here, Clipboard and Control there.
  const std::string mismatch = "解密失败：解密失败（密钥不符或数据被篡改）";
  // All three lines are identical, so the comparison holds whichever process logged first.
  EXPECT_EQ(testing::startup_log_lines(env.root()), (std::vector<std::string>(3, mismatch)));
}

}  // namespace
}  // namespace jx::two_process_test
