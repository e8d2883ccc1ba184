#pragma once
// One side's half of a relay meeting: connect to the relay a signal node granted, present the
// grant, and wait until the relay reports the other side. Blocks the calling thread.

#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "net/transport.h"

namespace jx {

inline constexpr std::string_view kRelayPairingTimedOut = "中继配对超时";
// The relay took this side in and said it waits for the other, which never came in time.
inline constexpr std::string_view kRelayPeerAbsent = "对方未在时限内到达中继";
inline constexpr std::string_view kRelayConnectionLost = "中继连接中断";
inline constexpr std::string_view kRelayRefused = "中继拒绝：{}";
// Logged once per pairing, when the relay first says it holds this side and waits for the other.
inline constexpr std::string_view kRelayHoldsThisSideLog = "中继已接纳本端（配对 {}），等待对方到达";

// Pause between polls for the relay's reply, and after a "waiting" reply.
inline constexpr int kRelayPollMs = 20;
inline constexpr int kRelayWaitingPauseMs = 50;

// Resolves `relay_addr` (host:port), connects (each resolved address within the time limit),
// opens a transport with route tag kRelay, sends RelayAuthReq and waits up to `time_limit_s`
// seconds (on `clock`) for the final reply. Returns the transport, from then on a transparent connection to
// the peer. Errors: the resolver and dial texts of net/socket.h, the send error's text,
// "中继配对超时" (kTimedOut: the relay never said it holds this side), "对方未在时限内到达中继"
// (kNotFound: it said it waits for the other side, which did not come), "中继连接中断",
// "中继拒绝：{text}", or a decoding error text.
Result<Transport> pair_via_relay(std::string_view relay_addr, uint64_t session_id, std::string_view relay_token,
                                 bool viewer, int time_limit_s, Clock& clock);

}  // namespace jx
