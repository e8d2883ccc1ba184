// The viewer's acceptance of the host's pointer reports.

#include <gtest/gtest.h>

#include "session/cursor_feedback_viewer.h"

namespace jx::viewer_cursor_test {
namespace {

CursorShape shape_of(uint16_t width, uint16_t height, uint16_t hotspot_x = 0, uint16_t hotspot_y = 0) {
  // Four bytes per pixel, so 32 by 32 gives 4096. The cast comes first because two uint16_t values
  // multiply as int, which large sizes would overflow.
  return CursorShape{width, height, hotspot_x, hotspot_y, Bytes(static_cast<size_t>(width) * height * 4, 0x7F)};
}

// Valid in every field, so a test can spoil one of them and know what caused the refusal.
CursorFeedback report(uint64_t seq, int32_t x = 10, int32_t y = 20) {
  CursorFeedback r;
  r.seq = seq;
  r.x = x;
  r.y = y;
  r.width = 1920;
  r.height = 1080;
  r.visible = true;
  return r;
}

// A frame that has shown one picture and holds one accepted report with sequence 5.
RemoteFrame frame_with_report() {
  RemoteFrame frame;
  // Reports are refused until a picture has been shown, so the serial must be set before the first
  // one is offered.
  frame.picture_serial = 1;
  CursorFeedback first = report(5);
  first.shape = shape_of(32, 32, 10, 10);
  EXPECT_TRUE(accept_cursor_feedback(frame, first));
  return frame;
}

TEST(ViewerCursorTest, RefusedReportsChangeNothing) {
  struct Case {
    const char* name;
    CursorFeedback report;
  };
  auto with = [](auto change) {
    // Sequence 6 is newer than the 5 the frame holds, which leaves the changed field as the only
    // ground for refusal.
    CursorFeedback r = report(6);
    change(r);
    return r;
  };
  // Positions end one short of the space size, so x 1920 is refused while a later test accepts
  // 1919. The hot spot must likewise lie inside the shape, and the pixel data must have its exact
  // length: 1024 bytes for 16 by 16, neither one less nor one more.
  const Case cases[] = {
      {"same sequence", report(5)},
      {"older sequence", report(4)},
      {"zero space width", with([](CursorFeedback& r) { r.width = 0; })},
      {"zero space height", with([](CursorFeedback& r) { r.height = 0; })},
      {"x at the width", with([](CursorFeedback& r) { r.x = 1920; })},
      {"y at the height", with([](CursorFeedback& r) { r.y = 1080; })},
      {"negative x", with([](CursorFeedback& r) { r.x = -1; })},
      {"unknown button bits", with([](CursorFeedback& r) { r.buttons = 8; })},
      {"shape 129 wide", with([](CursorFeedback& r) { r.shape = shape_of(129, 16); })},
      {"shape 0 high", with([](CursorFeedback& r) { r.shape = shape_of(16, 0); })},
      {"hot spot outside", with([](CursorFeedback& r) { r.shape = shape_of(16, 16, 16, 0); })},
      {"shape bytes short", with([](CursorFeedback& r) {
         r.shape = shape_of(16, 16);
         r.shape->rgba.pop_back();
       })},
      {"shape bytes long", with([](CursorFeedback& r) {
         r.shape = shape_of(16, 16);
         r.shape->rgba.push_back(0);
       })},
  };
  for (const Case& c : cases) {
    RemoteFrame frame = frame_with_report();
    // An accepted report clears this flag, so it is set here to show that a refused one leaves it
    // alone.
    frame.host_draws_cursor = true;
    const RemoteCursor before = frame.cursor;
    EXPECT_FALSE(accept_cursor_feedback(frame, c.report)) << c.name;
    EXPECT_EQ(frame.cursor, before) << c.name;
    EXPECT_TRUE(frame.host_draws_cursor) << c.name;
  }
}

TEST(ViewerCursorTest, ReportBeforeTheFirstPictureIsRefused) {
  RemoteFrame frame;
  EXPECT_FALSE(accept_cursor_feedback(frame, report(1)));
  EXPECT_EQ(frame.cursor, RemoteCursor{});
}

TEST(ViewerCursorTest, AcceptedReportsTrackShapeAndSpaceChanges) {
  RemoteFrame frame = frame_with_report();
  ASSERT_TRUE(frame.cursor.shape);
  EXPECT_EQ(frame.cursor.shape->width, 32);
  EXPECT_EQ(frame.cursor.shape->hotspot_x, 10);
  EXPECT_EQ(frame.cursor.shape->rgba.size(), 4096u);
  EXPECT_EQ(frame.cursor.changed_at, 1u);
  const auto first_shape = frame.cursor.shape;

  // A move without a shape keeps the shape and does not mark a change.
  frame.picture_serial = 7;
  frame.host_draws_cursor = true;
  // The last valid position in a 1920 by 1080 space.
  CursorFeedback move = report(6, 1919, 1079);
  move.buttons = 4;
  move.visible = false;
  ASSERT_TRUE(accept_cursor_feedback(frame, move));
  EXPECT_EQ(frame.cursor.shape, first_shape);
  EXPECT_EQ(frame.cursor.changed_at, 1u);
  EXPECT_EQ(frame.cursor.x, 1919u);
  EXPECT_EQ(frame.cursor.y, 1079u);
  EXPECT_EQ(frame.cursor.buttons, 4);
  EXPECT_EQ(frame.cursor.visible, 0);
  EXPECT_FALSE(frame.host_draws_cursor);

  // A new space size marks a change.
  frame.picture_serial = 9;
  // The sequence skips 7: a report must be newer than the last, not the next in line. changed_at
  // takes the frame's picture serial at that moment, here 9.
  CursorFeedback resized = report(8);
  resized.width = 1280;
  ASSERT_TRUE(accept_cursor_feedback(frame, resized));
  EXPECT_EQ(frame.cursor.changed_at, 9u);
  EXPECT_EQ(frame.cursor.space_width, 1280u);

  // So does a new shape.
  frame.picture_serial = 11;
  CursorFeedback reshaped = report(9);
  // Keeps the space size of the previous report, so that the new shape is the only change that can
  // move changed_at.
  reshaped.width = 1280;
  // The largest side that is accepted, with the hot spot in its last pixel.
  reshaped.shape = shape_of(128, 128, 127, 127);
  ASSERT_TRUE(accept_cursor_feedback(frame, reshaped));
  EXPECT_EQ(frame.cursor.changed_at, 11u);
  EXPECT_EQ(frame.cursor.shape->width, 128);
}

TEST(ViewerCursorTest, HostDrawingThePointerForgetsIt) {
  RemoteFrame frame = frame_with_report();
  // Resetting the cursor also drops the sequence it held, which is why report 1 is accepted below
  // although 5 came before it.
  mark_host_draws_cursor(frame);
  EXPECT_TRUE(frame.host_draws_cursor);
  EXPECT_EQ(frame.cursor, RemoteCursor{});
  // The next report counts as the first again and hands drawing back to the viewer.
  frame.picture_serial = 3;
  ASSERT_TRUE(accept_cursor_feedback(frame, report(1)));
  EXPECT_EQ(frame.cursor.changed_at, 3u);
  EXPECT_FALSE(frame.host_draws_cursor);
}

}  // namespace
}  // namespace jx::viewer_cursor_test
