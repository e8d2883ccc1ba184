/*
 * Runs the viewer's and the host's side of the handshake over real loopback sockets and checks
 * what each returns, sends and reports. Some tests join two transports, so both sides run against
 * each other; others put a bare socket at one end, where the test writes and reads single frames
 * by hand. A handshake call blocks until its peer answers or its wait ends, so one side runs
 * through std::async while the test thread plays the other. Waits are measured on the machine's
 * clock, except in the deadline test, which moves a stepped clock by hand.
 */
#include "session/handshake.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/peer_text.h"

#include "crypto/derive.h"
#include "net/send.h"
#include "net/socket.h"
#include "proto/frame.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/loopback.h"
#include "support/require.h"

namespace jx::handshake_test {
namespace {

using namespace std::chrono_literals;

// The transport itself keeps the machine's clock even when a test gives the handshake another one.
// A failed open is recorded by EXPECT_TRUE, which does not stop the test.
Transport open(Socket socket) {
  auto transport = open_transport(std::move(socket), RouteTag::kLocal, machine_clock());
  EXPECT_TRUE(transport.ok());
  return std::move(transport).value();
}

// Two transports talking to each other: the viewer end and the host end.
struct TransportPair {
  // The viewer holds the dialled end and the host the accepted one.
  Transport viewer;
  Transport host;
};
TransportPair transport_pair() {
  testing::SocketPair sockets = testing::require(testing::loopback_socket_pair(), "loopback pair");
  return {open(std::move(sockets.dialled)), open(std::move(sockets.accepted))};
}

// A transport whose peer the test drives byte by byte.
struct RawPeer {
  // The transport is the end under test, and `raw` is the other end of the same connection.
  // Assigning an empty Socket to `raw` closes that end, which is how tests play a lost connection.
  Transport transport;
  Socket raw;

