// The session page in headless frames: pointer and text forwarding, releases when capture
// stops, the region picker, the drawer's actions and the video settings editor.
#include <gtest/gtest.h>

#include <optional>
#include <variant>
#include <vector>

#include "base/files.h"
#include "frame_harness.h"
#include "session/video_settings.h"
#include "support/test_env.h"
#include "views/session_view.h"
#include "views/widgets.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace jx::session_view_test {
namespace {

class SessionPage : public ::testing::Test {
 protected:
  SessionPage() {
    SessionInfo info;
    info.peer_name = "书房电脑";
    info.peer_id = "987654321";
    info.since_ms = 1234;
    info.route_label = "局域网";
    info.picture_shown = true;
    ui.connection.session_info = info;
    port.role = SessionPort::Role::kViewer;
    port.texture = reinterpret_cast<ImTextureID>(2);
    port.texture_width = 1000;
    port.texture_height = 500;
    port.picture_width = 1000;
    port.picture_height = 500;
    port.host_screen_width = 1920;
    port.host_screen_height = 1080;
    port.send_input = [this](InputEvent e) {
      events.push_back(std::move(e));
      return true;
    };
  }
  void draw() {
    session_view(ui, vs, port);
    // The frame update keeps the video settings editor's changes for the next frame.
    for (const UiAction& a : vs.actions) {
      if (const auto* video = std::get_if<action::SetVideoSettings>(&a)) ui.connection.video_settings = video->settings;
    }
  }
  // One frame that got `reports` from the window system, in order.
  void keyboard(std::vector<KeyboardEvent> reports) {
    vs.keyboard_events = std::move(reports);
    harness.frame([&] { draw(); });
    vs.keyboard_events.clear();
  }
  ImRect stage() { return *item_rect("stage"); }
  // Draws the page, rests the pointer on the picture and forgets what that sent.
  void pointer_over_stage() {
    harness.frame([&] { draw(); });
    ImGui::GetIO().MousePos = stage().GetCenter();
    harness.frame([&] { draw(); });
    events.clear();
  }

  // The mouse events sent, as (x, y, action index, button or wheel value).
  struct Sent {
    int32_t x, y;
    size_t action;
    int64_t value;
    bool operator==(const Sent&) const = default;
  };
  std::vector<Sent> mouse() const {
    std::vector<Sent> out;
    for (const InputEvent& e : events) {
      const auto* m = std::get_if<InputMouse>(&e.kind.value);
      if (!m) continue;
      int64_t value = 0;
      if (const auto* d = std::get_if<MouseAction::Down>(&m->action.value)) value = static_cast<int64_t>(d->button);
      if (const auto* u = std::get_if<MouseAction::Up>(&m->action.value)) value = static_cast<int64_t>(u->button);
      if (const auto* w = std::get_if<MouseAction::Wheel>(&m->action.value)) value = w->delta;
      out.push_back({m->x, m->y, m->action.value.index(), value});
    }
    return out;
  }
  std::vector<InputKind::Key> keys() const {
    std::vector<InputKind::Key> out;
    for (const InputEvent& e : events) {
      if (const auto* k = std::get_if<InputKind::Key>(&e.kind.value)) out.push_back(*k);
    }
    return out;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const InputEvent& e : events) {
      if (const auto* t = std::get_if<InputKind::Text>(&e.kind.value)) out.push_back(t->text);
    }
    return out;
  }

  testing::FrameHarness harness;
  UiState ui;
  ViewState vs;
  SessionPort port;
  std::vector<InputEvent> events;
};

constexpr size_t kMove = 0, kDown = 1, kUp = 2, kWheel = 3;

TEST_F(SessionPage, DragOutsideClampsAndReleasesAtTheEdge) {
  auto d = [&] { draw(); };
  harness.frame(d);
  ImRect r = stage();
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = r.GetCenter();
  harness.frame(d);
  io.MouseDown[0] = true;
  harness.frame(d);
  io.MousePos = ImVec2(r.Max.x + 40, r.Min.y - 10);  // outside, still in the window
  harness.frame(d);
  io.MouseDown[0] = false;
  harness.frame(d);
  std::vector<Sent> sent = mouse();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[0], (Sent{500, 250, kMove, 0}));
  EXPECT_EQ(sent[1], (Sent{500, 250, kDown, 0}));
  EXPECT_EQ(sent[2], (Sent{999, 0, kMove, 0}));
  EXPECT_EQ(sent[3], (Sent{999, 0, kUp, 0}));
  EXPECT_EQ(sent.size(), 4u);
}

