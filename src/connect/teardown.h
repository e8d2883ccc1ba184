#pragma once
// Resets of the connection manager and the small operations around a running viewer session:
// resetting an attempt, clearing the host-side dial state, ending a session at the user's wish,
// commands to the viewer session, and the viewer's local tools (terminal bridge, port forwards)
// that the poll drives. Everything runs under the application lock; only the farewell messages
// of a session's end (Bye, the terminal's close) wait, at most 200 ms each, for a jammed link.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "connect/connection_manager.h"
#include "connect/net_task.h"
#include "model/connection_status.h"
#include "net/wire_message.h"
#include "proto/messages.h"

namespace jx {

// Tool messages taken from a viewer session per pass.
inline constexpr size_t kToolMessagesPerPass = 256;

// Stops a viewer session and lets a short-lived thread wait for its threads, so the caller
// does not.
void retire_viewer_session(std::unique_ptr<ViewerSession> session);

// Forgets the host-side dial state: held connection, jobs, the active request, the resume window.
void clear_dial_state(NetTask& net);

// Hands `command` to the viewer session's command channel; dropped without a viewer session.
void send_viewer_command(NetTask& net, Control command);

// Whether the node that carried `session_id` is still connected.
bool device_reachable_via_signal(bool has_request, uint64_t session_id, const SignalPool* pool);

// Poll step (viewer): up to 256 terminal and tunnel messages from the host.
void handle_tool_messages(NetTask& net);

// What the host's user is shown when a host session ended without a resume: the viewer's Bye
// is its end of the session ("远程会话已结束：对方已断开"), a connection that closed under the
// session its loss ("远程会话已结束：数据通道已断开"); an end of the host's own making (a
// request it dropped) is "远程会话已结束".
std::string host_session_end_text(bool viewer_said_bye, bool connection_closed);


}  // namespace jx
