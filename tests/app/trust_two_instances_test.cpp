// Trusted devices with two instances in one loopback namespace, each on its own Xvfb display,
// reaching each other through the test signal node: B, trusted by A with its device key bound,
// connects without A's dialog; A's user removes B from the trusted list during the session,
// which ends it for good; B's next request brings A's dialog with no right ticked; a change of
// B's rights in A's list ends the running session and the next one carries the new rights.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/clipboard_x11.h"
#include "signal_node_setup.h"
#include "store/security.h"
#include "store/trust.h"
#include "support/signal_node.h"
// Xlib last: its Status macro would hide the store's Status.
#include "program_under_x.h"
#include "two_displays_test_base.h"

namespace jx::trust_two_instances_test {
namespace {

using testing::ProgramInstance;

// The part of the main window above the toasts, which come and go on their own time: the request
// dialog shows there.
constexpr PixelRect kAboveToasts{0, 0, 1000, 540};
// The part of the page area right of the side panel and above the toasts: it changes only with
// the page (the side panel's status chip shows the node's changing round-trip time).
constexpr PixelRect kPageArea{210, 40, 790, 500};

// A's stored trusted devices (whitelist.txt in its data folder).
TrustedDevices trusted_devices_of(const std::filesystem::path& home) {
  TrustedDevices devices;
  testing::in_data_folder(home, [&] { devices = load_trusted_devices(); });
  return devices;
}

// Whether the check box centred at (x, y) of `window` shows its tick: the accent-coloured mark
// (blue well above red and green) in the box's middle. An unticked box is a light grey square.
bool box_ticked(Display* display, Window window, int x, int y) {
  int accent = 0;
  for (uint32_t pixel : testing::window_pixels(display, window, PixelRect{x - 8, y - 8, 16, 16})) {
    const int red = static_cast<int>(pixel >> 16 & 0xFF);
    const int green = static_cast<int>(pixel >> 8 & 0xFF);
    const int blue = static_cast<int>(pixel & 0xFF);
    if (blue > 180 && blue - red > 100 && blue - green > 60) ++accent;
  }
  return accent >= 8;
}

// The button presses `window` has been sent since the last call (the test's connection selected
// them when it made the window).
int take_button_presses(Display* display, Window window) {
  XSync(display, False);
  int presses = 0;
  XEvent event;
  while (XCheckTypedWindowEvent(display, window, ButtonPress, &event)) ++presses;
  return presses;
}

// Whether the node saw a resume request (kind 34): "relay K #C 34 ...".
bool resume_requested(const testing::SignalNodeProcess& nodes) {
  return !nodes
              .events([](std::string_view line) {
                return line.rfind("relay ", 0) == 0 && line.find(" 34 ") != std::string_view::npos;
              })
              .empty();
}

// Places in A's 1000 × 660 window at the program's default size. The session tools bar: "主界面".
constexpr int kMainPagesX = 208;
constexpr int kSessionToolsX = 132;  // "会话工具", on B
constexpr int kToolsBarY = 72;
// The side panel's "设置", 61 points above the window's bottom.
constexpr int kSettingsItemX = 100;
constexpr int kSettingsItemY = 660 - 61;
// The settings page scrolled to its end: the security section's last row "信任的设备" with its
// "管理", and once the list of one device is open and scrolled to the end again, that device's
// "移除" and its six right check boxes (键鼠, 剪贴板, 文件, 终端, Sunshine 串流, 端口转发).
constexpr int kManageX = 907;
constexpr int kManageY = 464;
constexpr int kRemoveX = 915;
constexpr int kRemoveY = 440;
constexpr int kListRightsY = 471;
constexpr int kListRightsX[6] = {265, 337, 422, 494, 566, 698};
// The request dialog (392 × 308, centred): its right check boxes in two rows (the same order),
// the trust row's box and "接受".
constexpr int kDialogRights[6][2] = {{338, 328}, {410, 328}, {495, 328}, {567, 328}, {338, 364}, {470, 364}};
constexpr int kTrustToggleX = 333;
constexpr int kTrustToggleY = 387;
constexpr int kAcceptX = 634;
constexpr int kAcceptY = 451;
// Where the pointer rests: the side panel's empty middle, off every control (either window).
constexpr int kRestX = 100;
constexpr int kRestY = 420;
// B's remote-control page: "连接" beside the kept ID, the password dialog's field and "连接".
constexpr int kConnectX = 537;
constexpr int kConnectY = 316;
constexpr int kPasswordFieldX = 500;
constexpr int kPasswordFieldY = 331;
constexpr int kDialogConnectX = 429;
constexpr int kDialogConnectY = 394;
// The side panel's fill in the light theme: shown only with the main pages, not in a session.
constexpr uint32_t kSidePanel = 0xFAFBFC;

class TrustTwoInstances : public testing::TwoDisplaysTest {
 protected:
  std::string logs() const {
    return "A:\n" + testing::startup_log(home_a.path()) + "\nA audit:\n" + testing::audit_log(home_a.path()) +
           "\nB:\n" + testing::startup_log(home_b.path());
  }

