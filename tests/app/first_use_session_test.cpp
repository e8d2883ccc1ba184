// A first real session between two instances, each on its own Xvfb display in one loopback
// namespace: B, trusted by A with its device key bound, reaches A by its ID through the test
// signal node with A's security password, and sees A's screen (a red window there). Then:
// B's own client lock leaves B's outgoing session alone; 20 key taps of no length typed on B
// reach an xterm on A whole and in order; a host that stops answering shows on B as a stalled
// picture, and the notice goes when it answers again. B reaching A by address sees a window
// opened over A's program window, which A's picture blanks only where it is seen.

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lock_settings_data.h"
#include "platform/process_launcher.h"
#include "signal_node_setup.h"
#include "store/security.h"
#include "support/fake_clock.h"
#include "support/signal_node.h"
// Xlib last: its Status macro would hide the store's Status.
#include "program_under_x.h"
#include "two_displays_test_base.h"
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <X11/Xutil.h>

namespace jx::first_use_session_test {
namespace {

using testing::ProgramInstance;

constexpr std::string_view kSessionLockAudit = "安全锁定  远程协助期间自动锁定";
// The fill of the stalled-picture notice (the palette's warning background), light and dark.
constexpr uint32_t kNoticeFill[2] = {0xFDF3E3, 0x2C2418};
// The start of the stalled-picture notice ("连接无响应，画面已停滞 N 秒").
constexpr std::string_view kStalledNotice = "连接无响应";
// Where A's red window stands on A's screen, beside the program's window.
constexpr PixelRect kRedBlock{1060, 680, 180, 100};

bool is_green(uint32_t pixel) {
  return ((pixel >> 16) & 0xFF) < 70 && ((pixel >> 8) & 0xFF) > 180 && (pixel & 0xFF) < 70;
}
// Blanked to black: the colour of the host program window's session page (15, 20, 29) does not pass.
bool is_black(uint32_t pixel) { return ((pixel >> 16) & 0xFF) < 8 && ((pixel >> 8) & 0xFF) < 8 && (pixel & 0xFF) < 8; }

// Taps each key of `keysyms`, all sent at once: each tap's press and release carry the same X
// time (a tap of no length), and the server spaces the taps 2 ms apart, much less than a frame.
// (The window system takes two presses of one key at the very same time for a duplicate made by
// an input method and drops the second; no hand types the same key twice within a millisecond.)
void tap_keys(Display* display, const std::vector<KeySym>& keysyms) {
  for (size_t i = 0; i < keysyms.size(); ++i) {
    const KeyCode code = XKeysymToKeycode(display, keysyms[i]);
    XTestFakeKeyEvent(display, code, True, i == 0 ? CurrentTime : 2);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
  }
  XSync(display, False);
}

// The keysyms that type `text` (letters in lower case and digits).
std::vector<KeySym> keysyms_of(const std::string& text) {
  std::vector<KeySym> keys;
  for (char c : text) keys.push_back(static_cast<KeySym>(static_cast<unsigned char>(c)));
  return keys;
}

class FirstUseSession : public testing::TwoDisplaysTest {
 protected:
  // Starts A and B and connects B to A; B gets the rights `rights` from A's trust record.
  // `viewer_lock`: B has a security password and its client lock on, with the lock during remote
  // sessions left at its default (on). `dark_viewer`: B is switched to the dark theme first.
  // `taps`: the ID, the password and both Enter keys are typed as zero-length taps, each press and
  // release together, the whole text at once.
  void connect(const HostPermissions& rights, bool viewer_lock, bool dark_viewer = false, bool taps = false) {
    auto started = testing::SignalNodeProcess::start(1);
    ASSERT_TRUE(started.ok()) << started.error().text;
    nodes = std::move(started).value();
    testing::trust_viewer_key(home_a.path(), home_b.path(), kViewerId, rights);
    testing::in_data_folder(home_a.path(), [] { ASSERT_TRUE(set_security_password("secret", machine_clock()).ok()); });
    if (viewer_lock) testing::write_lock_settings(home_b.path(), "mine", false);
    testing::write_node_profile(home_a.path(), nodes->address(0));
    testing::write_node_profile(home_b.path(), nodes->address(0));
    testing::create_filled_window(xa, kRedBlock.x, kRedBlock.y, kRedBlock.width, kRedBlock.height,
                                  0xFF0000);  // what B looks for on A's screen

    a.emplace(display_a.name(), home_a.path());
    std::string id_a;
    ASSERT_TRUE(testing::eventually([&] { return (id_a = testing::device_id_of(home_a.path())).size() == 9; }));
    ASSERT_TRUE(testing::host_registered_on_node(*nodes, id_a, home_a.path())) << testing::startup_log(home_a.path());
    b.emplace(display_b.name(), home_b.path());
    ASSERT_TRUE(testing::registered_on_node(*nodes, kViewerId)) << testing::startup_log(home_b.path());
    window_b = testing::find_program_window(xb);
    ASSERT_NE(window_b, 0u);
    ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b));
    if (dark_viewer) {
      ASSERT_TRUE(testing::switch_theme(xb, window_b, home_b.path()));
    }
    if (taps) {
      // The connect field, then the password dialog that Enter opens, which takes the keyboard.
      XSetInputFocus(xb, window_b, RevertToParent, CurrentTime);
      ASSERT_TRUE(testing::click_item(xb, window_b, home_b.path(), "remote-id-input"));
      testing::move_pointer(xb, 100, 420);
      std::vector<KeySym> keys = keysyms_of(id_a);
      keys.push_back(XK_Return);
      tap_keys(xb, keys);
      ASSERT_TRUE(testing::wait_for_item(home_b.path(), "dlg-pwd-input")) << "Enter did not open the dialog";
      keys = keysyms_of("secret");
      keys.push_back(XK_Return);
      tap_keys(xb, keys);
      ASSERT_TRUE(testing::eventually([&] { return red_on_b() >= 200; })) << logs();
      return;
    }
    ASSERT_TRUE(testing::enter_address_and_password(xb, window_b, home_b.path(), id_a, "secret"));
    // Enter in the password field connects; held until B shows A's screen.
    ASSERT_TRUE(testing::hold_key_until(xb, XK_Return, [&] { return red_on_b() >= 200; }))
        << "B:\n" << testing::startup_log(home_b.path()) << "A:\n" << testing::startup_log(home_a.path());
  }

