// The settings page in headless frames: row geometry and the narrow stack, the scale slider,
// the theme and lock switches, the trusted-device list, the display row, diagnostics, port
// forwards and links; effects are checked as the requests the page leaves for the frame update.
#include <gtest/gtest.h>

#include <algorithm>

#include "frame_harness.h"
#include "views/settings_links.h"
#include "views/settings_page.h"
#include "views/settings_rows.h"
#include "views/settings_sections.h"
#include "views/widgets.h"

namespace jx::settings_page_test {
namespace {

// The settings requests of type `Q` the page left, in order.
template <typename Q>
std::vector<Q> requests(const ViewState& vs) {
  // Each settings request sits in a variant inside the action variant, hence the two lookups. The
  // result holds copies, so it stays valid when a test clears vs.actions or draws more frames.
  std::vector<Q> out;
  for (const UiAction& a : vs.actions) {
    if (const auto* s = std::get_if<action::Settings>(&a)) {
      if (const Q* q = std::get_if<Q>(&s->request)) out.push_back(*q);
    }
  }
  return out;
}

// Draws the page or a single section over ui and vs and checks the two kinds of effect a click can
// have: a value changed at once in vs.settings, and a request left in vs.actions. No request is
// carried out here, so values that wait for a report from outside keep their old state unless the
// test sets them.
class SettingsPage : public ::testing::Test {
 protected:
  // Tall enough that every section is on screen and clickable.
  testing::FrameHarness harness{ImVec2(1000, 4000)};
  UiState ui;
  ViewState vs;
  // The closures capture the fixture, not its values, so one closure serves for all frames of a
  // test and shows the latest state.
  std::function<void()> page = [this] { settings_page(ui, vs); };
  std::function<void()> security = [this] { security_section(palette(false), vs); };
};

TEST_F(SettingsPage, RowsStackBelow460AndKeepTheirHeights) {
  struct Case {
    float width;
    bool has_description;
    bool narrow;
    float height;  // wide rows only
  };
  // 460 is the first width that keeps the row on one line. The 0 for 459 is a filler, since a
  // stacked row's height is not compared.
  const Case cases[] = {{459, true, true, 0}, {460, true, false, 52}, {460, false, false, 44}, {700, true, false, 52}};
  for (const Case& c : cases) {
    SettingsRow row{true, "标签", c.has_description ? "说明" : "", false};
    harness.frame([&] {
      const float left = ImGui::GetCursorScreenPos().x;
      // Sets the right edge the row lays itself out against, which makes it exactly c.width wide
      // whatever the window's size.
      RightEdgeScope edge(left + c.width);
      settings_row(palette(false), "probe", row);
    });
    // The row records its rectangles under the given name plus a suffix, here probe-row and
    // probe-toggle.
    const ImRect rect = item_rect("probe-row").value();
    const std::optional<ImRect> toggle = item_rect("probe-toggle");
    ASSERT_TRUE(toggle.has_value());
    if (c.narrow) {
      // The switch sits below the label, at the left edge.
      EXPECT_GT(toggle->Min.y, rect.Min.y + 13) << c.width;
      EXPECT_FLOAT_EQ(toggle->Min.x, rect.Min.x) << c.width;
    } else {
      EXPECT_FLOAT_EQ(rect.GetHeight(), c.height) << c.width;
      EXPECT_FLOAT_EQ(rect.GetWidth(), c.width);
      // Right-aligned in the 124-px control region, centred vertically.
      EXPECT_FLOAT_EQ(toggle->Max.x, rect.Max.x);
      EXPECT_FLOAT_EQ(toggle->GetCenter().y, rect.GetCenter().y);
    }
  }
}

TEST_F(SettingsPage, TheWholePageDrawsItsSectionsInOrder) {
  harness.frame(page);
  const std::vector<std::string>& texts = settings_texts();
  const char* headings[] = {"设置", "账号", "启动", "Sunshine 被控端", "连接", "端口转发", "外观", "画面", "安全",
                            "关于澄岚远程"};
  auto last = texts.begin();
  for (const char* heading : headings) {
    // The search starts at the previous heading's place, so a heading drawn too early is not found
    // and the test fails. That is how the order gets checked.
    auto at = std::find(last, texts.end(), heading);
    ASSERT_NE(at, texts.end()) << heading;
    last = at;
  }
  // These texts may appear anywhere on the page; 100% is the label of the scale the page starts
  // with.
  for (const char* text : {"开机自动启动", "关闭时最小化到托盘", "当前版本 1.0.1-beta.15", "查看官方软件更新",
                           "官方网站", "GitHub 仓库", "哔哩哔哩", "100%"}) {
    EXPECT_TRUE(settings_text_shown(text)) << text;
  }
  EXPECT_TRUE(item_rect("登录澄岚账号").has_value());
}

TEST_F(SettingsPage, SwitchesAskForTheirWrites) {
  harness.frame(page);
  ASSERT_TRUE(harness.click("autostart-toggle", page));
  ASSERT_EQ(requests<settings_request::SetAutostart>(vs).size(), 1u);
  EXPECT_TRUE(requests<settings_request::SetAutostart>(vs)[0].on);
  // The switch shows what is stored until the frame update reports the write.
  EXPECT_FALSE(vs.settings.autostart_enabled);

  ASSERT_TRUE(harness.click("minimize-to-tray-toggle", page));
  const auto flags = requests<settings_request::SetFlag>(vs);
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_EQ(flags[0].flag, SettingFlag::kMinimizeToTray);
  EXPECT_TRUE(flags[0].on);
  // Unlike autostart above, this switch changes its stored value at once, besides leaving the
  // request.
  EXPECT_TRUE(vs.settings.minimize_to_tray);
}

TEST_F(SettingsPage, ThemeChoiceEndsFollowingTheSystem) {
  vs.theme_follow_system = true;
  harness.frame(page);
  // Each segment is 54 px wide, so 27 px in from the right edge is the middle of the second one.
  const ImRect tabs = item_rect("theme-row").value();
  // The second segment ("深色") is the right half of the 108-px control.
  harness.click_at(ImVec2(tabs.Max.x - 27, tabs.GetCenter().y), page);
  // One click has to change four things together: the theme, its index, the follow switch, which
  // goes off, and a request to the window to apply the theme.
  EXPECT_TRUE(vs.dark_theme);
  EXPECT_EQ(vs.theme_index, 1);
  EXPECT_FALSE(vs.theme_follow_system);
  EXPECT_TRUE(testing::asked_window(vs, action::WindowCommand::kApplyTheme));

  ASSERT_TRUE(harness.click("follow-system-toggle", page));
  EXPECT_TRUE(vs.theme_follow_system);
}

TEST(SettingsScale, SnapsToTheGridAndShowsPercent) {
  // The grid step is 0.05. 1.2372 is 24.74 steps and rounds to 25, giving 1.25; 1.024 is 20.48
  // steps and falls back to 1.0, while 1.026 is 20.52 and goes up to 1.05.
  const std::pair<float, float> snaps[] = {{1.2372f, 1.25f}, {0.8f, 0.8f}, {2.0f, 2.0f}, {1.024f, 1.0f},
                                           {1.026f, 1.05f},  {1.9999f, 2.0f}};
  for (auto [in, out] : snaps) EXPECT_FLOAT_EQ(snap_ui_scale(in), out) << in;
  EXPECT_EQ(ui_scale_percent(1.0f), "100%");
  EXPECT_EQ(ui_scale_percent(1.25f), "125%");
  // The fraction is the place between 0.8 and 2.0, so 1.4 gives 0.6 / 1.2 = 0.5. Scales outside
  // the range are held at the ends.
  EXPECT_FLOAT_EQ(ui_scale_fraction(0.5f), 0.0f);
  EXPECT_FLOAT_EQ(ui_scale_fraction(1.4f), 0.5f);
  EXPECT_FLOAT_EQ(ui_scale_fraction(3.0f), 1.0f);
}

TEST_F(SettingsPage, ScaleSliderDragsToTheEndsAndStepsWithArrows) {
  // Draws the slider alone, so the strip's place does not depend on the sections above it.
  const auto slider = [this] { ui_scale_slider(palette(false), vs); };
  harness.frame(slider);
  const ImRect strip = item_rect("ui-scale").value();
  ImGuiIO& io = ImGui::GetIO();

  // Pressed on the strip, dragged past the right end, then past the left end.
  io.MousePos = ImVec2(strip.Max.x - 2, strip.GetCenter().y);
  harness.frame(slider);
  io.MouseDown[0] = true;
  harness.frame(slider);
  // The pointer is off the strip but the button is still down: the slider keeps following it and
  // stops at the end of its range.
  io.MousePos = ImVec2(strip.Max.x + 50, strip.GetCenter().y);
  harness.frame(slider);
  EXPECT_FLOAT_EQ(vs.settings.ui_scale, 2.0f);
  io.MousePos = ImVec2(strip.Min.x - 50, strip.GetCenter().y);
  harness.frame(slider);
  EXPECT_FLOAT_EQ(vs.settings.ui_scale, 0.8f);
  // A point between grid marks lands on the nearest one.
  io.MousePos = ImVec2(strip.Min.x + 7 + (strip.GetWidth() - 14) * (1.2372f - 0.8f) / 1.2f, strip.GetCenter().y);
  // The knob's travel begins 7 px in from each end of the strip, hence the 7 and 14 in the
  // position above. The pointer stands for 1.2372, which snaps to 1.25.
  harness.frame(slider);
  EXPECT_FLOAT_EQ(vs.settings.ui_scale, 1.25f);
  io.MouseDown[0] = false;
  harness.frame(slider);

  // The slider kept the focus: one step per frame; at 2.0 the step still counts as a change.
  vs.settings.ui_scale = 2.0f;
  // The drag has left its own scale requests, which would spoil the count of one below.
  vs.actions.clear();
  harness.press_key(ImGuiKey_RightArrow, slider);
  auto scales = requests<settings_request::SetUiScale>(vs);
  ASSERT_EQ(scales.size(), 1u);
  EXPECT_FLOAT_EQ(scales[0].scale, 2.0f);
  harness.press_key(ImGuiKey_LeftArrow, slider);
  // One step down from 2.0 is 0.05, the same grid the drag snaps to.
  EXPECT_FLOAT_EQ(vs.settings.ui_scale, 1.95f);

  // A press elsewhere takes the focus away.
  harness.click_at(ImVec2(strip.Min.x, strip.Max.y + 200), slider);
  // Without this the requests from the arrow keys above would still be in the list and the check
  // for none would fail.
  vs.actions.clear();
  harness.press_key(ImGuiKey_RightArrow, slider);
  EXPECT_TRUE(requests<settings_request::SetUiScale>(vs).empty());
}

TEST_F(SettingsPage, LockSwitchOpensSetUpWithoutPasswordAndGatesTheOptions) {
  harness.frame(security);
  // Options are disabled while the lock is off: a click changes nothing.
  ASSERT_TRUE(harness.click("lock-on-start-toggle", security));
  EXPECT_FALSE(vs.settings.lock_on_start);
  EXPECT_TRUE(requests<settings_request::SetFlag>(vs).empty());

  ASSERT_TRUE(harness.click("lock-on-toggle", security));
  EXPECT_TRUE(vs.settings.lock_on);
  ASSERT_TRUE(harness.click("lock-on-start-toggle", security));
  EXPECT_TRUE(vs.settings.lock_on_start);
  const auto flags = requests<settings_request::SetFlag>(vs);
  // Exactly two: the earlier click on the disabled option left nothing behind, and the lock's own
  // request comes first.
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_EQ(flags[0].flag, SettingFlag::kLockOn);
  EXPECT_TRUE(flags[0].on);
  EXPECT_EQ(flags[1].flag, SettingFlag::kLockOnStart);
  ASSERT_TRUE(harness.click("锁定", security));
  EXPECT_NE(testing::last_action<action::LockNow>(vs), nullptr);

  // Also drops the LockNow request just made; otherwise the last check would find that one and not
  // show whether the disabled button sent another.
  vs.actions.clear();
  ASSERT_TRUE(harness.click("lock-on-toggle", security));
  ASSERT_EQ(requests<settings_request::SetFlag>(vs).size(), 1u);
  EXPECT_FALSE(requests<settings_request::SetFlag>(vs)[0].on);
  ASSERT_TRUE(harness.click("锁定", security));
  EXPECT_EQ(testing::last_action<action::LockNow>(vs), nullptr) << "lock now is disabled while the lock is off";
}

TEST_F(SettingsPage, PasswordEditorHandsOverBothFieldsAndCancelEmptiesThem) {
  // With a password stored, the section shows it as set and offers to change it.
  vs.settings.security_password_set = true;
  harness.frame(security);
  EXPECT_TRUE(settings_text_shown("已设置"));
  ASSERT_TRUE(harness.click("修改", security));
  ASSERT_TRUE(vs.settings.password_editor_open);
  ASSERT_TRUE(harness.click("lock-pwd-new", security));
  // The two fields differ on purpose, by the blanks around the first text.
  harness.type(" 密码 ", security);
  ASSERT_TRUE(harness.click("lock-pwd-confirm", security));
  harness.type("密码", security);
  ASSERT_TRUE(harness.click("保存", security));
  // The section hands over both texts as typed, neither trimming nor comparing them, and a
  // mismatch does not stop the request.
  auto saves = requests<settings_request::SavePassword>(vs);
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].password, " 密码 ");
  EXPECT_EQ(saves[0].confirmation, "密码");
  ASSERT_TRUE(harness.click("清除", security));
  EXPECT_EQ(requests<settings_request::ClearPassword>(vs).size(), 1u);
  // Cancel is still there after save and clear, so neither of those closed the editor. It must
  // empty both fields, or the typed password would stay in the view state.
  ASSERT_TRUE(harness.click("取消", security));
  EXPECT_FALSE(vs.settings.password_editor_open);
  EXPECT_TRUE(vs.settings.new_password_text.empty());
  EXPECT_TRUE(vs.settings.confirm_password_text.empty());
}