TEST_F(SessionPage, OpeningADialogReleasesHeldButtonsOnce) {
  auto d = [&] { draw(); };
  harness.frame(d);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = stage().GetCenter();
  harness.frame(d);
  io.MouseDown[1] = true;
  harness.frame(d);
  ui.connect_request = ConnectRequest{"1", "1", std::nullopt};
  harness.frame(d);
  harness.frame(d);
  io.MouseDown[1] = false;
  harness.frame(d);
  std::vector<Sent> sent = mouse();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], (Sent{500, 250, kDown, 1}));
  EXPECT_EQ(sent[2], (Sent{500, 250, kUp, 1}));  // released at once, the later release sends nothing
}

TEST_F(SessionPage, WheelAndTextOverThePicture) {
  auto d = [&] { draw(); };
  pointer_over_stage();
  ImGuiIO& io = ImGui::GetIO();
  io.MouseWheel = 2.5f;  // 100 points
  harness.frame(d);
  io.MouseWheel = -0.01f;  // 0.4 points
  harness.frame(d);
  io.MouseWheel = 0;
  keyboard({KeyboardEvent::typed('a'), KeyboardEvent::typed(U'中')});
  std::vector<Sent> sent = mouse();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Sent{500, 250, kWheel, 3}));
  EXPECT_EQ(texts(), (std::vector<std::string>{"a中"}));
}

// Keys that type nothing and shortcuts reach the host as keys (virtual-key codes, press and
// release); typed characters stay text, and a shortcut's letter is not also sent as text. Taps
// that begin and end within one frame arrive whole and in order.
TEST_F(SessionPage, KeysAndShortcutsTravelAsKeysAndCharactersAsText) {
  pointer_over_stage();
  using E = KeyboardEvent;
  keyboard({E::press(GLFW_KEY_ENTER), E::release(GLFW_KEY_ENTER), E::press(GLFW_KEY_BACKSPACE)});
  keyboard({E::release(GLFW_KEY_BACKSPACE), E::press(GLFW_KEY_LEFT_CONTROL)});
  keyboard({E::press(GLFW_KEY_A), E::typed('a')});  // a platform that still delivers the letter
  keyboard({E::release(GLFW_KEY_A), E::release(GLFW_KEY_LEFT_CONTROL)});
  keyboard({E::press(GLFW_KEY_H), E::typed('h'), E::release(GLFW_KEY_H), E::press(GLFW_KEY_I), E::typed('i')});
  keyboard({E::release(GLFW_KEY_I)});
  const std::vector<InputKind::Key> expected = {{0x0D, true}, {0x0D, false}, {0x08, true}, {0x08, false},
                                                {0xA2, true}, {0x41, true},  {0x41, false}, {0xA2, false}};
  EXPECT_EQ(keys(), expected);
  EXPECT_EQ(texts(), (std::vector<std::string>{"hi"}));
  EXPECT_TRUE(mouse().empty());

  // A key held when a dialog opens is let go on the host at once, and only once.
  events.clear();
  keyboard({E::press(GLFW_KEY_DELETE)});
  ui.connect_request = ConnectRequest{"1", "1", std::nullopt};
  keyboard({});
  keyboard({});
  keyboard({E::release(GLFW_KEY_DELETE)});
  EXPECT_EQ(keys(), (std::vector<InputKind::Key>{{0x2E, true}, {0x2E, false}}));
}

