#pragma once
// The connection manager's side of the signal seam: starting and applying a registration,
// taking what the links delivered, and the connect and reload requests that go through the
// pool. Everything runs under the application lock and never waits. Without a connector (no
// signalling module) a registration never starts and these steps take their no-pool branches.

#include <cstdint>
#include <optional>
#include <string_view>

#include "connect/net_task.h"
#include "model/ui_state.h"

namespace jx {

// Events taken from the pool in one pass.
inline constexpr size_t kSignalEventsPerPass = 64;
inline constexpr std::string_view kRegistrationThreadLost = "信令线程已退出";

// Starts one registration with the active profile; `pending` names a viewer request that waits
// for it. Does nothing without a connector.
void start_signal_registration(NetTask& net, UiState& ui, std::optional<uint64_t> pending);

// Applies a finished registration: the pool, or the error text as the status line.
void apply_signal_connect_result(NetTask& net, UiState& ui, RegistrationOutcome result);

// Poll step 6: takes the registration job's result when it has arrived.
void take_registration_result(NetTask& net, UiState& ui);

// Sends the connect request of the current attempt through the pool.
void request_connect_by_id(NetTask& net, UiState& ui);

// Reconnects the signal nodes when the active profile changed or a retry is due.
void reload_signal_pool_if_changed(NetTask& net, UiState& ui);

// Poll step 7: routes what the links delivered since the last pass.
void take_signal_events(NetTask& net, UiState& ui);
void handle_signal_event(NetTask& net, UiState& ui, SignalEvent event);

}  // namespace jx
