// Trusted devices with two instances in one loopback namespace, each on its own Xvfb display,
// reaching each other through the test signal node: B, trusted by A with its device key bound,
// connects without A's dialog; A's user removes B from the trusted list during the session,
// which ends it for good; B's next request brings A's dialog with no right ticked; a change of
// B's rights in A's list ends the running session and the next one carries the new rights.
// And the picture preset B keeps for A is the picture of B's next session, also when B's session
// starts while A still checks B's key.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/clipboard_x11.h"
#include "session/video_settings.h"
#include "signal_node_setup.h"
#include "store/security.h"
#include "store/trust.h"
#include "support/fake_clock.h"
#include "support/signal_node.h"
// Xlib last: its Status macro would hide the store's Status.
#include "program_under_x.h"
#include "two_displays_test_base.h"

namespace jx::trust_two_instances_test {
namespace {

using testing::ProgramInstance;

// A's stored trusted devices (whitelist.txt in its data folder).
TrustedDevices trusted_devices_of(const std::filesystem::path& home) {
  TrustedDevices devices;
  testing::in_data_folder(home, [&] { devices = load_trusted_devices(); });
  return devices;
}

// Whether the check box at the left end of `item` (a box with its label, or a row that starts
// with its box) shows its tick: the accent-coloured mark (blue well above red and green) in the
// box's middle. An unticked box is a light grey square.
bool box_ticked(Display* display, Window window, const PixelRect& item) {
  const int x = item.x + item.height / 2;
  const int y = item.y + item.height / 2;
  int accent = 0;
  for (uint32_t pixel : testing::window_pixels(display, window, PixelRect{x - 8, y - 8, 16, 16})) {
    const int red = static_cast<int>(pixel >> 16 & 0xFF);
    const int green = static_cast<int>(pixel >> 8 & 0xFF);
    const int blue = static_cast<int>(pixel & 0xFF);
    if (blue > 180 && blue - red > 100 && blue - green > 60) ++accent;
  }
  return accent >= 8;
}

// The same for the box named `name` in the latest frame of the program under `home`; false
// when it does not show.
bool box_ticked(Display* display, Window window, const std::filesystem::path& home, std::string_view name) {
  const std::optional<PixelRect> item = testing::wait_for_item(home, name);
  return item.has_value() && box_ticked(display, window, *item);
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

// The rights' boxes in the request dialog and in a trusted device's row of the list (键鼠, 剪贴板,
// 文件, 终端, Sunshine 串流, 端口转发).
constexpr std::string_view kRights[6] = {"键鼠", "剪贴板", "文件", "终端", "Sunshine 串流", "端口转发"};
// Where the pointer rests: the side panel's empty middle, off every control (either window).
constexpr int kRestX = 100;
constexpr int kRestY = 420;
// Where the wheel turns A's settings page: the margin left of the page's column.
constexpr int kWheelX = 222;

class TrustTwoInstances : public testing::TwoDisplaysTest {
 protected:
  TrustTwoInstances() = default;
  // A's screen of the size given.
  TrustTwoInstances(int a_width, int a_height) : TwoDisplaysTest(1280, 800, a_width, a_height) {}

  std::string logs() const {
    return "A:\n" + testing::startup_log(home_a.path()) + "\nA audit:\n" + testing::audit_log(home_a.path()) +
           "\nB:\n" + testing::startup_log(home_b.path());
  }

  // Clicks `name` in A's window as a hand would: the pointer rests on the control until the
  // window has drawn it hovered, then presses and releases. The pointer stays there: a release
  // and a move taken in one frame would lose the click.
  bool press_a(std::string_view name) {
    const std::optional<PixelRect> shown = testing::wait_for_item(home_a.path(), name);
    if (!shown) return false;
    const auto [x, y] = testing::window_to_root(xa, window_a, shown->x + shown->width / 2, shown->y + shown->height / 2);
    testing::move_pointer(xa, x, y);
    testing::wait_for_settled_window(xa, window_a, *shown);
    testing::click_at(xa, x, y);
    return true;
  }
  // Clicks `name` in A's window and waits until the frame shows `then` (drawn, maybe scrolled
  // out of view); rests the pointer and waits for the picture to settle.
  bool click_a(std::string_view name, std::string_view then) {
    if (!press_a(name)) return false;
    if (!testing::wait_for_map(home_a.path(), 0, [&](const testing::ItemMap& map) { return map.find_any(then) != nullptr; })) {
      return false;
    }
    testing::move_pointer(xa, kRestX, kRestY);
    return testing::wait_for_settled_window(xa, window_a);
  }
  // Scrolls A's settings page until `name` shows whole; rests the pointer and waits for the
  // picture to settle.
  bool scroll_a_to(std::string_view name) {
    if (!testing::scroll_item_into_view(xa, window_a, home_a.path(), name, kWheelX, kRestY)) return false;
    testing::move_pointer(xa, kRestX, kRestY);
    return testing::wait_for_settled_window(xa, window_a);
  }

  // A's user, in a session, goes from the session view to the settings page, scrolled until
  // `shown` of the trusted devices' section is in view.
  bool open_settings_in_session(std::string_view shown) {
    return click_a("主界面", "page:设置") && click_a("page:设置", shown) && scroll_a_to(shown);
  }

  // B, just started as `id_b`, waits for its registration and asks A by `id_a` with A's
  // security password.
  void b_asks(testing::SignalNodeProcess& nodes, const std::string& id_b, const std::string& id_a) {
    ASSERT_TRUE(testing::registered_on_node(nodes, id_b)) << logs();
    window_b = testing::find_program_window(xb);
    ASSERT_NE(window_b, 0u);
    ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b));
    ASSERT_TRUE(testing::enter_address_and_password(xb, window_b, home_b.path(), id_a, "secret"));
    ASSERT_TRUE(testing::confirm_password_dialog(xb, window_b, home_b.path()));
  }