TEST_F(SessionPage, RegionPickerDragBecomesACaptureRequest) {
  auto d = [&] { draw(); };
  vs.region_pick_active = true;
  harness.frame(d);
  ImRect p = *item_rect("sec-pick");
  auto at = [&](float fx, float fy) { return ImVec2(p.Min.x + fx * p.GetWidth(), p.Min.y + fy * p.GetHeight()); };
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = at(0.7f, 0.8f);
  harness.frame(d);
  io.MouseDown[0] = true;
  harness.frame(d);
  io.MousePos = at(0.1f, 0.2f);
  harness.frame(d);
  io.MouseDown[0] = false;
  harness.frame(d);
  const action::SetCaptureRegion* picked = testing::last_action<action::SetCaptureRegion>(vs);
  ASSERT_NE(picked, nullptr);
  EXPECT_FALSE(vs.region_pick_active);
  const CaptureRegion& r = picked->region;
  EXPECT_TRUE(r.enabled);
  EXPECT_NEAR(r.x, 192, 1);
  EXPECT_NEAR(r.y, 216, 1);
  EXPECT_NEAR(r.width, 1152, 1);
  EXPECT_NEAR(r.height, 648, 1);
  EXPECT_TRUE(mouse().empty());  // nothing reaches the host while picking
}

TEST_F(SessionPage, DrawerActionsAndTerminalRefusals) {
  auto d = [&] { draw(); };
  harness.frame(d);
  ASSERT_TRUE(harness.click("会话工具", d));
  harness.frame(d);
  ASSERT_TRUE(harness.click("刷新画面", d));
  EXPECT_NE(testing::last_action<action::RequestFullPicture>(vs), nullptr);
  EXPECT_EQ(testing::asked_toast(vs), "已请求重新发送完整画面");

  ASSERT_TRUE(harness.click("远程终端", d));
  EXPECT_EQ(testing::asked_toast(vs), "对端尚未通告权限，旧版主机需升级后使用加密终端");
  port.permissions = HostPermissions{};
  harness.click("远程终端", d);
  EXPECT_EQ(testing::asked_toast(vs), "对端未授予终端权限");
  EXPECT_EQ(testing::last_action<action::OpenTerminal>(vs), nullptr);
  port.permissions->terminal = true;
  harness.click("远程终端", d);
  EXPECT_NE(testing::last_action<action::OpenTerminal>(vs), nullptr);

  ASSERT_TRUE(harness.click("断开连接", d));
  EXPECT_NE(testing::last_action<action::Disconnect>(vs), nullptr);
}

// The page asks for frames only for what moves by itself: a still picture is drawn again when
// the session's threads or the window report a change, the spinner turns until the first
// picture, and a link that stopped answering gets its notice on time.
TEST_F(SessionPage, AStillPictureAsksForNoFrameButTheStallNotices) {
  const struct {
    const char* what;
    SessionPort::Role role;
    bool picture_shown;
    int64_t unanswered_ms;
    std::optional<int> repaint_after_ms;
  } cases[] = {
      {"still picture", SessionPort::Role::kViewer, true, 0, static_cast<int>(kLinkUnansweredMs)},
      {"still picture, pong late", SessionPort::Role::kViewer, true, 1'500, static_cast<int>(kLinkUnansweredMs - 1'500)},
      {"waiting for the first picture", SessionPort::Role::kViewer, false, 0, 16},
      {"host", SessionPort::Role::kHost, false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    port.role = c.role;
    ui.connection.session_info->picture_shown = c.picture_shown;
    port.unanswered_ms = c.unanswered_ms;
    harness.frame([&] { draw(); });
    vs.repaint_after_ms.reset();
    harness.frame([&] { draw(); });
    EXPECT_EQ(vs.repaint_after_ms, c.repaint_after_ms) << c.what;
  }
}