  // Clicks (x, y) in A's window as a hand would: the pointer rests on the control until the
  // window has drawn it hovered, then presses and releases. The pointer stays there: a release
  // and a move taken in one frame would lose the click.
  void press_a(int x, int y) {
    testing::move_pointer(xa, x, y);
    testing::wait_for_settled_window(xa, window_a, PixelRect{x - 40, y - 20, 80, 40});
    testing::click_at(xa, x, y);
  }
  // Clicks (x, y) in A's window, waits for the page area to change, rests the pointer and
  // waits for the picture to settle.
  bool click_a(int x, int y) {
    testing::move_pointer(xa, x, y);
    testing::wait_for_settled_window(xa, window_a);
    const std::vector<uint32_t> before = testing::window_pixels(xa, window_a, kPageArea);
    testing::click_at(xa, x, y);
    if (!testing::wait_for_window_change(xa, window_a, before, kPageArea)) return false;
    testing::move_pointer(xa, kRestX, kRestY);
    return testing::wait_for_settled_window(xa, window_a);
  }

  // Turns the wheel over A's page until its end; all the notches of one turn land in one frame,
  // so the first picture that moved is the end.
  bool scroll_a_to_end() {
    const std::vector<uint32_t> before = testing::window_pixels(xa, window_a, kPageArea);
    testing::turn_wheel(xa, 222, kRestY, 40);  // the margin left of the page's column
    if (!testing::wait_for_window_change(xa, window_a, before, kPageArea, 0.05)) return false;
    testing::move_pointer(xa, kRestX, kRestY);
    return testing::wait_for_settled_window(xa, window_a);
  }

  // Waits until A's window shows a toast: the dark pill 64 points above the window's bottom,
  // at full strength, fills the middle of its line (a page shows nothing that dark there).
  bool a_shows_toast() {
    return testing::eventually([&] {
      int dark = 0;
      for (uint32_t pixel : testing::window_pixels(xa, window_a, PixelRect{470, 588, 60, 16})) {
        if ((pixel >> 16 & 0xFF) < 60 && (pixel >> 8 & 0xFF) < 60 && (pixel & 0xFF) < 60) ++dark;
      }
      return dark >= 400;
    });
  }

  // A's user, in a session, goes from the session view to the settings page's end.
  bool open_settings_end_in_session() {
    return click_a(kMainPagesX, kToolsBarY) && click_a(kSettingsItemX, kSettingsItemY) && scroll_a_to_end();
  }

