#pragma once
// Helpers shared by the tunnel and port-forward tests.

#include <optional>

#include "net/transport.h"
#include "proto/messages.h"
#include "viewer_test_support.h"

namespace jx::testing {

// The next tunnel message (kind 31) on `transport` within `timeout_ms`, other kinds skipped.
inline std::optional<TunnelMsg> next_tunnel_message(Transport& transport, int timeout_ms = 3000) {
  std::optional<Frame> frame = next_of_kind(transport, MessageKind::kTunnel, timeout_ms);
  if (!frame) return std::nullopt;
  Result<TunnelMsg> message = parse_tunnel_msg(frame->body);
  if (!message.ok()) return std::nullopt;
  return *message;
}

}  // namespace jx::testing
