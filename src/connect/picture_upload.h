#pragma once
// Moving the viewer session's newest decoded picture into the window's texture "remote-screen"
// and copying the session's counters into `SessionInfo`. The upload runs only on passes from the
// window's frame update; the copy is made under the picture's lock, the scaling after it.

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/picture.h"
#include "connect/net_task.h"
#include "connect/ui_state.h"

namespace jx {

inline constexpr std::string_view kRemoteScreenTexture = "remote-screen";

// The picture as the toolkit takes it: shrunk (nearest sample at pixel centres) so that its
// longer side is at most `max_side` (0 counts as 1), and converted from straight to
// premultiplied alpha (alpha 0 gives transparent black, alpha 255 keeps the colour exactly).
CapturedFrame texture_picture(ByteView rgba, uint32_t width, uint32_t height, uint32_t max_side);

// Uploads the session's picture when its serial changed since the last upload: a texture of the
// same picture size is replaced, otherwise a new one is loaded.
void upload_remote_picture(SharedRemoteFrame& frame, UploadedPicture& uploaded, GuiContext& gui);

// Copies frame rate, bit rate, frame count and whether a texture exists into `ui.session_info`.
void update_session_statistics(const SessionStats& stats, const UploadedPicture& uploaded, uint64_t frames_received,
                               UiState& ui);

}  // namespace jx
