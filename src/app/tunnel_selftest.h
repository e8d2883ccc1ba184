#pragma once
// The tunnel self-test ("--tunnel-selftest [host]"): a local upstream service on 127.0.0.1 that
// answers one line, reached through the session engine's forward-target connection, so that
// the way port forwards open their targets is checked without a window or a peer.

#include <string>
#include <string_view>

#include "base/result.h"

namespace jx {

inline constexpr std::string_view kTunnelSelftestReport = "127.0.0.1:{} 往返正常：{}";
inline constexpr std::string_view kTunnelSelftestWrongReply = "上游回的内容不对：{}";

// Runs the round trip against `host` (trimmed; empty means 127.0.0.1) and the upstream's port:
// the report on success, else the failure text (the listener's, the target check's — an IP
// literal is required, so no name is looked up — or the exchange's). The upstream thread is not
// waited for. Blocks for at most about 10 s.
Result<std::string> tunnel_selftest(std::string_view host);

// The self-test as the program's course: prints "TUNNEL_SELFTEST_OK" and the report on standard
// output (0), or "TUNNEL_SELFTEST_FAIL " and the error on standard error (1); the exit code.
int run_tunnel_selftest_course(std::string_view host);

}  // namespace jx
