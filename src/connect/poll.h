#pragma once
// The network poll: one non-blocking pass over every connection of the program, as viewer and
// as host. Called by the window's frame update with `ui_frame` true and by "jx-session-tick"
// with `ui_frame` false (never both at once), always under the application lock. Everything
// that can take time runs on its own thread; the pass only starts threads and takes their
// results without waiting.

#include <cstdint>
#include <string_view>

#include "connect/connection_manager.h"
#include "connect/net_task.h"
#include "model/connection_status.h"

namespace jx {

inline constexpr std::string_view kNatIpv6Log = "IPv6 直连候选 {}";
inline constexpr std::string_view kNatUpnpLog = "UPnP 映射候选 {}";
inline constexpr std::string_view kNatStunLog = "STUN 观察地址 {}（UDP）";

inline constexpr int64_t kStallThresholdMs = 1000;
inline constexpr int64_t kCodeRotationMs = 600'000;
inline constexpr int64_t kTickMinGapMs = 90;
inline constexpr int kBusyRepaintMs = 100;
inline constexpr int kIdleRepaintMs = 900;
// A session's frames while a file transfer is under way: its rows move only with frames.
inline constexpr int kTransferRepaintMs = 100;

}  // namespace jx