TEST_F(SettingsPage, DisplayAndTrustedDevicesRows) {
  // A count of zero is shown as one display.
  vs.settings.monitor_count = 0;
  harness.frame(security);
  EXPECT_TRUE(settings_text_shown("检测到 1 个显示器（多屏切换需真机验证）"));
  EXPECT_TRUE(settings_text_shown("已保存 0 台；有设备密钥可验证回访，旧版仍需确认"));
  // Opens the list, which stays open over the following frames until it is folded at the end; with
  // no devices it shows a hint instead of rows.
  ASSERT_TRUE(harness.click("管理", security));
  EXPECT_TRUE(settings_text_shown("暂无信任设备。在被控端连接确认框勾选「信任此设备」即可添加。"));

  HostPermissions rights;
  rights.input = true;
  // The last value tells whether a device key is bound. It picks the wording after the id, which
  // is shown in groups of three digits.
  vs.settings.trusted = {{"111222333", rights, true}, {"444555666", HostPermissions{}, false}};
  vs.settings.monitor_count = 3;
  harness.frame(security);
  EXPECT_TRUE(settings_text_shown("检测到 3 个显示器（多屏切换需真机验证）"));
  EXPECT_TRUE(settings_text_shown("已保存 2 台；有设备密钥可验证回访，旧版仍需确认"));
  EXPECT_TRUE(settings_text_shown("111 222 333 · 已绑定设备密钥"));
  EXPECT_TRUE(settings_text_shown("444 555 666 · 接入需确认"));

  // The names carry the row's index in the list, so trust-1 is the second device.
  ASSERT_TRUE(harness.click("trust-1-剪贴板", security));
  auto changes = requests<settings_request::SetTrustedRights>(vs);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].device_id, "444555666");
  // The request carries the device's full set of rights with the clicked one flipped: clipboard
  // goes from off to on and input stays off, as that device had it. The request names the device
  // by id, not by row.
  EXPECT_TRUE(changes[0].permissions.clipboard);
  EXPECT_FALSE(changes[0].permissions.input);
  ASSERT_TRUE(harness.click("trust-remove-0", security));
  auto removals = requests<settings_request::RevokeTrust>(vs);
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].device_id, "111222333");
  ASSERT_TRUE(harness.click("收起", security));
  EXPECT_FALSE(vs.settings.trusted_list_expanded);
}