  // The body goes out as given, without sealing. ASSERT_TRUE leaves only this function when the
  // send fails, so the calling test carries on with the failure recorded.
  void write(MessageKind kind, ByteView body) { ASSERT_TRUE(send_all(raw.fd(), build_frame(kind, body))); }
  // The next frame from the transport, or nothing within `timeout_ms` or at the end of the stream.
  std::optional<Frame> read(int timeout_ms = 3000) {
    uint8_t header[kFrameHeaderSize];
    // The time limit applies to each wait for more bytes, not to the whole frame, so a frame that
    // trickles in can take longer than `timeout_ms`.
    if (!read_exact(header, sizeof header, timeout_ms)) return std::nullopt;
    Frame frame;
    frame.kind = static_cast<MessageKind>(header[4]);
    // The length field counts the kind byte as well as the body: a length of 11 means one kind
    // byte and 10 body bytes. A length of 1 leaves an empty body, for which read_exact returns
    // true without touching the socket.
    frame.body.resize(get_u32_be(header) - 1);
    if (!read_exact(frame.body.data(), frame.body.size(), timeout_ms)) return std::nullopt;
    return frame;
  }
  // True when the stream ends (the transport gave up the connection) within `timeout_ms`.
  bool ends_without_data(int timeout_ms = 3000) {
    // The end of the stream also makes a socket readable, so poll alone cannot tell it from data.
    // Only recv returning 0 means the end; a byte still queued gives 1 and so false.
    pollfd p{raw.fd(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    uint8_t byte;
    return ::recv(raw.fd(), &byte, 1, 0) == 0;
  }

 private:
  // TCP may deliver a frame in pieces, so each recv asks for what is still missing. End of stream,
  // an error or a silent wait gives false, and the bytes read until then are lost to the caller.
  bool read_exact(uint8_t* out, size_t size, int timeout_ms) {
    for (size_t done = 0; done < size;) {
      pollfd p{raw.fd(), POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
      const ssize_t n = ::recv(raw.fd(), out + done, size - done, 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
};
RawPeer raw_peer() {
  testing::SocketPair sockets = testing::require(testing::loopback_socket_pair(), "loopback pair");
  return {open(std::move(sockets.dialled)), std::move(sockets.accepted)};
}

// The codec is taken as it is, also values the host would not send, so that tests can see how the
// viewer reads them.
AuthAck ack_with_codec(uint8_t codec) {
  AuthAck ack;
  ack.accepted = true;
  ack.screen_width = 1920;
  ack.screen_height = 1080;
  ack.codec = codec;
  return ack;
}

// Builds the Auth a viewer with this password would send. The digest covers the session ID too, so
// it must be derived from the same ID that goes into the message. The default 3 offers both JPEG
// tiles and H.264, and the platform keeps its default.
Auth auth_for(std::string_view password, uint64_t session_id, uint8_t codecs = 3, std::string device_name = "测试机") {
  Auth auth;
  auth.session_id = session_id;
  auth.digest = derive_auth_digest(password, session_id);
  auth.device_name = std::move(device_name);
  auth.codecs = codecs;
  return auth;
}

// The host's password has blanks around it and must still match the viewer's. The session ID is
// checked here, and both codecs are offered, so H.264 is chosen.
TEST(Handshake, MatchingPasswordsAgreeOnCodecScreenAndSessionKey) {
  TransportPair pair = transport_pair();
  // The future is declared after the pair, and the destructor of a std::async future waits for its
  // thread. A test that returns early therefore cannot destroy the transports while the host still
  // uses them.
  auto host = std::async(std::launch::async, [&] {
    return host_handshake(pair.host, true, 77, "  secret ", 2560, 1440, kHostDataPortWaitSeconds, machine_clock());
  });
  auto viewer = client_handshake(pair.viewer, 77, "secret", "客厅电脑", kViewerDirectWaitSeconds, machine_clock());
  auto host_result = host.get();

  ASSERT_TRUE(viewer.ok()) << viewer.error().text;
  ASSERT_TRUE(host_result.ok()) << host_result.error().text;
  EXPECT_EQ(*viewer, (ViewerHandshakeResult{2560, 1440, kCodecH264}));
  EXPECT_EQ(host_result->codec, kCodecH264);
  EXPECT_EQ(host_result->auth.session_id, 77u);
  EXPECT_EQ(host_result->auth.device_name, "客厅电脑");
  EXPECT_EQ(host_result->auth.platform, Platform::kWindows);
  EXPECT_EQ(host_result->auth.codecs, kCodecJpegTiles | kCodecH264);

  // Both ends hold the same session key with opposite roles: sealed kinds travel both ways.
  {
    // The cipher slot may be read only under its mutex. The braces end the lock before messages
    // are sent below.
    std::lock_guard lock(pair.viewer.cipher_slot().mutex);
    ASSERT_TRUE(pair.viewer.cipher_slot().cipher.has_value());
    EXPECT_EQ(pair.viewer.cipher_slot().cipher->role(), kRoleViewer);
  }
  {
    std::lock_guard lock(pair.host.cipher_slot().mutex);
    ASSERT_TRUE(pair.host.cipher_slot().cipher.has_value());
    EXPECT_EQ(pair.host.cipher_slot().cipher->role(), kRoleHost);
  }
  ASSERT_TRUE(send_message(pair.viewer.sender(), ClipboardMsg{"去程"}).ok());
  ASSERT_TRUE(send_message(pair.host.sender(), ClipboardMsg{"回程"}).ok());
  auto at_host = pair.host.inbound().recv_for(3s);
  auto at_viewer = pair.viewer.inbound().recv_for(3s);
  ASSERT_TRUE(at_host.ok());
  ASSERT_TRUE(at_viewer.ok());
  EXPECT_EQ(parse_clipboard_msg(at_host.value->body)->text, "去程");
  EXPECT_EQ(parse_clipboard_msg(at_viewer.value->body)->text, "回程");
}

TEST(Handshake, TheViewersDeviceNameIsEscapedForTheHost) {
  TransportPair pair = transport_pair();
  // Three megabytes of name through both ends: this is about the name, not the waiting limits,
  // so both ends wait generously (a loaded machine or the sanitizer build outruns the real ones).
  const uint64_t wait_seconds = testing::scaled_wait_ms(testing::kGenerousWaitMs) / 1000;
  auto host = std::async(std::launch::async, [&] {
    return host_handshake(pair.host, false, 0, "pw", 800, 600, wait_seconds, machine_clock());
  });
  // The name holds a line break, the right-to-left mark U+200F as UTF-8 bytes, and 3,145,728
  // letters, so both escaping and sheer size are put to the test.
  const std::string name = "客厅\r\n电脑\xE2\x80\x8F" + std::string(3 << 20, 'n');
  ASSERT_TRUE(client_handshake(pair.viewer, 5, "pw", name, wait_seconds, machine_clock()).ok());
  auto host_result = host.get();
  ASSERT_TRUE(host_result.ok());
  EXPECT_EQ(host_result->auth.device_name, escape_peer_text(name));
  // The escaped start is spelled out as well, since comparing with escape_peer_text alone would
  // also pass if that function changed.
  EXPECT_EQ(host_result->auth.device_name.rfind("客厅\\u000d\\u000a电脑\\u200fnnn", 0), 0u);
}

TEST(Handshake, RefusalsGiveTheirTextsOnBothEnds) {
  struct Case {
    const char* name;
    std::string host_password;
    // When this is false the host ignores `expected_session`.
    bool check_session;
    uint64_t expected_session;
    std::string host_error;
    std::string viewer_error;
    ErrorKind host_kind;  // the host's caller tells a wrong password by it
  };
  // The viewer sends session 5 and the password "secret" in each case. The second row has the
  // right session with a wrong password, and the third the right password with a wrong session, so
  // each refusal has a single cause.
  const Case cases[] = {
      {"wrong password", "other", false, 0, std::string(kDigestMismatch), std::string(kRefusalWrongPassword),
       ErrorKind::kAuthentication},
      {"wrong password, session checked", "other", true, 5, std::string(kDigestMismatch),
       std::string(kRefusalWrongPassword), ErrorKind::kAuthentication},
      {"session id differs", "secret", true, 6, "会话号不符（收到 5，本机等 6）", std::string(kRefusalSessionMismatch),
       ErrorKind::kPermissionDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportPair pair = transport_pair();
    auto host = std::async(std::launch::async, [&] {
      return host_handshake(pair.host, c.check_session, c.expected_session, c.host_password, 800, 600, 3, machine_clock());
    });
    auto viewer = client_handshake(pair.viewer, 5, "secret", "v", 1, machine_clock());
    auto host_result = host.get();
    ASSERT_FALSE(host_result.ok());
    EXPECT_EQ(host_result.error().text, c.host_error);
    EXPECT_EQ(host_result.error().kind, c.host_kind);
    ASSERT_FALSE(viewer.ok());
    EXPECT_EQ(viewer.error().text, c.viewer_error);
    EXPECT_EQ(viewer.error().kind, ErrorKind::kPermissionDenied);  // a refusal, as the race tells it
    // A refused connection must not get a session key. The lock is declared after `pair`, so it is
    // released before the pair is destroyed at the end of the pass.
    std::lock_guard lock(pair.host.cipher_slot().mutex);
    EXPECT_FALSE(pair.host.cipher_slot().cipher.has_value());
  }
}

// The host is given 1 as the expected ID but told not to check it. The viewer's ID is the largest
// 64-bit value, which must come through the digest and the message without being cut.
TEST(Handshake, HostWithoutSessionCheckAcceptsAnySessionIdProvedWithThePassword) {
  TransportPair pair = transport_pair();
  auto host = std::async(std::launch::async, [&] { return host_handshake(pair.host, false, 1, "pw", 10, 20, 3, machine_clock()); });
  auto viewer = client_handshake(pair.viewer, 0xFFFF'FFFF'FFFF'FFFFull, "pw", "v", 1, machine_clock());
  ASSERT_TRUE(viewer.ok()) << viewer.error().text;
  auto host_result = host.get();
  ASSERT_TRUE(host_result.ok());
  EXPECT_EQ(host_result->auth.session_id, 0xFFFF'FFFF'FFFF'FFFFull);
}

TEST(Handshake, RefusalOnTheWireCarriesReasonAndZeroScreen) {
  RawPeer peer = raw_peer();
  auto host = std::async(std::launch::async, [&] { return host_handshake(peer.transport, false, 0, "right", 1, 1, 3, machine_clock()); });
  peer.write(MessageKind::kAuth, auth_to_bytes(auth_for("wrong", 9)));
  auto frame = peer.read();
  ASSERT_TRUE(frame.has_value());
  ASSERT_EQ(frame->kind, MessageKind::kAuthAck);
  // The screen size keeps its default here while the host was given 1 by 1, so an answer that gave
  // away the real size would not compare equal. The reason is written out literally to pin the
  // text on the wire.
  AuthAck expected;
  expected.accepted = false;
  expected.reason = "密码不正确";
  expected.codec = kCodecJpegTiles;
  EXPECT_EQ(*parse_auth_ack(frame->body), expected);
  EXPECT_FALSE(host.get().ok());
}

TEST(Handshake, HostChoosesH264OnlyWhenOffered) {
  // The offer is a bit mask in which only the bit of value 2 decides: 0xFD lacks it and gives JPEG
  // tiles, 0xFE has it and gives H.264. Unknown bits are ignored, and an empty offer still gets
  // JPEG tiles.
  const std::pair<uint8_t, uint8_t> cases[] = {{0, kCodecJpegTiles}, {1, kCodecJpegTiles}, {2, kCodecH264},
                                               {3, kCodecH264},      {0xFD, kCodecJpegTiles}, {0xFE, kCodecH264}};
  for (auto [offered, chosen] : cases) {
    SCOPED_TRACE(int{offered});
    RawPeer peer = raw_peer();
    auto host = std::async(std::launch::async, [&] { return host_handshake(peer.transport, true, 4, "pw", 1280, 720, 3, machine_clock()); });
    // A kind other than Auth first: the host discards it and keeps waiting.
    peer.write(MessageKind::kHeartbeat, {});
    peer.write(MessageKind::kAuth, auth_to_bytes(auth_for("pw", 4, offered)));
    auto frame = peer.read();
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ(frame->kind, MessageKind::kAuthAck);
    // The body is parsed as it came, so even an accepting AuthAck travels unsealed.
    auto ack = parse_auth_ack(frame->body);
    ASSERT_TRUE(ack.ok());
    EXPECT_TRUE(ack->accepted);
    EXPECT_EQ(ack->reason, "");
    EXPECT_EQ(ack->screen_width, 1280u);
    EXPECT_EQ(ack->screen_height, 720u);
    EXPECT_EQ(ack->codec, chosen);
    auto result = host.get();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->codec, chosen);
  }
}

TEST(Handshake, ViewerSendsAuthThenReadsTheCodecOfTheAnswer) {
  // The answer is one value, not a mask as in the offer: exactly 2 means H.264. So 3, which has
  // that bit set, still falls back to JPEG tiles, as do 0 and 255.
  const std::pair<uint8_t, uint8_t> cases[] = {{0, kCodecJpegTiles}, {1, kCodecJpegTiles}, {2, kCodecH264},
                                               {3, kCodecJpegTiles}, {255, kCodecJpegTiles}};
  for (auto [answered, used] : cases) {
    SCOPED_TRACE(int{answered});
    RawPeer peer = raw_peer();
    auto viewer = std::async(std::launch::async, [&] { return client_handshake(peer.transport, 123, "pw", "名字", 1, machine_clock()); });
    auto frame = peer.read();
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ(frame->kind, MessageKind::kAuth);
    auto auth = parse_auth(frame->body);
    ASSERT_TRUE(auth.ok());
    EXPECT_EQ(*auth, auth_for("pw", 123, 3, "名字")) << "Auth travels unsealed with platform 0 and codecs 3";
    peer.write(MessageKind::kHeartbeat, {});  // discarded while waiting
    peer.write(MessageKind::kAuthAck, auth_ack_to_bytes(ack_with_codec(answered)));
    auto result = viewer.get();
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(*result, (ViewerHandshakeResult{1920, 1080, used}));
  }
}

TEST(Handshake, ViewerFailuresWhileWaitingForTheAnswer) {
  AuthAck refused_silently;
  refused_silently.accepted = false;
  AuthAck refused_with_reason;
  refused_with_reason.accepted = false;
  refused_with_reason.reason = "主机拒绝";
  // The reason tries to start a line of its own and to clear a terminal with an escape sequence,
  // followed by a mebibyte of filler. The viewer must escape the control characters and shorten
  // the rest.
  AuthAck refused_with_forgery;
  refused_with_forgery.accepted = false;
  refused_with_forgery.reason = "拒绝\n[澄岚] 伪造\x1b[2J" + std::string(1 << 20, 'x');
  struct Case {
    const char* name;
    std::optional<Frame> answer;  // nothing: the peer closes the connection
    std::string error_prefix;
  };
  const Case cases[] = {
      {"refused without reason", Frame{MessageKind::kAuthAck, auth_ack_to_bytes(refused_silently)},
       std::string(kPeerRefused)},
      {"refused with reason", Frame{MessageKind::kAuthAck, auth_ack_to_bytes(refused_with_reason)}, "主机拒绝"},
      {"refused with a forged line", Frame{MessageKind::kAuthAck, auth_ack_to_bytes(refused_with_forgery)},
       "拒绝\\u000a[澄岚] 伪造\\u001b[2Jxxx"},
      {"bye", Frame{MessageKind::kBye, {}}, std::string(kPeerSaidBye)},
      {"undecodable answer", Frame{MessageKind::kAuthAck, Bytes{1}}, "认证应答解析失败："},
      {"connection closed", std::nullopt, std::string(kConnectionLostInHandshake)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer = raw_peer();
    auto viewer = std::async(std::launch::async, [&] { return client_handshake(peer.transport, 1, "pw", "v", 1, machine_clock()); });
    // Taking the Auth first makes sure the viewer has sent it, so the answer or the closing meets
    // a viewer that waits, not one still sending.
    ASSERT_TRUE(peer.read().has_value());
    if (c.answer) {
      peer.write(c.answer->kind, c.answer->body);
    } else {
      peer.raw = Socket();
    }
    auto result = viewer.get();
    ASSERT_FALSE(result.ok());
    // rfind with position 0 tests for a prefix, since it can match only at the very start.
    EXPECT_EQ(result.error().text.rfind(c.error_prefix, 0), 0u) << result.error().text;
    // A UTF-8 character takes at most four bytes, so a limit in characters becomes four times as
    // many bytes.
    EXPECT_LE(result.error().text.size(), 4 * kPeerTextMaxChars);
    if (c.error_prefix == "认证应答解析失败：") {
      EXPECT_GT(result.error().text.size(), c.error_prefix.size()) << "the decoder's reason follows";
    }
  }
}

TEST(Handshake, HostFailuresWhileWaitingForAuth) {
  {
    SCOPED_TRACE("undecodable Auth: no answer is sent");
    RawPeer peer = raw_peer();
    auto host = std::async(std::launch::async, [&] { return host_handshake(peer.transport, false, 0, "pw", 1, 1, 3, machine_clock()); });
    peer.write(MessageKind::kAuth, Bytes{0, 1, 2});
    auto result = host.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text.rfind("认证报文解析失败：", 0), 0u) << result.error().text;
    // Bytes sent before the close would arrive ahead of the end of the stream. Seeing the end at
    // once proves that the host wrote no answer.
    peer.transport.close();
    EXPECT_TRUE(peer.ends_without_data());
  }
  {
    SCOPED_TRACE("connection closed");
    RawPeer peer = raw_peer();
    auto host = std::async(std::launch::async, [&] { return host_handshake(peer.transport, false, 0, "pw", 1, 1, 3, machine_clock()); });
    peer.raw = Socket();
    auto result = host.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, kConnectionLostInHandshake);
  }
}

// A clock that moves only when told to and counts how often it was read, so a test knows when
// the handshake has taken its deadline and re-checked it.
class SteppedClock final : public Clock {
 public:
  int64_t monotonic_ms() override {
    ++reads;
    return now.load();
  }
  int64_t wall_ns() override { return 0; }
  // Both members are atomic because the handshake reads the clock on its own thread while the test
  // moves and watches it.
  std::atomic<int64_t> now{1'000'000};
  std::atomic<int> reads{0};
};

// Polls for at most about three seconds of real time (600 sleeps of 5 ms), so a handshake that
// stops reading the clock fails the test instead of hanging it.
bool wait_for_reads(SteppedClock& clock, int at_least) {
  for (int i = 0; i < 600 && clock.reads.load() < at_least; ++i) std::this_thread::sleep_for(5ms);
  return clock.reads.load() >= at_least;
}

TEST(Handshake, DeadlinesEndExactlyAfterTheirWait) {
  struct Case {
    const char* name;
    bool viewer;
    uint64_t wait_seconds;
    int64_t wait_ms;
    std::string_view error;
  };
  // The milliseconds are written out beside the constants, so a change to either a constant or the
  // way a wait is derived from it shows up here.
  const Case cases[] = {
      {"viewer direct", true, kViewerDirectWaitSeconds, 1500, kViewerHandshakeTimedOut},
      {"viewer relay", true, kViewerRelayWaitSeconds, 2500, kViewerHandshakeTimedOut},
      {"host data port", false, kHostDataPortWaitSeconds, 3000, kHostHandshakeTimedOut},
      {"host relay", false, kHostRelayWaitSeconds, 4000, kHostHandshakeTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer = raw_peer();
    SteppedClock clock;
    // The two handshakes return different result types; reducing both to a Status lets one future
    // serve either side.
    auto run = std::async(std::launch::async, [&]() -> Status {
      if (c.viewer) {
        auto r = client_handshake(peer.transport, 1, "pw", "v", c.wait_seconds, clock);
        return r.ok() ? Status(Ok{}) : Status(r.error());
      }
      auto r = host_handshake(peer.transport, false, 0, "pw", 1, 1, c.wait_seconds, clock);
      return r.ok() ? Status(Ok{}) : Status(r.error());
    });
    // The handshake must have read its starting time before the clock moves. Otherwise the move
    // would become part of the start and push the deadline back by as much.
    ASSERT_TRUE(wait_for_reads(clock, 1));
    // For the direct viewer the clock goes from 1,000,000 to 1,001,499, one millisecond short of
    // the deadline at 1,001,500. The later step of 1 reaches it exactly.
    clock.now += c.wait_ms - 1;
    const int seen = clock.reads.load();
    // One further read could be the check that ends the wait. A second one shows that the
    // handshake looked at the moved time and went on waiting.
    ASSERT_TRUE(wait_for_reads(clock, seen + 2));
    EXPECT_EQ(run.wait_for(0ms), std::future_status::timeout) << "gave up before its deadline";
    clock.now += 1;
    ASSERT_EQ(run.wait_for(3s), std::future_status::ready);
    Status result = run.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, c.error);
  }
}

TEST(Handshake, SilentPeersTimeOutOnTheRealClock) {
  RawPeer viewer_peer = raw_peer();
  RawPeer host_peer = raw_peer();
  // The start is taken before either thread is launched, so the time measured cannot be shorter
  // than the wait itself. Both waits overlap, which keeps the test near three seconds instead of
  // adding them up.
  const auto start = std::chrono::steady_clock::now();
  auto viewer = std::async(std::launch::async, [&] { return client_handshake(viewer_peer.transport, 1, "pw", "v", 1, machine_clock()); });
  auto host = std::async(std::launch::async, [&] { return host_handshake(host_peer.transport, false, 0, "pw", 1, 1, 3, machine_clock()); });
  auto viewer_result = viewer.get();
  const auto viewer_elapsed = std::chrono::steady_clock::now() - start;
  auto host_result = host.get();
  const auto host_elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(viewer_result.ok());
  EXPECT_EQ(viewer_result.error().text, kViewerHandshakeTimedOut);
  // The handshakes count whole milliseconds of the machine's clock: a deadline read within a
  // millisecond can pass up to that millisecond early on a finer clock.
  EXPECT_GE(std::chrono::ceil<std::chrono::milliseconds>(viewer_elapsed), 1500ms);
  ASSERT_FALSE(host_result.ok());
  EXPECT_EQ(host_result.error().text, kHostHandshakeTimedOut);
  // Rounding up lets 2999.2 ms count as 3000, while 2998.9 ms becomes 2999 and fails. There is no
  // upper bound, as a loaded machine may wake the thread late.
  EXPECT_GE(std::chrono::ceil<std::chrono::milliseconds>(host_elapsed), 3000ms);
}

}  // namespace
}  // namespace jx::handshake_test
