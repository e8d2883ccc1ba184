#pragma once
// Copying the viewer session's counters into `SessionInfo`, once per pass.

#include <cstdint>

#include "model/connection_status.h"
#include "model/remote_frame.h"

namespace jx {

// Copies frame rate, bit rate and frame count into `status.session_info` (when it exists).
void update_session_statistics(const SessionStats& stats, uint64_t frames_received, ConnectionStatus& status);

}  // namespace jx