  // A's red window in B's picture; its bounding box on B's screen goes to `box` when given.
  int red_on_b(int* box = nullptr) {
    int own[4] = {0, 0, 0, 0};
    return testing::count_red_pixels_in_item(xb, window_b, home_b.path(), "stage", box != nullptr ? box : own);
  }

  // Pixels of the notice's fill around its text, when B's latest frame shows the notice.
  int notice_pixels_on_b(bool dark) {
    const testing::ItemMap map = testing::read_item_map(home_b.path());
    const testing::MappedItem* notice = map.find_prefix(kStalledNotice);
    if (notice == nullptr) return 0;
    int count = 0;
    for (uint32_t pixel : testing::window_pixels(xb, window_b, notice->visible)) {
      count += pixel == kNoticeFill[dark ? 1 : 0] ? 1 : 0;
    }
    return count;
  }

  std::string logs() {
    return "B:\n" + testing::startup_log(home_b.path()) + "A:\n" + testing::startup_log(home_a.path());
  }

  static constexpr const char* kViewerId = "913572468";
  std::unique_ptr<testing::SignalNodeProcess> nodes;
  std::optional<ProgramInstance> a;
  std::optional<ProgramInstance> b;
  Window window_b = 0;
};

// The viewer's own client lock does not lock the viewer during its outgoing session: nothing
// is audited, and B keeps showing A's screen (a locked B would hide it behind its card).
TEST_F(FirstUseSession, ViewersOwnLockLeavesItsOutgoingSessionAlone) {
  connect(HostPermissions{}, true);
  ASSERT_FALSE(HasFatalFailure());
  // The lock would come back every frame: still no lock after many frames of the session.
  ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b));
  testing::screenshot(display_b.name(), "first_use_viewer_not_locked.png");
  EXPECT_GE(red_on_b(), 200) << "B hid the session";
  EXPECT_EQ(testing::audit_log(home_b.path()).find(kSessionLockAudit), std::string::npos)
      << testing::audit_log(home_b.path());
  EXPECT_EQ(testing::startup_log(home_b.path()).find("安全锁定"), std::string::npos) << logs();
}

