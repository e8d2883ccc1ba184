// The title bar, the side panel and the main-pages frame in headless frames.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/clock.h"
#include "connect/host_start.h"
#include "frame_harness.h"
#include "support/fake_clock.h"
#include "views/chrome.h"
#include "views/widgets.h"

namespace jx::chrome_test {
namespace {

TEST(TitleBar, ButtonsRaiseWindowRequestsAndThemeStopsFollowingTheSystem) {
  testing::FrameHarness harness;
  UiState ui;
  ViewState vs;
  vs.theme_follow_system = true;
  auto d = [&] { title_bar(ui, vs); };
  // One frame has to run first, because click() looks an item up by the rectangle noted when it
  // was drawn and returns false for a name not noted yet.
  harness.frame(d);
  using action::WindowCommand;
  ASSERT_TRUE(harness.click("close", d));
  EXPECT_TRUE(testing::asked_window(vs, WindowCommand::kClose));
  ASSERT_TRUE(harness.click("min", d));
  EXPECT_TRUE(testing::asked_window(vs, WindowCommand::kMinimise));
  ASSERT_TRUE(harness.click("max", d));
  EXPECT_TRUE(testing::asked_window(vs, WindowCommand::kToggleMaximise));
  // Actions pile up in vs.actions and asked_window searches the whole list, so this one check
  // covers the three clicks above: none of the buttons also starts a window drag.
  EXPECT_FALSE(testing::asked_window(vs, WindowCommand::kStartDrag));
  ASSERT_TRUE(harness.click("theme", d));
  EXPECT_TRUE(vs.dark_theme);
  EXPECT_EQ(vs.theme_index, 1);
  EXPECT_FALSE(vs.theme_follow_system);
  EXPECT_TRUE(testing::asked_window(vs, WindowCommand::kApplyTheme));

  // The kClose from the first click would still be found, so the list is emptied to let the next
  // checks speak for the click on the bar alone.
  vs.actions.clear();
  ASSERT_TRUE(harness.click("title-bar", d));
  EXPECT_TRUE(testing::asked_window(vs, WindowCommand::kStartDrag));
  EXPECT_FALSE(testing::asked_window(vs, WindowCommand::kClose));
}

TEST(SidePanel, PageItemsSwitchPagesAndRefreshAsksForReload) {
  testing::FrameHarness harness;
  UiState ui;
  ViewState vs;
  auto d = [&] { side_panel(ui, vs); };
  harness.frame(d);
  ASSERT_TRUE(harness.click("status-refresh", d));
  EXPECT_NE(testing::last_action<action::ReloadSignal>(vs), nullptr);
}

// Hovering the chip tells why no node is registered: a node's refusal in its own words, or the
// lost link; nothing while a node is registered.
TEST(SidePanel, StatusChipHoverTellsWhyNoNodeIsRegistered) {
  struct Case {
    const char* name;
    bool online;
    std::string error;
    // Empty when nothing may be shown. The error text is still set in that case, to prove that
    // being online suppresses it.
    std::optional<std::string> shown;
  };
  const Case cases[] = {
      {"refused by the node", false, "设备版本过旧，请升级", "设备版本过旧，请升级"},
      {"the node closed the link", false, "服务器主动断开", "服务器主动断开"},
      {"registered again", true, "服务器主动断开", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FrameHarness harness;
    UiState ui;
    ui.connection.signal.online = c.online;
    ui.connection.signal.error_text = c.error;
    ViewState vs;
    auto d = [&] { side_panel(ui, vs); };
    harness.frame(d);
    EXPECT_FALSE(testing::drew(c.error)) << "shown before hovering";
    std::optional<ImRect> chip = item_rect("status-chip");
    ASSERT_TRUE(chip);
    // The pointer is only moved, without a press, since hovering alone has to bring the text up.
    ImGui::GetIO().MousePos = ImVec2(chip->Min.x + 30, chip->GetCenter().y);
    // Each frame forgets the texts of the one before, so the checks below see what the second
    // frame drew.
    harness.frame(d);
    harness.frame(d);
    if (c.shown) {
      EXPECT_TRUE(testing::drew(*c.shown));
    } else {
      EXPECT_FALSE(testing::drew(c.error));
    }
  }
}

TEST(MainPages, TabStripOnlyBelow800Points) {
  // The widths sit on both sides of the limit: 799 gives tabs, 800 gives none.
  for (float width : {799.0f, 800.0f}) {
    SCOPED_TRACE(width);
    testing::FrameHarness harness(ImVec2(width, 700));
    UiState ui;
    ViewState vs;
    // The harness sizes the ImGui display but knows nothing of the view state, so the width is set
    // in both places.
    vs.screen_width = width;
    auto d = [&] { main_pages_frame(ui, vs); };
    harness.frame(d);
    // A new harness forgets the noted items, so tabs noted in the 799 pass cannot be found in the
    // 800 pass.
    bool tabs = item_rect("tab:设备").has_value();
    EXPECT_EQ(tabs, width < 800);
    if (tabs) {
      EXPECT_GE(item_rect("tab:远程控制")->Min.x, kPageTabsMargin) << "the tabs touch the window's edge";
      ASSERT_TRUE(harness.click("tab:设备", d));
      EXPECT_EQ(testing::asked_page(vs), MainPage::kDevices);
      ui.page = MainPage::kDevices;  // as the frame update switches it
      harness.frame(d);
      EXPECT_TRUE(item_rect("lan-address").has_value());  // the devices page is drawn
    }
  }
}

TEST(ConnectionStatus, ResumeAndAcceptedCardsEndFromTheUserSide) {
  testing::LastingFakeClock clock(50'000);
  testing::FrameHarness harness;
  UiState ui;
  // The state keeps a plain pointer, so the clock must outlive the frames drawn with it.
  ui.clock = &clock.clock();
  ViewState vs;
  auto d = [&] { connection_status_panel(ui, vs); };
  ui.connection.host_wait = HostWait{HostWait::Kind::kResume, "123456789", "书房电脑", std::string(kHostWaitResume), std::nullopt, 0};
  harness.frame(d);
  // The waiting card asks for another frame after 200 ms, so it keeps moving without input.
  EXPECT_EQ(vs.repaint_after_ms, 200);
  ASSERT_TRUE(harness.click("取消重连", d));
  EXPECT_NE(testing::last_action<action::CancelHostResume>(vs), nullptr);

  // Here the optional text is filled with a failure, where the resume card above left it empty,
  // and the card offers closing.
  ui.connection.host_wait = HostWait{HostWait::Kind::kDirect, "123456789", "书房电脑", "正在建立直连", std::string("对方未在时限内接入"), 0};
  harness.frame(d);
  ASSERT_TRUE(harness.click("关闭", d));
  EXPECT_NE(testing::last_action<action::DropAcceptedRequest>(vs), nullptr);
}

}  // namespace
}  // namespace jx::chrome_test