  // B asks A again by the ID its field kept, with A's security password. The password dialog's
  // mask darkens B's whole window.
  bool request_again() {
    const std::vector<uint32_t> page = testing::window_pixels(xb, window_b, kAboveToasts);
    XSetInputFocus(xb, window_b, RevertToParent, CurrentTime);
    testing::click_at(xb, kConnectX, kConnectY);
    if (!testing::wait_for_window_change(xb, window_b, page, kAboveToasts, 0.5)) return false;
    testing::click_at(xb, kPasswordFieldX, kPasswordFieldY);
    testing::type_text(xb, "secret");
    testing::click_at(xb, kDialogConnectX, kDialogConnectY);
    return true;
  }

  // Waits until B's window shows A's red window; its box on B's screen goes to `box`.
  bool b_sees_a(int box[4]) {
    return testing::eventually([&] { return testing::count_red_pixels(xb, 0, 0, 1000, 660, box) >= 200; });
  }
  // Waits until B's window has left the session view: no red, B's side panel back.
  bool b_left_session() {
    int box[4];
    return testing::eventually([&] {
      return testing::count_red_pixels(xb, 0, 0, 1000, 660, box) == 0 &&
             testing::window_pixel(xb, window_b, kRestX, kRestY) == kSidePanel;
    });
  }
  // B opens its session tools, whose connection panel names the rights A granted the session.
  void b_opens_session_tools() {
    const std::vector<uint32_t> before = testing::window_pixels(xb, window_b);
    testing::click_at(xb, kSessionToolsX, kToolsBarY);
    EXPECT_TRUE(testing::wait_for_window_change(xb, window_b, before, std::nullopt, 0.05));
  }
  // B clicks the middle of A's red window as B's window shows it.
  void b_clicks_red(const int box[4]) {
    XSetInputFocus(xb, window_b, RevertToParent, CurrentTime);
    XSync(xb, False);
    testing::click_at(xb, (box[0] + box[2]) / 2, (box[1] + box[3]) / 2);
  }

  Window window_a = 0;
  Window window_b = 0;
};

TEST_F(TrustTwoInstances, RemovalAndRightsChangesEndTheTrustedSession) {
  auto nodes_started = testing::SignalNodeProcess::start(1);
  ASSERT_TRUE(nodes_started.ok()) << nodes_started.error().text;
  std::unique_ptr<testing::SignalNodeProcess> nodes = std::move(nodes_started).value();

  // B's ID and device key; A trusts B with that key bound and no right, and has a security
  // password.
  const std::string id_b = "913572468";
  const Key32 key_b = testing::trust_viewer_key(home_a.path(), home_b.path(), id_b, HostPermissions{});
  testing::in_data_folder(home_a.path(), [&] { ASSERT_TRUE(set_security_password("secret").ok()); });
  testing::write_node_profile(home_a.path(), nodes->address(0));
  testing::write_node_profile(home_b.path(), nodes->address(0));

  // On A, outside the program's window: a red block for B to see, which notes button presses.
  const Window red_a = testing::create_filled_window(xa, 1060, 680, 180, 100, 0xFF0000);
  ProgramInstance a(display_a.name(), home_a.path());
  std::string id_a;
  ASSERT_TRUE(testing::eventually([&] { return (id_a = testing::device_id_of(home_a.path())).size() == 9; }));
  ASSERT_TRUE(testing::registered_on_node(*nodes, id_a)) << logs();
  window_a = testing::find_program_window(xa);
  ASSERT_NE(window_a, 0u);
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a));

