#pragma once
// Opening the host's data port. Runs in the network poll under the application lock.

#include <string_view>

#include "connect/net_task.h"

namespace jx {

inline constexpr std::string_view kDataPortFallbackLog = "{}，改用随机端口";
inline constexpr std::string_view kDataPortUnavailableLog = "{}（局域网直连不可用）";
inline constexpr std::string_view kDataPortReadyLog = "数据端口 {} 已就绪";

// Opens the data port when `net` has no `DataListener`: port 21118 (or the set-up's choice,
// `LanState::first_data_port`), else any free port. Stores
// the listener and its port in `net`; when no port can be opened only a log line is written
// and the next call tries again. After the first successful open in this `NetTask` it starts
// the NAT probe "jx-nat" with the bound port, once. Never blocks on the network.
void open_data_port_and_probe_nat(NetTask& net);

}  // namespace jx