  // B asks A again by the ID its field kept, with A's security password.
  bool request_again() {
    XSetInputFocus(xb, window_b, RevertToParent, CurrentTime);
    if (!testing::click_item(xb, window_b, home_b.path(), "连接")) return false;
    if (!testing::focus_password_field(xb, window_b, home_b.path())) return false;
    testing::type_text(xb, "secret");
    return testing::confirm_password_dialog(xb, window_b, home_b.path());
  }

  // Waits until A's request dialog has drawn its boxes: the part of A's window that holds every
  // right's box and the trust box shows a settled picture.
  bool dialog_boxes_drawn() {
    std::optional<PixelRect> area;
    for (std::string_view name : {kRights[0], kRights[1], kRights[2], kRights[3], kRights[4], kRights[5],
                                  std::string_view("trust-toggle")}) {
      const std::optional<PixelRect> item = testing::wait_for_item(home_a.path(), name);
      if (!item) return false;
      if (!area) {
        area = *item;
        continue;
      }
      const int32_t left = std::min(area->x, item->x);
      const int32_t top = std::min(area->y, item->y);
      area = PixelRect{left, top, static_cast<int32_t>(std::max(area->right(), item->right()) - left),
                       static_cast<int32_t>(std::max(area->bottom(), item->bottom()) - top)};
    }
    return testing::wait_for_settled_window(xa, window_a, area);
  }

  // Waits until B's picture shows A's red window; its box on B's screen goes to `box`.
  bool b_sees_a(int box[4]) {
    return testing::eventually(
        [&] { return testing::count_red_pixels_in_item(xb, window_b, home_b.path(), "stage", box) >= 200; });
  }
  // Waits until B's window has left the session view: no picture, B's side panel back.
  bool b_left_session() {
    return testing::eventually([&] {
      const testing::ItemMap map = testing::read_item_map(home_b.path());
      return map.find("stage") == nullptr && map.find("page:远程控制") != nullptr;
    });
  }
  // B opens its session tools, whose connection panel names the rights A granted the session.
  void b_opens_session_tools() {
    EXPECT_TRUE(testing::click_item(xb, window_b, home_b.path(), "会话工具"));
    EXPECT_TRUE(testing::wait_for_item(home_b.path(), "收起工具"));
    EXPECT_TRUE(testing::wait_for_settled_window(xb, window_b));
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
  testing::in_data_folder(home_a.path(), [&] { ASSERT_TRUE(set_security_password("secret", machine_clock()).ok()); });
  testing::write_node_profile(home_a.path(), nodes->address(0));
  testing::write_node_profile(home_b.path(), nodes->address(0));

  // On A, outside the program's window: a red block for B to see, which notes button presses.
  const Window red_a = testing::create_filled_window(xa, 1060, 680, 180, 100, 0xFF0000);
  ProgramInstance a(display_a.name(), home_a.path());
  std::string id_a;
  ASSERT_TRUE(testing::eventually([&] { return (id_a = testing::device_id_of(home_a.path())).size() == 9; }));
  ASSERT_TRUE(testing::host_registered_on_node(*nodes, id_a, home_a.path())) << logs();
  window_a = testing::find_program_window(xa);
  ASSERT_NE(window_a, 0u);
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a));

