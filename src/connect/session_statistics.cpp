/*
 * Turns raw viewer counters into display values: the frame rate arrives in tenths, so a stored 305
 * becomes 30.5.
 */
#include "connect/session_statistics.h"

namespace jx {

void update_session_statistics(const SessionStats& stats, uint64_t frames_received, ConnectionStatus& status) {
  if (!status.session_info) return;
  status.session_info->fps = static_cast<float>(stats.fps_x10.load()) / 10.0f;
  status.session_info->kbps = static_cast<float>(stats.kbps.load());
  status.session_info->frames = frames_received;
}

}  // namespace jx
