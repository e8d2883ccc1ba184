#pragma once
// The network poll: one non-blocking pass over every connection of the program, as viewer and
// as host. Called by the window's frame update with `ui_frame` true and by "jx-session-tick"
// with `ui_frame` false (never both at once), always under the application lock. Everything
// that can take time runs on its own thread; the pass only starts threads and takes their
// results without waiting.

#include <cstdint>
#include <string_view>

#include "connect/net_task.h"
#include "model/ui_state.h"

namespace jx {

inline constexpr std::string_view kStallLog = "界面停顿 {:.1} 秒";
inline constexpr std::string_view kNatIpv6Log = "IPv6 直连候选 {}";
inline constexpr std::string_view kNatUpnpLog = "UPnP 映射候选 {}";
inline constexpr std::string_view kNatStunLog = "STUN 观察地址 {}（UDP）";

inline constexpr int64_t kStallThresholdMs = 1000;
inline constexpr int64_t kCodeRotationMs = 600'000;
inline constexpr int64_t kTickMinGapMs = 90;
inline constexpr int kBusyRepaintMs = 100;
inline constexpr int kIdleRepaintMs = 900;

// One pass, in the fixed order of steps (stall log, code rotation, data port and LAN list on
// frame passes, signal retry, host requests, registration, signal pool, direct race, NAT
// reports, accepted sockets, host handshakes, viewer dial, repaint hint, session upkeep and end,
// terminal-bridge events, forward list, stage time-out). The local tool requests themselves are
// carried out when the frame update takes the views' actions, before the pass.
void poll_network(NetTask& net, UiState& ui, RepaintHandle& repaint, bool ui_frame);

// Whether the connection manager has nothing to do (the session tick then skips the poll).
bool connection_manager_idle(const NetTask& net, const UiState& ui);

// Whether "jx-session-tick" should run a pass now: not idle and no pass in the last 90 ms.
bool session_tick_due(const NetTask& net, const UiState& ui, int64_t now_ms);

}  // namespace jx
