/*
 * Runs the viewer's and the host's half of the password handshake over one transport. Both halves
 * wait through the same helper, which reads the inbound channel until a wanted kind turns up or
 * the deadline passes. The viewer puts its cipher in place, sends its digest and reads the
 * verdict. The host checks the session id, then the digest, and installs its cipher after both
 * checks, so a refused viewer leaves the host's cipher slot untouched.
 */
#include "session/handshake.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "base/text.h"
#include "base/peer_text.h"
#include "crypto/derive.h"
#include "crypto/seal.h"
#include "crypto/sodium.h"
#include "net/send.h"

namespace jx {
namespace {

// Longest single wait on the inbound channel; the deadline is re-read from the clock after each.
constexpr int64_t kWaitSliceMs = 50;

// `now + wait_seconds * 1000 + extra_ms`, held at the largest instant instead of overflowing.
int64_t deadline_after(int64_t now_ms, uint64_t wait_seconds, int64_t extra_ms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The room left is compared in whole seconds before the multiplication, so a huge wait cannot
  // overflow it. With now 1,000, a wait of 3 s and 500 ms extra the result is 4,500.
  const int64_t room = kMax - now_ms - extra_ms;
  if (room < 0 || wait_seconds > static_cast<uint64_t>(room) / 1000) return kMax;
  return now_ms + static_cast<int64_t>(wait_seconds) * 1000 + extra_ms;
}

// The next inbound item of kind `wanted` (or `stop`, when given) before `deadline_ms` on
// `clock`; other kinds are discarded. Errors: `timeout_text` once the deadline has passed,
// "握手期间连接断开" when the inbound channel ends.
Result<Frame> next_of_kind(Transport& transport, MessageKind wanted, std::optional<MessageKind> stop,
                           int64_t deadline_ms, Clock& clock, std::string_view timeout_text) {
  while (true) {
    const int64_t left = deadline_ms - clock.monotonic_ms();
    // Checked before the receive, so an item still queued when the deadline has passed is not
    // read.
    if (left <= 0) return Error(timeout_text, ErrorKind::kTimedOut);
    auto received = transport.inbound().recv_for(std::chrono::milliseconds(std::min(left, kWaitSliceMs)));
    if (received.status == RecvStatus::kDisconnected) return Error(kConnectionLostInHandshake, ErrorKind::kClosed);
    // The slice ended without an item: go round and read the clock again.
    if (!received.ok()) continue;
    // An empty `stop` compares unequal to every kind, so a caller without one waits for `wanted`
    // alone. An item that matches neither is dropped by the next round.
    if (received.value->kind == wanted || received.value->kind == stop) return std::move(*received.value);
  }
}

// The sending result is ignored because the callers return their own error for the refusal either
// way.
void send_refusal(Transport& transport, std::string_view reason) {
  AuthAck refusal;
  refusal.accepted = false;
  refusal.reason = std::string(reason);
  refusal.screen_width = 0;
  refusal.screen_height = 0;
  refusal.codec = kCodecJpegTiles;
  (void)send_message(transport.sender(), refusal);
}

}  // namespace

Result<ViewerHandshakeResult> client_handshake(Transport& transport, uint64_t session_id, std::string_view password,
                                               std::string_view device_name, uint64_t wait_seconds, Clock& clock) {
  // The key depends on both password and session id, so the two ends get the same one only if both
  // agree. It is in place before the host can have anything to answer.
  install_session_cipher(transport.cipher_slot(), derive_session_key(password, session_id), kRoleViewer);

  Auth auth;
  auth.session_id = session_id;
  auth.digest = derive_auth_digest(password, session_id);
  auth.device_name = std::string(device_name);
  auth.platform = Platform::kWindows;
  auth.codecs = kCodecJpegTiles | kCodecH264;
  JX_TRY(send_message(transport.sender(), auth));

  // The clock starts after `Auth` was sent. A wait of 1 s gives 1,500 ms from here.
  const int64_t deadline = deadline_after(clock.monotonic_ms(), wait_seconds, kViewerAnswerMarginMs);
  // Bye is the stop kind, so a host that leaves ends the wait at once instead of letting it run to
  // the deadline.
  JX_ASSIGN_OR_RETURN(const Frame frame, next_of_kind(transport, MessageKind::kAuthAck, MessageKind::kBye, deadline,
                                                      clock, kViewerHandshakeTimedOut));
  if (frame.kind == MessageKind::kBye) return Error(kPeerSaidBye, ErrorKind::kClosed);

  auto ack = parse_auth_ack(frame.body);
  if (!ack.ok()) return Error(format_text(kAuthAckUndecodable, {ack.error().text}), ErrorKind::kInvalidInput);
  if (!ack->accepted) {
    // The host's own words reach the connection stage and the log: escaped and capped.
    if (!ack->reason.empty()) return Error(escape_peer_text(ack->reason), ErrorKind::kPermissionDenied);
    return Error(kPeerRefused, ErrorKind::kPermissionDenied);
  }
  ViewerHandshakeResult result;
  result.screen_width = ack->screen_width;
  result.screen_height = ack->screen_height;
  // Any value other than H.264 is taken as JPEG tiles, which keeps the result to the two codecs
  // the struct promises.
  result.codec = ack->codec == kCodecH264 ? kCodecH264 : kCodecJpegTiles;
  return result;
}

Result<HostHandshakeResult> host_handshake(Transport& transport, bool check_session, uint64_t expected_session_id,
                                           std::string_view password, uint32_t screen_width, uint32_t screen_height,
                                           uint64_t wait_seconds, Clock& clock) {
  const int64_t deadline = deadline_after(clock.monotonic_ms(), wait_seconds, 0);
  JX_ASSIGN_OR_RETURN(const Frame frame,
                      next_of_kind(transport, MessageKind::kAuth, std::nullopt, deadline, clock, kHostHandshakeTimedOut));

  auto parsed = parse_auth(frame.body);
  // No `AuthAck` is sent in this case, unlike the two mismatches below.
  if (!parsed.ok()) return Error(format_text(kAuthUndecodable, {parsed.error().text}), ErrorKind::kInvalidInput);
  Auth auth = std::move(parsed).value();

  if (check_session && auth.session_id != expected_session_id) {
    send_refusal(transport, kRefusalSessionMismatch);
    return Error(format_text(kSessionIdMismatch,
                             {std::to_string(auth.session_id), std::to_string(expected_session_id)}),
                 ErrorKind::kPermissionDenied);
  }

  // The digest is computed for the id the viewer sent. With `check_session` set that equals the
  // expected id by now; without it, the id is accepted as long as the digest fits it.
  const Key32 expected = derive_auth_digest(password, auth.session_id);
  if (!constant_time_equal(expected, auth.digest)) {
    send_refusal(transport, kRefusalWrongPassword);
    return Error(kDigestMismatch, ErrorKind::kAuthentication);
  }

  // Installed before the accepting answer leaves, so the cipher is ready for whatever the viewer
  // sends on receiving it.
  install_session_cipher(transport.cipher_slot(), derive_session_key(password, auth.session_id), kRoleHost);

  HostHandshakeResult result;
  result.codec = choose_session_codec(auth.codecs);
  AuthAck ack;
  ack.accepted = true;
  ack.screen_width = screen_width;
  ack.screen_height = screen_height;
  // The same value goes into the answer and the result, so both ends work with one choice.
  ack.codec = result.codec;
  JX_TRY(send_message(transport.sender(), ack));
  result.auth = std::move(auth);
  // The viewer's name goes on to the approval dialog, the audit log and the recent list.
  result.auth.device_name = escape_peer_text(result.auth.device_name);
  return result;
}

}  // namespace jx
