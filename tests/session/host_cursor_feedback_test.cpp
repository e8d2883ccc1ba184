/*
 * Tests that pointer states and shapes become cursor reports, sent only when something changed. A
 * scripted cursor supplies the state and image, a clock advanced by hand supplies the time, and
 * one reporter per test remembers what it last sent. Results therefore depend on the order of
 * polls: the first carries the shape, and later ones are compared with it.
 */
#include "session/cursor_feedback_host.h"

#include <gtest/gtest.h>

#include "host_test_support.h"

namespace jx::host_cursor_feedback_test {
namespace {

using host_testing::cursor_image;
using host_testing::ScriptedCursor;

// Corner at 100,50, size 800 x 600, picture 400 x 300. Reports are expected in area pixels, not
// picture pixels, so the two sizes differ on purpose.
const CaptureGeometry kArea{100, 50, 800, 600, 400, 300};

class CursorReporterTest : public ::testing::Test {
 protected:
  // Time moves on one poll interval before each poll, so the shape refresh comes due after enough
  // calls without any real waiting.
  std::optional<CursorFeedback> poll(const CaptureGeometry& area = kArea) {
    now_ms += kCursorPollMs;
    return reporter.poll(cursor, area, now_ms);
  }
  // The serial stays 1 unless given, so a test that only moves the pointer or presses a button
  // does not also announce a new shape.
  void point_at(int32_t x, int32_t y, uint8_t buttons = 0, uint64_t serial = 1) {
    cursor.set_state(CursorState{true, x, y, buttons, serial});
  }

  ScriptedCursor cursor;
  CursorReporter reporter;
  int64_t now_ms = 0;
};

TEST_F(CursorReporterTest, FirstReportCarriesTheShapeAndAStillPointerSendsNothingMore) {
  cursor.set_image(cursor_image(32, 32, 10, 10, 1));
  point_at(300, 250);
  std::optional<CursorFeedback> first = poll();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seq, 1u);
  EXPECT_EQ(first->x, 200);  // relative to the area's corner
  EXPECT_EQ(first->y, 200);
  EXPECT_EQ(first->width, 800);
  EXPECT_EQ(first->height, 600);
  EXPECT_TRUE(first->visible);
  EXPECT_EQ(first->buttons, 0);
  ASSERT_TRUE(first->shape);
  EXPECT_EQ(first->shape->width, 32);
  EXPECT_EQ(first->shape->height, 32);
  EXPECT_EQ(first->shape->hotspot_x, 10);
  EXPECT_EQ(first->shape->hotspot_y, 10);
  // 32 x 32 pixels at 4 bytes each.
  EXPECT_EQ(first->shape->rgba.size(), 4096u);

  // Still: nothing, even across the forced shape refresh (the shape is read but unchanged).
  const int reads = cursor.image_reads();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(poll()) << i;
  EXPECT_GT(cursor.image_reads(), reads);  // re-read at least every 250 ms
  // One read per refresh interval over the 100 polls, plus one because an interval may already be
  // partly over when counting starts.
  EXPECT_LE(cursor.image_reads(), reads + 100 * kCursorPollMs / kCursorShapeRefreshMs + 1);

  // Moving sends a report without a shape; a new shape is sent once.
  point_at(301, 250);
  std::optional<CursorFeedback> moved = poll();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->seq, 2u);
  EXPECT_EQ(moved->x, 201);
  EXPECT_FALSE(moved->shape);
  cursor.set_image(cursor_image(16, 24, 0, 23, 2, 90));
  // The position is the one already reported, so only the new shape and serial can cause this
  // report.
  point_at(301, 250, 0, 2);
  std::optional<CursorFeedback> reshaped = poll();
  ASSERT_TRUE(reshaped && reshaped->shape);
  EXPECT_EQ(reshaped->shape->height, 24);
  EXPECT_EQ(reshaped->shape->hotspot_y, 23);
}

TEST_F(CursorReporterTest, PositionOutsideTheAreaIsHeldAtTheEdgeAndInvisible) {
  cursor.set_image(cursor_image(8, 8, 0, 0, 1));
  struct Case {
    int32_t x, y;
    int32_t rx, ry;
    bool visible;
  };
  // The area covers x 100 to 899 and y 50 to 649. For x = 900, 900 - 100 = 800 is held at 799 and
  // the pointer turns invisible. The reporter is shared by the cases and silent when nothing
  // changes, so neighbouring cases must expect different reports.
  const Case cases[] = {
      {100, 50, 0, 0, true},     {899, 649, 799, 599, true}, {900, 300, 799, 250, false},
      {0, 0, 0, 0, false},       {5000, 5000, 799, 599, false}, {-20, 300, 0, 250, false},
  };
  for (const Case& c : cases) {
    point_at(c.x, c.y);
    std::optional<CursorFeedback> report = poll();
    ASSERT_TRUE(report) << c.x << "," << c.y;
    EXPECT_EQ(report->x, c.rx);
    EXPECT_EQ(report->y, c.ry);
    EXPECT_EQ(report->visible, c.visible) << c.x << "," << c.y;
  }
}

