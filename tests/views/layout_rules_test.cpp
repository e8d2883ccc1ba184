// Pure layout and text rules of the views: labels, counters, column widths, address handling
// and the geometry of the session picture.
#include <gtest/gtest.h>

#include "frame_harness.h"
#include "views/chrome.h"
#include "views/dialogs.h"
#include "views/home_page.h"
#include "views/session_view.h"
#include "views/widgets.h"

namespace jx::layout_rules_test {
namespace {

// The grouping depends on the length alone: nine bytes split 3-3-3, while 8, 10 or 0 bytes come
// back unchanged. Device ids elsewhere in these views rely on this, as "987654321" is drawn as
// "987 654 321".
TEST(SpacedLabel, OnlyNineByteTextsAreGrouped) {
  EXPECT_EQ(spaced_label("123456789"), "123 456 789");
  EXPECT_EQ(spaced_label("12345678"), "12345678");
  EXPECT_EQ(spaced_label("1234567890"), "1234567890");
  EXPECT_EQ(spaced_label(""), "");
}

TEST(ConnectInput, ClassifiesAddressesIdsAndCodes) {
  using K = ConnectInputOutcome::Kind;
  struct Case {
    const char* input;
    K kind;
    const char* target;
    bool button;
  };
  const Case cases[] = {
      {"192.168.1.20", K::kConnect, "192.168.1.20:21118", true},
      {"192.168.1.20:9000", K::kConnect, "192.168.1.20:9000", true},
      {"192.168.1.20:99999", K::kInvalidAddress, "", true},  // long enough for the accent form
      {"  123 456 789 ", K::kConnect, "123456789", true},
      {" 12345 ", K::kNothing, "", false},
      {"12345", K::kNothing, "", false},
      {"1:a", K::kInvalidAddress, "", false},
      {"abcd-efgh", K::kConnect, "abcd-efgh", true},
      {"[::1]:7000", K::kConnect, "[::1]:7000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ConnectInputOutcome outcome = interpret_connect_input(c.input);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.target, c.target);
    EXPECT_EQ(connect_button_enabled(c.input), c.button);
  }
}

// The margin changes at 600: 599 - 24 = 575, but 600 - 56 = 544, so the column gets narrower as
// the window crosses that width. From 816 on the result stays at 760. At 10 the subtraction would
// go negative, and the result is held at 1.
TEST(PageColumn, WidthFollowsTheAvailableWidth) {
  EXPECT_EQ(page_column_width(599), 575);
  EXPECT_EQ(page_column_width(600), 544);
  EXPECT_EQ(page_column_width(816), 760);
  EXPECT_EQ(page_column_width(2000), 760);
  EXPECT_EQ(page_column_width(10), 1);
}

// The two helpers round differently. countdown_seconds takes elapsed milliseconds of a 180 second
// span and drops the fraction, so 1 ms elapsed leaves 179.999 s and gives 179. seconds_left takes
// now and a deadline and rounds up, so 1001 ms left gives 2. Past the end both stay at 0, which
// matters for the unsigned result of seconds_left.
TEST(Countdowns, RoundUpAndStopAtZero) {
  EXPECT_EQ(countdown_seconds(0), 180);
  EXPECT_EQ(countdown_seconds(1), 179);
  EXPECT_EQ(countdown_seconds(1000), 179);
  EXPECT_EQ(countdown_seconds(179'000), 1);
  EXPECT_EQ(countdown_seconds(179'999), 0);
  EXPECT_EQ(countdown_seconds(180'000), 0);
  EXPECT_EQ(countdown_seconds(500'000), 0);
  EXPECT_EQ(seconds_left(1000, 500), 0u);
  EXPECT_EQ(seconds_left(1000, 2001), 2u);
  EXPECT_EQ(seconds_left(1000, 2000), 1u);
}

TEST(StatusChip, StartingWinsOverOnline) {
  UiState ui;
  EXPECT_EQ(status_chip_text(ui), "未连接服务器");
  ui.connection.signal.online = true;
  ui.connection.signal.latency_ms = 42;
  EXPECT_EQ(status_chip_text(ui), "已连接 · 42ms");
  // online is still true here, so a nonzero started_at_ms alone is enough to replace the latency
  // text.
  ui.connection.signal.started_at_ms = 5;
  EXPECT_EQ(status_chip_text(ui), "检测中…");
}

TEST(RecentAvatar, ColourByCodePointAndQuestionMarkForEmptyNames) {
  EXPECT_EQ(avatar_colour_index(""), 0u);
  EXPECT_EQ(avatar_text(""), "?");
  EXPECT_EQ(avatar_colour_index("D"), 0u);  // 68 % 4
  EXPECT_EQ(avatar_colour_index("E"), 1u);
  // The name is cut by code point, not by byte: the first character takes three bytes in UTF-8,
  // and cutting after one would leave invalid text. The colour index uses the same code point
  // modulo 4.
  EXPECT_EQ(avatar_text("澄岚"), "澄");
  EXPECT_EQ(avatar_colour_index("澄"), static_cast<size_t>(U'澄' % 4));
}

TEST(SessionGeometry, PictureFitsCentredAndScales) {
  // The smaller of the two scales wins: 1000 / 1280 = 0.78125 against 1000 / 720 = 1.39. The
  // height becomes 720 * 0.78125 = 562.5, and half of the remaining 437.5 is the top offset of
  // 218.75.
  ImRect fit = fit_picture_rect(ImRect(0, 0, 1000, 1000), 1280, 720);
  EXPECT_FLOAT_EQ(fit.GetWidth(), 1000);
  EXPECT_FLOAT_EQ(fit.GetHeight(), 562.5f);
  EXPECT_FLOAT_EQ(fit.Min.y, 218.75f);
  ImRect up = fit_picture_rect(ImRect(0, 0, 1920, 1080), 640, 360);
  EXPECT_FLOAT_EQ(up.GetWidth(), 1920);
  EXPECT_FLOAT_EQ(up.GetHeight(), 1080);
  // A picture without a width has no aspect ratio to fit, so the area itself is returned instead
  // of dividing by zero.
  ImRect none = fit_picture_rect(ImRect(5, 6, 50, 60), 0, 720);
  EXPECT_FLOAT_EQ(none.Min.x, 5);
  EXPECT_FLOAT_EQ(none.Max.y, 60);
}

TEST(SessionGeometry, PointerMapsToClampedPixels) {
  ImRect r(100, 100, 200, 150);
  EXPECT_EQ(pointer_to_remote_pixel(r, 1000, 500, ImVec2(100, 100)), std::make_pair(0, 0));
  EXPECT_EQ(pointer_to_remote_pixel(r, 1000, 500, ImVec2(150, 125)), std::make_pair(500, 250));
  // The right and bottom edges map to 1000 and 500, one past the last pixel, so they are clamped
  // to 999 and 499. The centre in the line above is (150 - 100) / 100 * 1000 = 500.
  EXPECT_EQ(pointer_to_remote_pixel(r, 1000, 500, ImVec2(200, 150)), std::make_pair(999, 499));
  EXPECT_EQ(pointer_to_remote_pixel(r, 1000, 500, ImVec2(-50, 900)), std::make_pair(0, 499));
  // NaN fails every ordered comparison and converting it to an integer is undefined in C++, so it
  // needs its own way to pixel 0.
  EXPECT_EQ(pointer_to_remote_pixel(r, 1000, 500, ImVec2(NAN, NAN)), std::make_pair(0, 0));
}

TEST(SessionGeometry, LocalPointerToHostScreen) {
  EXPECT_EQ(picture_to_host(0, 0, 1280, 720, 1920, 1080), std::make_pair(0, 0));
  // The last picture pixel must reach the last host pixel. That needs the scale 1919 / 1279; the
  // plain ratio 1920 / 1280 would give 1918.5 for column 1279. A picture one pixel wide makes that
  // divisor zero, hence the 1 × 1 case below.
  EXPECT_EQ(picture_to_host(1279, 719, 1280, 720, 1920, 1080), std::make_pair(1919, 1079));
  EXPECT_EQ(picture_to_host(5, 5, 1, 1, 1920, 1080), std::make_pair(0, 0));
  EXPECT_EQ(picture_to_host(5, 5, 10, 10, 0, 0), std::make_pair(0, 0));
}

TEST(SessionGeometry, RegionToCaptureRoundsAndClamps) {
  CaptureRegion small = region_to_capture(RegionFraction{0.1f, 0.2f, 0.05f, 0.05f}, 1920, 1080);
  EXPECT_TRUE(small.enabled);
  EXPECT_EQ(small.x, 192u);
  EXPECT_EQ(small.y, 216u);
  // 0.05 * 1920 is 96 and 0.05 * 1080 is 54, both below the smallest capture size, so the region
  // grows to 160 × 120 while its origin stays at 192, 216.
  EXPECT_EQ(small.width, 160u);
  EXPECT_EQ(small.height, 120u);
  CaptureRegion half = region_to_capture(RegionFraction{0.5f, 0.5f, 0.5f, 0.5f}, 1920, 1080);
  EXPECT_EQ(half.width, 960u);
  EXPECT_EQ(half.height, 540u);
}

TEST(SessionTexts, WheelRightsRoundTripAndButtons) {
  EXPECT_EQ(wheel_lines(40), 1);
  // 100 / 40 = 2.5 rounds away from zero to 3, and -100 gives -3, so scrolling up and down is
  // symmetric.
  EXPECT_EQ(wheel_lines(100), 3);
  EXPECT_EQ(wheel_lines(-100), -3);
  EXPECT_EQ(wheel_lines(-0.4f), 0);
  HostPermissions input_files;
  input_files.input = true;
  input_files.files = true;
  EXPECT_EQ(rights_line(input_files), "观看、键鼠、文件");
  HostPermissions forward_stream;
  forward_stream.sunshine_stream = true;
  forward_stream.port_forward = true;
  // The order of the rights is fixed by the text, not by the order of setting the flags, and
  // viewing is listed although no flag was set for it.
  EXPECT_EQ(rights_line(forward_stream), "观看、端口转发、Sunshine 串流");
  EXPECT_EQ(rtt_text(0), "<1 ms");
  EXPECT_EQ(rtt_text(-1), "待测");
  EXPECT_EQ(rtt_text(37), "37 ms");
  // A host that left the pings unanswered too long: its last round trip is not shown.
  EXPECT_EQ(rtt_text(1, kLinkUnansweredMs - 1), "1 ms");
  EXPECT_EQ(rtt_text(1, kLinkUnansweredMs), "无响应");
  EXPECT_EQ(rtt_text(-1, 45'000), "无响应");
  // Bit 0 is left, bit 1 middle and bit 2 right.
  EXPECT_EQ(held_buttons_text(0b101), "左+右");
  EXPECT_EQ(held_buttons_text(0b010), "中");
  EXPECT_EQ(mbps_text(2000), "2");
  EXPECT_EQ(mbps_text(2500), "2.5");
}

TEST(CursorPixels, InvertingPixelsSampleThePicture) {
  RemoteCursorShape shape;
  shape.width = 2;
  shape.height = 1;
  shape.hotspot_x = 0;
  shape.hotspot_y = 0;
  // Pixel 0 inverts (alpha 0, colour set); pixel 1 is an ordinary opaque pixel.
  shape.rgba = {255, 255, 255, 0, 10, 20, 30, 255};
  // A 2 × 2 picture on a 4 × 4 host screen; the cursor at (2, 0) samples picture column 1.
  Bytes picture = {0, 0, 0, 255, 100, 50, 25, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  // With the hotspot at 0, 0 the cursor starts at host pixel 2, 0. Column 2 * 2 / 4 = 1 holds 100,
  // 50, 25, which inverts to 155, 205, 230 and is made opaque so that it shows.
  CursorPixels at = build_cursor_pixels(shape, 2, 0, 4, 4, picture, 2, 2);
  EXPECT_TRUE(at.inverting);
  EXPECT_EQ(Bytes(at.rgba.begin(), at.rgba.begin() + 4), (Bytes{155, 205, 230, 255}));
  EXPECT_EQ(Bytes(at.rgba.begin() + 4, at.rgba.end()), (Bytes{10, 20, 30, 255}));
  // Off the screen the inverting pixel stays transparent.
  CursorPixels off = build_cursor_pixels(shape, 9, 9, 4, 4, picture, 2, 2);
  EXPECT_EQ(off.rgba[3], 0);
}

// Icons: an unknown kind draws the eye; a non-square rectangle uses its top-left square.
TEST(PaintIcon, UnknownKindsDrawTheEyeInTheTopLeftSquare) {
  testing::FrameHarness harness;
  auto vertices = [&](uint8_t kind, ImRect rect) {
    std::vector<ImVec2> out;
    harness.frame([&] {
      ImDrawList* dl = ImGui::GetWindowDrawList();
      // The window may already have vertices in its draw list, so only those added after this
      // index belong to the icon. They are copied within the frame because ImGui rebuilds the list
      // for the next one.
      int start = dl->VtxBuffer.Size;
      paint_icon(dl, rect, kind, IM_COL32_WHITE, 1.5f);
      for (int i = start; i < dl->VtxBuffer.Size; ++i) out.push_back(dl->VtxBuffer[i].pos);
    });
    return out;
  };
  std::vector<ImVec2> eye = vertices(7, ImRect(0, 0, 48, 48));
  std::vector<ImVec2> unknown = vertices(29, ImRect(0, 0, 48, 48));
  ASSERT_FALSE(eye.empty());
  ASSERT_EQ(eye.size(), unknown.size());
  for (size_t i = 0; i < eye.size(); ++i) {
    EXPECT_FLOAT_EQ(eye[i].x, unknown[i].x);
    EXPECT_FLOAT_EQ(eye[i].y, unknown[i].y);
  }
  std::vector<ImVec2> wide = vertices(12, ImRect(0, 0, 240, 48));
  // The square side is the shorter edge, 48. The extra 2 points leave room for the 1.5 point
  // stroke and its antialiased border.
  for (const ImVec2& v : wide) EXPECT_LT(v.x, 48.0f + 2);
}

}  // namespace
}  // namespace jx::layout_rules_test

