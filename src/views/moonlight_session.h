#pragma once
// The session tools drawer's Moonlight row: "Moonlight 配对" and "启动 Moonlight 串流". The row
// records the click; the frame update starts the job and later shows its outcome.

#include <cstdint>
#include <vector>

#include "proto/node_profile.h"
#include "views/view_state.h"

namespace jx {

enum class MoonlightRowRequest : uint8_t { kNone, kPair, kStream };

// The hover text of the disabled buttons: a forced relay, else a job already running.
inline constexpr const char* kMoonlightRelayOnlyHint = "Moonlight 无法保证只使用指定中继";
inline constexpr const char* kMoonlightJobRunningHint = "正在选择串流线路";

// Draws the two buttons, enabled while no job runs and the active profile does not force a
// relay; returns what was clicked.
MoonlightRowRequest moonlight_session_section(ViewState& vs, const std::vector<NodeProfile>& profiles, bool job_running);

}  // namespace jx