  // 1. B connects by A's ID with A's password: the trusted device with its key bound comes in
  // without A's dialog.
  ProgramInstance b(display_b.name(), home_b.path());
  ASSERT_NO_FATAL_FAILURE(b_asks(*nodes, id_b, id_a));
  int box[4] = {0, 0, 0, 0};
  ASSERT_TRUE(b_sees_a(box)) << logs();
  testing::screenshot(display_b.name(), "trust_1_b_sees_a.png");
  ASSERT_TRUE(testing::eventually([&] {
    return testing::audit_log(home_a.path()).find("开始共享屏幕") != std::string::npos;
  })) << logs();
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a));
  testing::screenshot(display_a.name(), "trust_1_a_shares_without_dialog.png");
  EXPECT_EQ(testing::audit_log(home_a.path()).find("接受连接请求"), std::string::npos) << logs();
  // A shows its session view without the request dialog.
  EXPECT_EQ(testing::read_item_map(home_a.path()).find("接受"), nullptr);

  // 2. During the session A's user removes B from the trusted list: the session ends for good.
  ASSERT_TRUE(open_settings_in_session("管理")) << logs();
  ASSERT_TRUE(click_a("管理", "trust-remove-0"));
  ASSERT_TRUE(scroll_a_to("trust-remove-0"));
  testing::screenshot(display_a.name(), "trust_2_a_list_in_session.png");
  // The removal is waited for in A's audit log: its toast lives 3 s of real time, which A, starved
  // by a loaded machine, may spend without drawing it.
  ASSERT_TRUE(press_a("trust-remove-0"));
  ASSERT_TRUE(testing::eventually([&] {
    return testing::audit_log(home_a.path()).find("撤销设备信任  " + id_b + "\n") != std::string::npos;
  })) << logs();
  testing::screenshot(display_a.name(), "trust_2_a_revoked_toast.png");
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
  ASSERT_TRUE(request_again());
  ASSERT_TRUE(nodes->wait_event(testing::starts_with("connect 0 "), events_before).has_value()) << logs();
  EXPECT_FALSE(resume_requested(*nodes));
  // From here B's request waits for A's user only as long as a stage of B's connect may last:
  // up to the accept the test waits on the dialog's own controls only, never for A's whole
  // window to stand still (something else in it may still be moving on a starved machine).
  ASSERT_TRUE(testing::wait_for_item(home_a.path(), "接受")) << logs();
  testing::move_pointer(xa, 900, 600);
  ASSERT_TRUE(dialog_boxes_drawn()) << logs();
  for (std::string_view right : kRights) EXPECT_FALSE(box_ticked(xa, window_a, home_a.path(), right)) << right;
  EXPECT_FALSE(box_ticked(xa, window_a, home_a.path(), "trust-toggle"));
  testing::screenshot(display_a.name(), "trust_3_a_dialog_no_rights.png");

  // A's user grants "剪贴板", trusts the device and accepts.
  ASSERT_TRUE(press_a("剪贴板"));
  ASSERT_TRUE(testing::eventually([&] { return box_ticked(xa, window_a, home_a.path(), "剪贴板"); }));
  ASSERT_TRUE(press_a("trust-toggle"));
  ASSERT_TRUE(testing::eventually([&] { return box_ticked(xa, window_a, home_a.path(), "trust-toggle"); }));
  testing::screenshot(display_a.name(), "trust_3_a_dialog_clipboard_trusted.png");
  ASSERT_TRUE(press_a("接受"));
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
  ASSERT_TRUE(open_settings_in_session("trust-0-键鼠")) << logs();
  testing::screenshot(display_a.name(), "trust_4_a_list_clipboard_only.png");
  EXPECT_FALSE(box_ticked(xa, window_a, home_a.path(), "trust-0-键鼠"));
  EXPECT_TRUE(box_ticked(xa, window_a, home_a.path(), "trust-0-剪贴板"));
  // The change is waited for in A's store (its toast lives 3 s of real time, see above).
  ASSERT_TRUE(press_a("trust-0-键鼠"));
  HostPermissions input_and_clipboard = clipboard_only;
  input_and_clipboard.input = true;
  ASSERT_TRUE(testing::eventually([&] {
    return trusted_devices_of(home_a.path())[id_b] == TrustRecord{input_and_clipboard, key_b};
  })) << logs();
  testing::screenshot(display_a.name(), "trust_4_a_rights_changed.png");
  testing::move_pointer(xa, kRestX, kRestY);
  ASSERT_TRUE(b_left_session()) << logs();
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