// What a tap of each key of `keys` writes into a raw terminal.
struct Tap {
  KeySym key;
  char byte;
};
constexpr Tap kTaps[] = {{XK_a, 'a'}, {XK_Return, '\r'}, {XK_b, 'b'}, {XK_Tab, '\t'},    {XK_c, 'c'},
                         {XK_Escape, '\x1b'}, {XK_d, 'd'}, {XK_Return, '\r'}, {XK_e, 'e'}, {XK_Tab, '\t'},
                         {XK_f, 'f'}, {XK_Escape, '\x1b'}, {XK_g, 'g'}, {XK_Return, '\r'}, {XK_h, 'h'},
                         {XK_Tab, '\t'}, {XK_i, 'i'}, {XK_Escape, '\x1b'}, {XK_j, 'j'}, {XK_Return, '\r'}};

// The xterm titled `title` on `display` (a top-level window of the root), or 0.
Window find_titled_window(Display* display, const std::string& title) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name != nullptr) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// 20 taps, each a press and a release at the same time, 2 ms apart (three or more in one frame),
// typed on B over A's picture, reach an xterm on A in order: command keys (Return, Tab, Escape)
// as keys, letters as text. B's own connect field and password dialog took such taps before.
TEST_F(FirstUseSession, TwentyZeroLengthTapsReachTheHostInOrder) {
  if (!find_program("xterm")) GTEST_SKIP() << "xterm is not installed";
  HostPermissions rights;
  rights.input = true;
  // The program's own fields take zero-length taps too: B connects with them.
  connect(rights, false, false, true);
  ASSERT_FALSE(HasFatalFailure());

  // An xterm on A whose shell writes every byte it gets, unchanged, into a file.
  const std::filesystem::path typed = home_a.path() / "typed.bin";
  testing::ProgramStart xterm;
  xterm.program = *find_program("xterm");
  xterm.args = {"-T", "jx-keys", "-geometry", "60x10+20+20", "-e", "/bin/sh", "-c",
                "stty raw -echo; exec cat > '" + typed.string() + "'"};
  ProgramInstance terminal(display_a.name(), home_a.path() / "xterm", xterm);
  Window keys_window = 0;
  ASSERT_TRUE(testing::eventually([&] {
    keys_window = find_titled_window(xa, "jx-keys");
    XWindowAttributes attributes;
    return keys_window != 0 && XGetWindowAttributes(xa, keys_window, &attributes) && attributes.map_state == IsViewable;
  }));
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(typed); }));
  XSetInputFocus(xa, keys_window, RevertToParent, CurrentTime);
  XSync(xa, False);

  // B's keyboard goes to the picture: B's window has the focus and the pointer rests on it.
  XSetInputFocus(xb, window_b, RevertToParent, CurrentTime);
  testing::move_pointer(xb, 500, 400);
  ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b));
  std::string expected;
  std::vector<KeySym> keys;
  for (const Tap& tap : kTaps) {
    keys.push_back(tap.key);
    expected += tap.byte;
  }
  tap_keys(xb, keys);

  std::string got;
  const bool all = testing::eventually([&] {
    std::ifstream in(typed, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    got = text.str();
    return got.size() >= expected.size();
  });
  testing::screenshot(display_a.name(), "first_use_taps_host.png");
  EXPECT_TRUE(all) << "arrived " << got.size() << " of " << expected.size() << "\n" << logs();
  EXPECT_EQ(got, expected);
}

class FirstUseStall : public FirstUseSession, public ::testing::WithParamInterface<bool> {};

