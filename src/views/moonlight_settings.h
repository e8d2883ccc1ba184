#pragma once
// The settings page's "Moonlight 串流" section. It draws the controller's report and the fields
// being typed, and asks for the checks, binds, saves and starts as `action::GameStream` values
// that the game-streaming controller carries out. Main thread only.

#include <string>
#include <vector>

#include "model/game_stream_report.h"
#include "proto/node_profile.h"
#include "proto/video_request.h"
#include "views/game_stream_state.h"
#include "views/view_state.h"

namespace jx {

inline constexpr const char* kMoonlightDownloadUrl = "https://moonlight-stream.org/";

// The active profile's route-policy mode text ("automatic" without a profile).
std::string active_policy_mode(const std::vector<NodeProfile>& profiles);

// "{} 返回 {}。请与受信 Sunshine 主机核对。" for a read result.
std::string moonlight_read_result_line(const std::string& host, const std::string& identity);

// Draws the section for the active profile (the first of `profiles`) and the picture settings
// being edited. The fields start from the report's stored settings once they were read.
void moonlight_settings_section(ViewState& vs, MoonlightSectionState& state, const MoonlightSectionReport& report,
                                const std::vector<NodeProfile>& profiles, const VideoRequest& video);

}  // namespace jx