// The snapshot shows as readable lines, not as its JSON; "复制诊断" copies the JSON unchanged.
TEST_F(SettingsPage, DiagnosticsShowAsLinesAndCopyTheSnapshot) {
  const auto body = [this] { diagnostics_buttons(palette(false), vs); };
  harness.frame(body);
  EXPECT_FALSE(item_rect("复制诊断").has_value()) << "no copy before the first read";
  ASSERT_TRUE(harness.click("读取当前诊断", body));
  EXPECT_EQ(requests<settings_request::ReadDiagnostics>(vs).size(), 1u);

  // The %s checks that the text is drawn as it stands and not taken as a format string.
  const std::string snapshot = R"({"history":[],"last_failure":null,"stage":"%s 局域网握手"})";
  // The two forms are separate fields: the lines are made from route_diagnostics, the copy takes
  // route_diagnostics_text. Filling both stands in for a finished read.
  vs.settings.route_diagnostics_text = snapshot;
  vs.settings.route_diagnostics.stage = "%s 局域网握手";
  harness.frame(body);
  EXPECT_FALSE(settings_text_shown(snapshot));
  EXPECT_TRUE(settings_text_shown("当前阶段：%s 局域网握手"));
  EXPECT_TRUE(settings_text_shown("上次失败：无"));
  EXPECT_TRUE(settings_text_shown("最近成功的路线：无"));
  ASSERT_TRUE(harness.click("复制诊断", body));
  // The copy is compared byte for byte with the JSON, although the page itself does not show it.
  auto copies = requests<settings_request::CopyText>(vs);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].text, snapshot);
}

