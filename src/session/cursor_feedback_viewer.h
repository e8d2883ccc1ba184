#pragma once
// The viewer's side of cursor feedback: what the receive thread does with the host's pointer
// reports and with the host's notice that it paints the pointer into the picture. Each function
// works on a `RemoteFrame` whose lock the caller holds.

#include "proto/messages.h"
#include "model/remote_frame.h"

namespace jx {

// Largest side of a pointer shape in pixels.
inline constexpr uint16_t kMaxCursorSide = 128;

// True when `shape` is 1..128 pixels on each side, its hot spot lies inside and it carries
// exactly width * height * 4 bytes.
bool cursor_shape_valid(const CursorShape& shape);

// Stores `report` when it is acceptable: a picture has been completed, the reported space is
// non-empty and holds the position (compared as unsigned), the sequence is newer than the
// stored one, the button bits are at most 7 and a shape, when present, is valid. An accepted
// report sets `changed_at` when it is the first, changes the space size or carries a shape,
// keeps the old shape when it carries none, and clears `host_draws_cursor`. A refused report
// changes nothing. Returns whether it was accepted.
bool accept_cursor_feedback(RemoteFrame& frame, const CursorFeedback& report);

// The host paints the pointer itself: sets `host_draws_cursor` and forgets the pointer.
void mark_host_draws_cursor(RemoteFrame& frame);

// Forgets the pointer (every field zero, no shape); `host_draws_cursor` is left as it is.
void clear_remote_cursor(RemoteFrame& frame);

}  // namespace jx
