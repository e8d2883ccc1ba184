/*
 * Checks the host's pointer reports and stores the accepted ones in the frame's cursor. The checks
 * come before the first write, so a refused report leaves the frame as it was. Clearing the cursor
 * also resets the stored sequence to 0, after which the next acceptable report counts as the first
 * again.
 */
#include "session/cursor_feedback_viewer.h"

#include <memory>

namespace jx {

bool cursor_shape_valid(const CursorShape& shape) {
  if (shape.width < 1 || shape.width > kMaxCursorSide) return false;
  if (shape.height < 1 || shape.height > kMaxCursorSide) return false;
  if (shape.hotspot_x >= shape.width || shape.hotspot_y >= shape.height) return false;
  return shape.rgba.size() == static_cast<size_t>(shape.width) * shape.height * 4;
}

bool accept_cursor_feedback(RemoteFrame& frame, const CursorFeedback& report) {
  const auto space_width = static_cast<uint32_t>(report.width);
  const auto space_height = static_cast<uint32_t>(report.height);
  // A negative position turns into a huge one: -1 becomes 4294967295 and fails against a space
  // 1920 wide.
  const auto x = static_cast<uint32_t>(report.x);
  const auto y = static_cast<uint32_t>(report.y);
  if (frame.picture_serial == 0) return false;
  if (space_width == 0 || space_height == 0) return false;
  if (x >= space_width || y >= space_height) return false;
  if (report.seq <= frame.cursor.seq) return false;
  if (report.buttons > 7) return false;
  if (report.shape && !cursor_shape_valid(*report.shape)) return false;

  RemoteCursor& cursor = frame.cursor;
  const bool first = cursor.seq == 0;
  if (first || cursor.space_width != space_width || cursor.space_height != space_height || report.shape) {
    // A report that only moves the pointer or changes its buttons or visibility leaves this mark
    // alone.
    cursor.changed_at = frame.picture_serial;
  }
  cursor.seq = report.seq;
  cursor.x = x;
  cursor.y = y;
  cursor.space_width = space_width;
  cursor.space_height = space_height;
  cursor.buttons = report.buttons;
  cursor.visible = report.visible ? 1 : 0;
  if (report.shape) {
    const CursorShape& s = *report.shape;
    // Puts a new object in place instead of writing into the old one, so a holder of the old shape
    // keeps it unchanged.
    cursor.shape = std::make_shared<const RemoteCursorShape>(
        RemoteCursorShape{s.width, s.height, s.hotspot_x, s.hotspot_y, s.rgba});
  }
  frame.host_draws_cursor = false;
  return true;
}

void mark_host_draws_cursor(RemoteFrame& frame) {
  frame.host_draws_cursor = true;
  clear_remote_cursor(frame);
}

void clear_remote_cursor(RemoteFrame& frame) { frame.cursor = RemoteCursor{}; }

}  // namespace jx