TEST_F(CursorReporterTest, UnusableShapesAreNotSentAndLeaveThePointerInvisible) {
  struct Case {
    const char* name;
    CursorImage image;
  };
  CursorImage short_bytes = cursor_image(8, 8, 0, 0, 1);
  // 8 x 8 pixels need 256 bytes; this leaves 255.
  short_bytes.rgba.pop_back();
  const Case cases[] = {
      {"256 x 256", cursor_image(256, 256, 3, 3, 1)},
      {"129 wide", cursor_image(129, 16, 0, 0, 1)},
      {"hot spot outside", cursor_image(16, 16, 16, 0, 1)},
      {"zero height", cursor_image(16, 0, 0, 0, 1)},
      {"bytes do not match the size", short_bytes},
  };
  for (const Case& c : cases) {
    // A new reporter for each case: position and serial are the same throughout, and a first poll
    // reports even when nothing moved.
    CursorReporter fresh;
    cursor.set_image(c.image);
    point_at(300, 250);
    std::optional<CursorFeedback> report = fresh.poll(cursor, kArea, 0);
    ASSERT_TRUE(report) << c.name;
    EXPECT_FALSE(report->shape) << c.name;
    EXPECT_FALSE(report->visible) << c.name;
  }
  // The largest accepted side is 128, with the hot spot on the last pixel, 127; a width of 129 is
  // refused above.
  EXPECT_TRUE(cursor_shape_from_image(cursor_image(128, 128, 127, 127, 1)).has_value());
}

TEST_F(CursorReporterTest, ButtonsAreReportedAndCauseTheShapeToBeReadAgain) {
  cursor.set_image(cursor_image(8, 8, 0, 0, 1));
  point_at(300, 250);
  ASSERT_TRUE(poll());
  const int reads = cursor.image_reads();
  point_at(300, 250, kCursorButtonRight);
  std::optional<CursorFeedback> pressed = poll();
  ASSERT_TRUE(pressed);
  EXPECT_EQ(pressed->buttons, 4);
  // The serial did not change, so this extra read comes from the button press.
  EXPECT_EQ(cursor.image_reads(), reads + 1);
  point_at(300, 250, kCursorButtonLeft | kCursorButtonMiddle);
  EXPECT_EQ(poll()->buttons, 3);
}

TEST_F(CursorReporterTest, ChangingTheAreaResendsTheCurrentShape) {
  cursor.set_image(cursor_image(8, 8, 0, 0, 1));
  point_at(300, 250);
  ASSERT_TRUE(poll()->shape);
  // With the area unchanged the reporter is silent, which shows that the next report is due to the
  // new area alone.
  EXPECT_FALSE(poll());
  const CaptureGeometry other{0, 0, 1920, 1080, 1920, 1080};
  std::optional<CursorFeedback> report = poll(other);
  ASSERT_TRUE(report);
  ASSERT_TRUE(report->shape);
  EXPECT_EQ(report->shape->width, 8);
  // The pointer has not moved: 300 less the new corner at 0 gives 300, where the old corner at 100
  // gave 200.
  EXPECT_EQ(report->x, 300);
  EXPECT_EQ(report->width, 1920);
}

TEST_F(CursorReporterTest, UnreadablePointerIsReportedInvisibleAtTheScreenCorner) {
  cursor.set_state(CursorState{});
  CaptureGeometry whole{0, 0, 0, 0, 0, 0};  // an empty area counts as 1 x 1
  std::optional<CursorFeedback> report = poll(whole);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->visible);
  EXPECT_EQ(report->x, 0);
  EXPECT_EQ(report->width, 1);
  EXPECT_EQ(report->height, 1);
  EXPECT_FALSE(report->shape);
  EXPECT_EQ(cursor.image_reads(), 0);
  // The unreadable state is reported once, not at each poll.
  EXPECT_FALSE(poll(whole));
}

}  // namespace
}  // namespace jx::host_cursor_feedback_test