  // 1. B connects by A's ID with A's password: the trusted device with its key bound comes in
  // without A's dialog.
  ProgramInstance b(display_b.name(), home_b.path());
  ASSERT_TRUE(testing::registered_on_node(*nodes, id_b)) << logs();
  window_b = testing::find_program_window(xb);
  ASSERT_NE(window_b, 0u);
  ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b));
  ASSERT_TRUE(testing::enter_address_and_password(xb, window_b, id_a, "secret"));
  testing::click_at(xb, kDialogConnectX, kDialogConnectY);
  int box[4] = {0, 0, 0, 0};
  ASSERT_TRUE(b_sees_a(box)) << logs();
  testing::screenshot(display_b.name(), "trust_1_b_sees_a.png");
  ASSERT_TRUE(testing::eventually([&] {
    return testing::audit_log(home_a.path()).find("开始共享屏幕") != std::string::npos;
  })) << logs();
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a));
  testing::screenshot(display_a.name(), "trust_1_a_shares_without_dialog.png");
  EXPECT_EQ(testing::audit_log(home_a.path()).find("接受连接请求"), std::string::npos) << logs();
  // A shows its session view, undimmed: the title bar is plain white (the dialog's mask would
  // darken it).
  EXPECT_EQ(testing::window_pixel(xa, window_a, 500, 30), 0xFFFFFFu);

  // 2. During the session A's user removes B from the trusted list: the session ends for good.
  ASSERT_TRUE(open_settings_end_in_session()) << logs();
  ASSERT_TRUE(click_a(kManageX, kManageY));
  ASSERT_TRUE(scroll_a_to_end());
  testing::screenshot(display_a.name(), "trust_2_a_list_in_session.png");
  press_a(kRemoveX, kRemoveY);
  ASSERT_TRUE(a_shows_toast()) << logs();  // "已撤销设备信任"
  testing::screenshot(display_a.name(), "trust_2_a_revoked_toast.png");
  ASSERT_TRUE(testing::eventually([&] {
    return testing::audit_log(home_a.path()).find("撤销设备信任  " + id_b + "\n") != std::string::npos;
  })) << logs();
  EXPECT_EQ(trusted_devices_of(home_a.path()).count(id_b), 0u);
  EXPECT_EQ(testing::read_text(home_a.path() / "data" / "chenglan-remote" / "whitelist.txt").find(id_b),
            std::string::npos);
  ASSERT_TRUE(b_left_session()) << logs();
  ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b));
  testing::screenshot(display_b.name(), "trust_2_b_back_without_resume.png");
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a));
  testing::screenshot(display_a.name(), "trust_2_a_after_removal.png");

  // 3. B's next request: A's dialog, no right ticked. A waiting for the old session to resume
  // would turn it away as busy; B asking to resume would have reached the node before its new
  // request, on the same link.
  const size_t events_before = nodes->event_count();
  const std::vector<uint32_t> before_request = testing::window_pixels(xa, window_a, kAboveToasts);
  ASSERT_TRUE(request_again());
  ASSERT_TRUE(nodes->wait_event(testing::starts_with("connect 0 "), events_before).has_value()) << logs();
  EXPECT_FALSE(resume_requested(*nodes));
  ASSERT_TRUE(testing::wait_for_window_change(xa, window_a, before_request, kAboveToasts, 0.5)) << logs();
  testing::move_pointer(xa, 900, 600);
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a));
  testing::screenshot(display_a.name(), "trust_3_a_dialog_no_rights.png");
  for (const auto& [x, y] : kDialogRights) EXPECT_FALSE(box_ticked(xa, window_a, x, y)) << x << "," << y;
  EXPECT_FALSE(box_ticked(xa, window_a, kTrustToggleX, kTrustToggleY));

  // A's user grants "剪贴板", trusts the device and accepts.
  press_a(kDialogRights[1][0], kDialogRights[1][1]);
  ASSERT_TRUE(testing::eventually([&] { return box_ticked(xa, window_a, kDialogRights[1][0], kDialogRights[1][1]); }));
  press_a(kTrustToggleX, kTrustToggleY);
  ASSERT_TRUE(testing::eventually([&] { return box_ticked(xa, window_a, kTrustToggleX, kTrustToggleY); }));
  testing::move_pointer(xa, 900, 600);
  testing::wait_for_settled_window(xa, window_a, kAboveToasts);
  testing::screenshot(display_a.name(), "trust_3_a_dialog_clipboard_trusted.png");
  press_a(kAcceptX, kAcceptY);
  ASSERT_TRUE(b_sees_a(box)) << logs();
  ASSERT_TRUE(testing::eventually([&] {
    return testing::audit_log(home_a.path()).find("已绑定可信设备密钥") != std::string::npos;
  })) << logs();
  HostPermissions clipboard_only;
  clipboard_only.clipboard = true;
  EXPECT_EQ(trusted_devices_of(home_a.path())[id_b], (TrustRecord{clipboard_only, key_b}));

  // 4. This session carries "剪贴板" but no input right: B's click on A's red window is dropped.
  // A's user ticks "键鼠" in B's row: the session ends, and B's next session, admitted without a
  // dialog, carries the new right: B's click reaches A's red window, the first press it got.
  b_clicks_red(box);
  b_opens_session_tools();
  testing::screenshot(display_b.name(), "trust_4_b_tools_clipboard_only.png");
  // B's frames took the click before the drawer opened, and sent it then. A text copied on B
  // afterwards follows it on the same link and reaches A's clipboard (the session's right):
  // A's host has taken the click by then, and dropped it.
  Result<std::unique_ptr<Clipboard>> clipboard_b = create_x11_clipboard(display_b.name());
  ASSERT_TRUE(clipboard_b.ok()) << clipboard_b.error().text;
  (*clipboard_b)->set_text("trust-clipboard-from-b");
  ASSERT_TRUE(testing::eventually([&] { return testing::read_clipboard(xa, 1'000) == "trust-clipboard-from-b"; }))
      << logs();
  EXPECT_EQ(take_button_presses(xa, red_a), 0);
  ASSERT_TRUE(open_settings_end_in_session()) << logs();
  testing::screenshot(display_a.name(), "trust_4_a_list_clipboard_only.png");
  EXPECT_FALSE(box_ticked(xa, window_a, kListRightsX[0], kListRightsY));
  EXPECT_TRUE(box_ticked(xa, window_a, kListRightsX[1], kListRightsY));
  press_a(kListRightsX[0], kListRightsY);
  ASSERT_TRUE(a_shows_toast()) << logs();  // "已更新权限；该设备需重新连接"
  testing::screenshot(display_a.name(), "trust_4_a_rights_changed.png");
  testing::move_pointer(xa, kRestX, kRestY);
  ASSERT_TRUE(b_left_session()) << logs();
  HostPermissions input_and_clipboard = clipboard_only;
  input_and_clipboard.input = true;
  EXPECT_TRUE(testing::eventually([&] {
    return trusted_devices_of(home_a.path())[id_b] == TrustRecord{input_and_clipboard, key_b};
  }));
  ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b));
  testing::screenshot(display_b.name(), "trust_4_b_back.png");

  ASSERT_TRUE(request_again());
  ASSERT_TRUE(b_sees_a(box)) << logs();
  ASSERT_TRUE(testing::eventually([&] {
    return testing::occurrences(testing::audit_log(home_a.path()), "开始共享屏幕") == 3;
  })) << logs();
  b_clicks_red(box);
  int presses = 0;
  ASSERT_TRUE(testing::eventually([&] { return (presses += take_button_presses(xa, red_a)) > 0; })) << logs();
  EXPECT_EQ(presses, 1);
  b_opens_session_tools();
  testing::screenshot(display_b.name(), "trust_4_b_tools_input_and_clipboard.png");
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a));
  testing::screenshot(display_a.name(), "trust_4_a_shares_without_dialog.png");
  EXPECT_EQ(testing::occurrences(testing::audit_log(home_a.path()), "接受连接请求"), 1u) << logs();
  EXPECT_FALSE(resume_requested(*nodes));
  EXPECT_FALSE(a.wait_exit(0).has_value());
  EXPECT_FALSE(b.wait_exit(0).has_value());
}

}  // namespace
}  // namespace jx::trust_two_instances_test