// A host that stopped answering the pings: the picture is dimmed under a notice that counts the
// seconds, the drawer shows no stale round trip, and the page asks for the frame that shows the
// notice on time; an answer clears it.
TEST_F(SessionPage, UnansweredHostShowsAStalledPictureAndNoStaleRoundTrip) {
  auto d = [&] { draw(); };
  port.rtt_ms = 1;
  port.unanswered_ms = 1'200;
  harness.frame(d);
  harness.click("会话工具", d);
  vs.repaint_after_ms.reset();
  harness.frame(d);
  EXPECT_TRUE(testing::drew("往返延迟  1 ms"));
  EXPECT_FALSE(testing::find_drawn("连接无响应，画面已停滞 1 秒").has_value());
  ASSERT_TRUE(vs.repaint_after_ms.has_value());
  EXPECT_LE(*vs.repaint_after_ms, kLinkUnansweredMs - 1'200);

  for (const int64_t unanswered : {int64_t{8'400}, int64_t{45'000}}) {
    port.unanswered_ms = unanswered;
    vs.repaint_after_ms.reset();
    harness.frame(d);
    EXPECT_TRUE(testing::drew("往返延迟  无响应")) << unanswered;
    EXPECT_TRUE(testing::drew("连接无响应，画面已停滞 " + std::to_string(unanswered / 1000) + " 秒")) << unanswered;
    ASSERT_TRUE(vs.repaint_after_ms.has_value());
    EXPECT_LE(*vs.repaint_after_ms, 1000);
  }

  port.unanswered_ms = 300;
  harness.frame(d);
  EXPECT_TRUE(testing::drew("往返延迟  1 ms"));
  for (const std::string& text : testing::drawn()) EXPECT_EQ(text.find("画面已停滞"), std::string::npos) << text;
}

// The drawer's Moonlight buttons fit its width; Tab typed over the picture after a click in the
// drawer goes to the host and does not walk the toolkit's focus into the drawer (where it would
// turn the frame-rate slider into a text field with its text selected and take the keyboard).
TEST_F(SessionPage, DrawerFitsItsButtonsAndLeavesTabToTheRemote) {
  auto d = [&] { draw(); };
  pointer_over_stage();
  ASSERT_TRUE(harness.click("会话工具", d));
  harness.frame(d);
  const float drawer_right = ImGui::GetIO().DisplaySize.x - 10;
  for (const char* label : {"Moonlight 配对", "启动 Moonlight 串流"}) {
    const std::optional<ImRect> button = item_rect(label);
    ASSERT_TRUE(button.has_value()) << label;
    EXPECT_LE(button->Max.x, drawer_right + 0.5f) << label;
    EXPECT_GE(button->GetWidth(), ImGui::CalcTextSize(label).x) << label;
  }

  ASSERT_TRUE(harness.click("高画质", d));  // the drawer now holds the toolkit's focus
  ImGui::GetIO().MousePos = stage().GetCenter();
  harness.frame(d);
  events.clear();
  ImGuiIO& io = ImGui::GetIO();
  io.KeysDown[GLFW_KEY_TAB] = true;
  keyboard({KeyboardEvent::press(GLFW_KEY_TAB)});
  io.KeysDown[GLFW_KEY_TAB] = false;
  keyboard({KeyboardEvent::release(GLFW_KEY_TAB)});
  harness.frame(d);
  EXPECT_EQ(ImGui::GetActiveID(), 0u) << "a drawer field took the keyboard";
  EXPECT_EQ(keys(), (std::vector<InputKind::Key>{{0x09, true}, {0x09, false}}));
  keyboard({KeyboardEvent::typed('x')});
  EXPECT_EQ(texts(), (std::vector<std::string>{"x"}));
}

TEST_F(SessionPage, HighQualityPresetAsksToSaveThePeersSettings) {
  ui.connection.video_settings_key = "987654321";
  auto d = [&] { draw(); };
  harness.frame(d);
  harness.click("会话工具", d);
  harness.frame(d);
  ASSERT_TRUE(harness.click("高画质", d));
  harness.frame(d);  // the click is let go: the change is saved once
  const action::SaveVideoSettings* save = testing::last_action<action::SaveVideoSettings>(vs);
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save->key, "987654321");
  EXPECT_EQ(save->settings.mode, 2);
  EXPECT_EQ(save->settings.bitrate_kbps, 12000u);
  EXPECT_EQ(save->settings.fps, 60);
  size_t saves = 0;
  for (const UiAction& a : vs.actions) saves += std::holds_alternative<action::SaveVideoSettings>(a) ? 1 : 0;
  EXPECT_EQ(saves, 1u);
}

}  // namespace
}  // namespace jx::session_view_test