// B keeps "低延迟" (720p, 2 Mbps, 60 fps) for A, whose screen is 1920 × 1080, and A trusts B's
// device key: B's session starts, and sends its picture request, while A still checks that key.
class KeptPreset : public TrustTwoInstances {
 protected:
  KeptPreset() : TrustTwoInstances(1920, 1080) {}

  // The text of B's tools bar that names the picture it receives ("实际 …"), or "".
  std::string b_actual() const {
    const testing::ItemMap map = testing::read_item_map(home_b.path());
    const testing::MappedItem* actual = map.find_prefix("实际 ");
    return actual ? actual->name : std::string();
  }
};

TEST_F(KeptPreset, TheKeptPresetIsThePictureOfTheNextSession) {
  auto nodes_started = testing::SignalNodeProcess::start(1);
  ASSERT_TRUE(nodes_started.ok()) << nodes_started.error().text;
  std::unique_ptr<testing::SignalNodeProcess> nodes = std::move(nodes_started).value();

  const std::string id_a = "824613579";
  const std::string id_b = "913572468";
  testing::in_data_folder(home_a.path(), [&] {
    std::ofstream(identity_file_path()) << "{\"id\":\"" << id_a << "\"}";
    ASSERT_TRUE(set_security_password("secret", machine_clock()).ok());
  });
  HostPermissions watch_only;
  testing::trust_viewer_key(home_a.path(), home_b.path(), id_b, watch_only);
  // What the editor stores when "低延迟" is picked for A in B's session tools.
  VideoSettings low_latency;
  low_latency.mode = 0;
  low_latency.quality = 0;
  low_latency.max_edge = 1280;
  low_latency.bitrate_kbps = 2000;
  low_latency.fps = 60;
  testing::in_data_folder(home_b.path(), [&] { ASSERT_TRUE(save_video_settings(id_a, low_latency).ok()); });
  testing::write_node_profile(home_a.path(), nodes->address(0));
  testing::write_node_profile(home_b.path(), nodes->address(0));

  ProgramInstance a(display_a.name(), home_a.path());
  ASSERT_TRUE(testing::host_registered_on_node(*nodes, id_a, home_a.path())) << logs();
  ProgramInstance b(display_b.name(), home_b.path());
  ASSERT_NO_FATAL_FAILURE(b_asks(*nodes, id_b, id_a));

  // B's tools bar names the kept target, and the picture that arrives is of that size.
  ASSERT_TRUE(testing::wait_for_item(home_b.path(), "目标 720p · 2 Mbps")) << logs();
  EXPECT_TRUE(testing::eventually([&] { return b_actual().starts_with("实际 1280 × 720 "); }))
      << b_actual() << "\n" << logs();
  ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b));
  testing::screenshot(display_b.name(), "kept_preset_b_gets_720p.png");
  EXPECT_EQ(testing::audit_log(home_a.path()).find("接受连接请求"), std::string::npos) << "admitted without a dialog";
  EXPECT_FALSE(a.wait_exit(0).has_value());
  EXPECT_FALSE(b.wait_exit(0).has_value());
}

}  // namespace
}  // namespace jx::trust_two_instances_test