TEST(DiagnosticsLines, LabelsAndValuesForEachPartOfTheSnapshot) {
  using Route = DiagnosticsSnapshot::Route;
  using Failure = DiagnosticsSnapshot::Failure;
  struct Case {
    const char* what;
    DiagnosticsSnapshot snapshot;
    std::vector<std::string> lines;
  };
  // A part that is empty is left out of its line along with its label, as the relay is for the P2P
  // route. An empty stage still gets a word, and not the same one in both places: 无 for the
  // current stage, 未记录 in a failure. Without routes the heading turns into a single line ending in
  // 无.
  const Case cases[] = {
      {"nothing yet", {}, {"当前阶段：无", "上次失败：无", "最近成功的路线：无"}},
      {"a failure through a relay and two routes that worked",
       {"接收首帧",
        Failure{"中继分配", "1.2.3.4:21116", "5.6.7.8:21117"},
        {Route{"中继", "1.2.3.4:21116", "5.6.7.8:21117"}, Route{"P2P", "1.2.3.4:21116", ""}}},
       {"当前阶段：接收首帧", "上次失败：阶段 中继分配 · 信令 1.2.3.4:21116 · 中继 5.6.7.8:21117",
        "最近成功的路线（新的在前）：", "1. 中继 · 信令 1.2.3.4:21116 · 中继 5.6.7.8:21117", "2. P2P · 信令 1.2.3.4:21116"}},
      {"a failure without stage or addresses, a LAN route",
       {"", Failure{"", "", ""}, {Route{"局域网", "", ""}}},
       {"当前阶段：无", "上次失败：阶段 未记录", "最近成功的路线（新的在前）：", "1. 局域网"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(diagnostics_lines(c.snapshot), c.lines);
  }
}

TEST_F(SettingsPage, PortForwardRowsStatusAndRequests) {
  const auto section = [this] { port_forward_section(palette(false), ui, vs); };
  harness.frame(section);
  EXPECT_TRUE(settings_text_shown("将对方服务转发到本机 127.0.0.1 端口。对方地址仅支持 IP，会话断开后转发结束。"));
  // No forwards yet, so there is no row to delete.
  EXPECT_FALSE(item_rect("forward-delete-0").has_value());
  ASSERT_TRUE(harness.click("fwd-target", section));
  harness.type("10.0.0.5:3306", section);
  ASSERT_TRUE(harness.click("添加", section));
  const action::AddForward* added = testing::last_action<action::AddForward>(vs);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->target, "10.0.0.5:3306");
  // Adding leaves only a request; the new forward shows up when the list in ui.connection changes,
  // which the test does itself below.
  EXPECT_EQ(vs.forward_target_text, "10.0.0.5:3306");  // the field keeps its text

  ui.connection.forward_status = "主机请写 IP 地址，不支持域名";
  // Each entry holds the target, its open connections, the tunnel id base and the local port. The
  // second target is made of format characters, which must reach the screen unchanged.
  ui.connection.forward_list = {{"10.0.0.5:3306", 1, 7, 40001}, {"%n%s{}", 0, 9, 40002}};
  harness.frame(section);
  EXPECT_TRUE(settings_text_shown("主机请写 IP 地址，不支持域名"));
  EXPECT_TRUE(settings_text_shown("本机 127.0.0.1:40001  →  10.0.0.5:3306"));
  EXPECT_TRUE(settings_text_shown("1 连接"));
  EXPECT_TRUE(settings_text_shown("本机 127.0.0.1:40002  →  %n%s{}"));
  EXPECT_TRUE(settings_text_shown("0 连接"));
  ASSERT_TRUE(harness.click("forward-delete-1", section));
  const auto* stop = testing::last_action<action::CloseForward>(vs);
  ASSERT_NE(stop, nullptr);
  // The button is named by row, 1, but the request must carry that row's tunnel id base, 9; the
  // index would point at the wrong forward.
  EXPECT_EQ(stop->tunnel_id_base, 9u);
}

TEST_F(SettingsPage, TheUpdateLinkIsRequestedForTheOpener) {
  const auto about = [this] { about_section(palette(false), vs); };
  harness.frame(about);
  ASSERT_TRUE(harness.click("查看官方软件更新", about));
  auto opens = requests<settings_request::OpenLink>(vs);
  ASSERT_EQ(opens.size(), 1u);
  // The click opens nothing itself and leaves the whole link in a request. The host comes from the
  // shared constant, and the installed version goes into the query, ahead of the fragment, so that
  // it is part of what the server receives.
  EXPECT_EQ(opens[0].url, "http://" + std::string(kUpdateServerHost) + ":81/?installed=1.0.1-beta.15#updates");
}

}  // namespace
}  // namespace jx::settings_page_test