// A host that stops answering (its process stopped, the link still open): within a few seconds
// B dims the picture under the stalled notice; when the host answers again the notice goes.
TEST_P(FirstUseStall, AHostThatStopsAnsweringShowsAsAStalledPicture) {
  const bool dark = GetParam();
  connect(HostPermissions{}, false, dark);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b));
  ASSERT_EQ(notice_pixels_on_b(dark), 0);

  ASSERT_EQ(::kill(a->pid(), SIGSTOP), 0);
  const bool shown = testing::eventually([&] { return notice_pixels_on_b(dark) > 100; });
  testing::screenshot(display_b.name(), std::string("stalled_picture_") + (dark ? "dark" : "light") + ".png");
  ::kill(a->pid(), SIGCONT);
  ASSERT_TRUE(shown) << logs();
  EXPECT_TRUE(testing::eventually([&] { return notice_pixels_on_b(dark) == 0; })) << logs();
}

INSTANTIATE_TEST_SUITE_P(Themes, FirstUseStall, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Dark" : "Light"; });

// Where B's picture puts A's screen, found from where A's red window shows on B's screen (its
// bounding box there, as `count_red_pixels` gives it).
struct PictureOfA {
  explicit PictureOfA(const int box[4])
      : left(box[0]),
        top(box[1]),
        scale_x((box[2] - box[0] + 1) / static_cast<double>(kRedBlock.width)),
        scale_y((box[3] - box[1] + 1) / static_cast<double>(kRedBlock.height)) {}

  // The part of B's screen that shows `part` of A's screen, less `inset` pixels at each edge,
  // where the picture's scaling and coding blend in the colours beside it.
  PixelRect on_b(const PixelRect& part, int inset = 4) const {
    const int x0 = left + static_cast<int>(std::lround((part.x - kRedBlock.x) * scale_x)) + inset;
    const int y0 = top + static_cast<int>(std::lround((part.y - kRedBlock.y) * scale_y)) + inset;
    const int x1 = left + static_cast<int>(std::lround((part.right() - kRedBlock.x) * scale_x)) - inset;
    const int y1 = top + static_cast<int>(std::lround((part.bottom() - kRedBlock.y) * scale_y)) - inset;
    return {x0, y0, x1 - x0, y1 - y0};
  }

  int left;
  int top;
  double scale_x;
  double scale_y;
};

class FirstUseByAddress : public FirstUseSession, public ::testing::WithParamInterface<bool> {
 protected:
  // The share of the pixels of `part` of B's screen that `accept` takes; 0 when none can be read.
  double share_on_b(const PixelRect& part, bool (*accept)(uint32_t)) {
    const std::vector<uint32_t> pixels = testing::window_pixels(xb, DefaultRootWindow(xb), part);
    if (pixels.empty()) return 0;
    size_t taken = 0;
    for (uint32_t pixel : pixels) taken += accept(pixel) ? 1 : 0;
    return static_cast<double>(taken) / static_cast<double>(pixels.size());
  }
};

// B reaches A by address with A's one-time password: A's approval card names B by its name and
// address, not by an internal key. Once accepted, a window opened over A's program window shows
// in B's picture where it covers the program window, which the picture blanks only where it is
// seen; and B's session drawer fits its buttons. Both themes, with screenshots of the card, of
// the window over the program window on both sides and of the drawer.
TEST_P(FirstUseByAddress, ApprovalCardWindowOverTheProgramAndSessionDrawer) {
  const bool dark = GetParam();
  const std::string theme = dark ? "dark" : "light";
  a.emplace(display_a.name(), home_a.path());
  ASSERT_TRUE(testing::wait_for_log(home_a.path(), " 已就绪")) << testing::startup_log(home_a.path());
  const std::string port = testing::data_port_from_log(home_a.path());
  const Window window_a = testing::find_program_window(xa);
  ASSERT_NE(window_a, 0u);
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a));
  if (dark) {
    ASSERT_TRUE(testing::switch_theme(xa, window_a, home_a.path()));
  }
  const std::string password = testing::copy_one_time_password(xa, window_a, home_a.path());
  ASSERT_EQ(password.size(), 8u);
  testing::create_filled_window(xa, kRedBlock.x, kRedBlock.y, kRedBlock.width, kRedBlock.height, 0xFF0000);

  b.emplace(display_b.name(), home_b.path());
  window_b = testing::find_program_window(xb);
  ASSERT_NE(window_b, 0u);
  ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b));
  if (dark) {
    ASSERT_TRUE(testing::switch_theme(xb, window_b, home_b.path()));
  }
  ASSERT_TRUE(testing::enter_address_and_password(xb, window_b, home_b.path(), "127.0.0.1:" + port, password));
  const auto card_shown = [&] { return testing::read_item_map(home_a.path()).find("接受") != nullptr; };
  ASSERT_TRUE(testing::hold_key_until(xb, XK_Return, card_shown)) << logs();
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a));
  testing::screenshot(display_a.name(), "lan_approval_card_" + theme + ".png");

  ASSERT_TRUE(testing::click_item(xa, window_a, home_a.path(), "接受"));
  ASSERT_TRUE(testing::eventually([&] { return red_on_b() >= 200; })) << logs();

  // A green window opened over the right part of A's program window and reaching past it. Both
  // pointers go to their screen's far corner, out of the parts looked at.
  XWindowAttributes program{};
  ASSERT_TRUE(XGetWindowAttributes(xa, window_a, &program));
  const std::pair<int, int> program_at = testing::window_to_root(xa, window_a, 0, 0);
  const int program_right = program_at.first + program.width;
  const PixelRect over{program_right - 200, program_at.second + 360, 320, 140};
  ASSERT_LE(over.right(), DisplayWidth(xa, DefaultScreen(xa)));
  ASSERT_LT(over.bottom(), kRedBlock.y) << "the green window would hide the red one";
  testing::move_pointer(xa, DisplayWidth(xa, DefaultScreen(xa)) - 1, 0);
  testing::move_pointer(xb, DisplayWidth(xb, DefaultScreen(xb)) - 1, DisplayHeight(xb, DefaultScreen(xb)) - 1);
  testing::create_filled_window(xa, over.x, over.y, over.width, over.height, 0x00FF00);
  // Its part over the program window, its part beyond it, and the program window's seen part
  // beside it.
  const PixelRect covered{over.x, over.y, program_right - over.x, over.height};
  const PixelRect beyond{program_right, over.y, static_cast<int>(over.right() - program_right), over.height};
  const PixelRect beside{over.x - 120, over.y, 100, over.height};
  ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b));
  int box[4] = {0, 0, 0, 0};
  ASSERT_GE(red_on_b(box), 200) << logs();
  const PictureOfA picture(box);
  double covered_green = 0;
  double beyond_green = 0;
  double beside_black = 0;
  const bool over_shown = testing::eventually([&] {
    covered_green = share_on_b(picture.on_b(covered), is_green);
    beyond_green = share_on_b(picture.on_b(beyond), is_green);
    beside_black = share_on_b(picture.on_b(beside), is_black);
    return covered_green >= 0.9 && beyond_green >= 0.9 && beside_black >= 0.9;
  });
  testing::wait_for_settled_window(xb, window_b);
  testing::screenshot(display_b.name(), "over_program_window_viewer_" + theme + ".png");
  testing::screenshot(display_a.name(), "over_program_window_host_" + theme + ".png");
  EXPECT_TRUE(over_shown) << "green over the program window " << covered_green << ", beyond it " << beyond_green
                          << ", black beside it " << beside_black << "\n"
                          << logs();

  // The drawer opens beside the picture with its buttons.
  const std::string before_click = testing::item_map_lines(testing::read_item_map(home_b.path()));
  ASSERT_TRUE(testing::click_item_until(xb, window_b, home_b.path(), "会话工具", [&] {
    return testing::read_item_map(home_b.path()).find("收起工具") != nullptr;
  }))
      << logs() << "B showed before the click:\n"
      << before_click << "B shows:\n"
      << testing::item_map_lines(testing::read_item_map(home_b.path()));
  testing::move_pointer(xb, 400, 400);
  ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b));
  testing::screenshot(display_b.name(), "session_drawer_" + theme + ".png");
}

INSTANTIATE_TEST_SUITE_P(Themes, FirstUseByAddress, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace jx::first_use_session_test
