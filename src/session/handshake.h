#pragma once
// The password handshake that opens every session connection.
//
// The viewer sends `Auth` (kind 20) and the host answers `AuthAck` (kind 21), both unsealed. The
// handshake proves that both ends know the same password without sending it, binds the proof to
// the 64-bit session id, tells the viewer the host's screen size, fixes the session's codec and
// installs the `SessionCipher` on both ends (viewer role 1, host role 0).
//
// Both calls block the calling worker thread until the answer arrives or the deadline passes.
// While a handshake runs it is the only reader of the transport's inbound channel. Deadlines are
// read from `clock`; waits on the channel are cut into short slices so that a test clock moved
// forward is noticed promptly.

#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "net/transport.h"
#include "proto/messages.h"

namespace jx {

// Error texts of the viewer side.
inline constexpr std::string_view kViewerHandshakeTimedOut = "握手超时：对方没有回应认证";
inline constexpr std::string_view kPeerSaidBye = "对方已断开";
inline constexpr std::string_view kAuthAckUndecodable = "认证应答解析失败：{}";
inline constexpr std::string_view kPeerRefused = "对方拒绝了本次连接";
// Error texts of the host side.
inline constexpr std::string_view kHostHandshakeTimedOut = "握手超时：对方没有发认证";
inline constexpr std::string_view kAuthUndecodable = "认证报文解析失败：{}";
inline constexpr std::string_view kSessionIdMismatch = "会话号不符（收到 {}，本机等 {}）";
inline constexpr std::string_view kDigestMismatch = "对方密码摘要不正确";
// Either side: the inbound channel ended before the handshake finished.
inline constexpr std::string_view kConnectionLostInHandshake = "握手期间连接断开";
// Refusal reasons the host puts into `AuthAck`; the viewer shows them unchanged.
inline constexpr std::string_view kRefusalSessionMismatch = "会话号不符";
inline constexpr std::string_view kRefusalWrongPassword = "密码不正确";

// `wait_seconds` of the callers: the viewer on direct and LAN connections and through a relay,
// the host on the data port and through a relay.
inline constexpr uint64_t kViewerDirectWaitSeconds = 1;
inline constexpr uint64_t kViewerRelayWaitSeconds = 2;
inline constexpr uint64_t kHostDataPortWaitSeconds = 3;
inline constexpr uint64_t kHostRelayWaitSeconds = 4;
// The viewer waits this much longer than `wait_seconds` for `AuthAck`.
inline constexpr int64_t kViewerAnswerMarginMs = 500;

// What the viewer learns from an accepting `AuthAck`.
struct ViewerHandshakeResult {
  uint32_t screen_width = 0;
  uint32_t screen_height = 0;
  uint8_t codec = kCodecJpegTiles;  // kCodecH264 or kCodecJpegTiles

  bool operator==(const ViewerHandshakeResult&) const = default;
};

// What the host learns from an accepted `Auth`.
struct HostHandshakeResult {
  uint8_t codec = kCodecJpegTiles;  // the codec the host chose
  // As received (session id, platform, codecs), the device name passed through
  // escape_peer_text.
  Auth auth;
};

// The host's codec choice: H.264 when the viewer offered it, else JPEG tiles.
constexpr uint8_t choose_session_codec(uint8_t offered_codecs) {
  return (offered_codecs & kCodecH264) != 0 ? kCodecH264 : kCodecJpegTiles;
}

// Viewer side. Installs the viewer cipher for `password` and `session_id` before sending
// anything, sends `Auth` (platform 0, codecs 3) and waits `wait_seconds` s + 500 ms for
// `AuthAck`, discarding other kinds. Errors: the sending error, "握手超时：对方没有回应认证",
// "对方已断开" (Bye), "握手期间连接断开", "认证应答解析失败：{}", the host's refusal reason
// (through escape_peer_text), or "对方拒绝了本次连接" for a refusal without one. A refusal, and
// only a refusal, fails with ErrorKind::kPermissionDenied.
Result<ViewerHandshakeResult> client_handshake(Transport& transport, uint64_t session_id, std::string_view password,
                                               std::string_view device_name, uint64_t wait_seconds,
                                               Clock& clock);

// Host side. Waits `wait_seconds` s for `Auth`, discarding other kinds; checks the session id
// when `check_session` is set and the password digest in constant time, refusing with an
// `AuthAck` on either mismatch; then installs the host cipher, chooses the codec and answers with
// the screen size. Errors: "握手超时：对方没有发认证", "握手期间连接断开", "认证报文解析失败：{}",
// "会话号不符（收到 {}，本机等 {}）", "对方密码摘要不正确", or the error of sending the
// accepting `AuthAck`. A wrong password, and only a wrong password, fails with
// ErrorKind::kAuthentication.
Result<HostHandshakeResult> host_handshake(Transport& transport, bool check_session, uint64_t expected_session_id,
                                           std::string_view password, uint32_t screen_width, uint32_t screen_height,
                                           uint64_t wait_seconds, Clock& clock);

}  // namespace jx
