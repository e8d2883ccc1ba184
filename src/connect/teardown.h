#pragma once
// Resets of the connection manager and the small operations around a running viewer session:
// resetting an attempt, clearing the host-side dial state, ending a session at the user's wish,
// commands to the viewer session, and the viewer's local tools (terminal bridge, port forwards)
// that the poll drives. Everything runs under the application lock; only the farewell messages
// of a session's end (Bye, the terminal's close) wait, at most 200 ms each, for a jammed link.

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "connect/net_task.h"
#include "model/ui_state.h"
#include "net/wire_message.h"
#include "proto/messages.h"

namespace jx {

// Tool messages taken from a viewer session per pass.
inline constexpr size_t kToolMessagesPerPass = 256;

// Stops a viewer session and lets a short-lived thread wait for its threads, so the caller
// does not.
void retire_viewer_session(std::unique_ptr<ViewerSession> session);

// Forgets the viewer's connect attempt (not the stage, the session or the host side).
void reset_connect_attempt(NetTask& net, UiState& ui);

// Forgets the host-side dial state: held connection, jobs, the active request, the resume window.
void clear_dial_state(NetTask& net);

// Ends the session (either role) and every request; sends Bye to the peer (waiting at most
// 200 ms for the send lock). A host session's terminal and tunnels are closed off the caller's
// thread.
void disconnect_session(NetTask& net, UiState& ui);

// Drops the terminal bridge and every forward (their ports are released) and resets the
// terminal and forward fields of `ui`.
void drop_viewer_tools(NetTask& net, UiState& ui);

// Hands `command` to the viewer session's command channel; dropped without a viewer session.
void send_viewer_command(NetTask& net, Control command);

// Whether the node that carried `session_id` is still connected.
bool device_reachable_via_signal(bool has_request, uint64_t session_id, const SignalPool* pool);

// Tells the host "主控端已关闭" when a viewer session runs, drops the bridge and resets the
// terminal fields of `ui`.
void close_terminal_bridge(NetTask& net, UiState& ui);

// Replaces `ui.forward_list` with one row per forward.
void publish_forward_list(const NetTask& net, UiState& ui);

// Poll step 16 (viewer): up to 256 terminal and tunnel messages from the host.
void handle_tool_messages(NetTask& net);

// The viewer's local tool requests, carried out when the frame update takes the views' actions:
// start the local terminal program for the bridge's port, add a forward from the typed texts,
// close the forward with `tunnel_id_base`.
void open_local_terminal(UiState& ui);
void add_forward(NetTask& net, UiState& ui);
void close_forward(NetTask& net, UiState& ui, uint32_t tunnel_id_base);

// Poll step 19: the terminal bridge's events.
void take_terminal_events(NetTask& net, UiState& ui);

}  // namespace jx
