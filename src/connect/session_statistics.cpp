#include "connect/session_statistics.h"

namespace jx {

void update_session_statistics(const SessionStats& stats, uint64_t frames_received, UiState& ui) {
  if (!ui.session_info) return;
  ui.session_info->fps = static_cast<float>(stats.fps_x10.load()) / 10.0f;
  ui.session_info->kbps = static_cast<float>(stats.kbps.load());
  ui.session_info->frames = frames_received;
}

}  // namespace jx
