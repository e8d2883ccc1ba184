#pragma once
// The settings page's "Sunshine 被控端" card contents: enabling the host side for this run,
// choosing the installed Sunshine or the bundled copy, probing it, starting and stopping the
// bundled copy. The card draws the controller's report and asks for probes, starts, stops and
// links as `action::GameStream` values. Main thread only.

#include <string>

#include "model/game_stream_report.h"
#include "views/game_stream_state.h"
#include "views/view_state.h"

namespace jx {

inline constexpr const char* kSunshineReleaseUrl = "https://github.com/LizardByte/Sunshine/releases";
inline constexpr const char* kSunshineGuideUrl = "https://docs.lizardbyte.dev/projects/sunshine/latest/md_docs_2getting__started.html";

// The folder the card probes: the trimmed install folder, or the bundled copy's folder.
std::string sunshine_section_folder(const SunshineHostSectionState& state, const SunshineCardReport& report);

// Draws the card's contents.
void sunshine_host_settings(ViewState& vs, SunshineHostSectionState& state, const SunshineCardReport& report);

}  // namespace jx
