// Two instances on one Xvfb display, A's window on the left and B's on the right: A holds a
// node profile (a Chinese name, two signals, a relay, Sunshine hosts, a locked signal), B none.
// A passes it on as an invitation link over the X clipboard, as a QR code in screenshots saved
// as PNG, JPEG and BMP, as a QR code B reads off the screen, and as an exported JSON file; each
// time B applies it and B's "profiles.json" ends byte-equal to A's.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/node_profile.h"
// Xlib last (through this header): its macros would hide names of the headers above.
#include "program_under_x.h"

// After gtest and the program's headers: Xlib's macros would break them.
#include <X11/extensions/XTest.h>

namespace jx::profile_share_e2e_test {
namespace {

namespace fs = std::filesystem;
using testing::ProgramInstance;
using testing::ScopedPathFront;
using testing::XDisplayServer;

using testing::read_text;

fs::path profiles_file(const fs::path& home) { return home / "data" / "chenglan-remote" / "profiles.json"; }

NodeProfile shared_profile() {
  NodeProfile p;
  p.name = "上海研发中心";
  p.signals = {"127.0.0.1:29101", "[::1]:29102"};
  p.relays = {"127.0.0.1:29117"};
  p.policy = {WirePolicyKind::kLockedSignal, "[::1]:29102"};
  p.sunshine_hosts = {"127.0.0.1:47989", "[::1]:47990"};
  return p;
}

// Writes `profile` as the one stored profile of the instance living in `home`; the file's bytes.
std::string write_profile(const fs::path& home, const NodeProfile& profile) {
  const fs::path dir = profiles_file(home).parent_path();
  fs::create_directories(dir);
  fs::permissions(home / "data", fs::perms::owner_all);
  fs::permissions(dir, fs::perms::owner_all);
  std::string text = "[";
  serialize_node_profile(validate_node_profile(profile).value(), text);
  text += "]";
  std::ofstream(profiles_file(home), std::ios::binary) << text;
  return text;
}

// Runs `args` (a program on PATH and its arguments) and waits; its exit code, 127 when it could
// not start.
int run_program(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

constexpr int kStartWaitMs = 3 * testing::kGenerousWaitMs;

// Where the program's windows sit on the shared 2100 × 800 display (no window manager: the
// test places them). The test takes points in a window's own pixels and turns them into the
// display's through where the window sits.
constexpr int kLeftA = 0;
constexpr int kLeftB = 1100;

// The settings page's "连接" section, found by labels. A holds a profile: the card, the import
// row, then the share row. B holds none: the heading and the import row; a preview opens below
// it with "应用此配置" at its end.
constexpr std::string_view kCopyLink = "复制邀请链接";
constexpr std::string_view kShareQr = "分享二维码";
constexpr std::string_view kExport = "导出文件";
// B's import buttons and the preview's apply button.
constexpr std::string_view kPasteLink = "粘贴链接";
constexpr std::string_view kScanScreen = "扫屏幕二维码";
constexpr std::string_view kScanPicture = "扫描二维码图片";
constexpr std::string_view kImportFile = "导入文件";
constexpr std::string_view kApply = "应用此配置";
// The page right of the side panel, which a page switch and scrolling change.
constexpr PixelRect kPagePart{220, 60, 760, 600};
// Below both windows: the root window.
constexpr int kBelowWindowsY = 740;
// A point of the page's right margin, where nothing reacts to the pointer.
constexpr int kMarginX = 975;
constexpr int kMarginY = 400;

class ProfileSharing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x.not_installed()) GTEST_SKIP() << x.error();
    ASSERT_TRUE(x.ok()) << x.error();
    // The stand-in file dialog: it notes its arguments and names the file the test chose (none:
    // the user cancelled).
    const fs::path zenity = tools.path() / "zenity";
    std::ofstream(zenity) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << dialog_log().string() << "'\nexec cat '"
                          << choice_file().string() << "'\n";
    fs::permissions(zenity, fs::perms::owner_all);
    path_front.emplace(tools.path());

    a_bytes = write_profile(home_a.path(), shared_profile());
    a.emplace(x.name(), home_a.path());
    ASSERT_NO_FATAL_FAILURE(place(*a, home_a.path(), kLeftA, &window_a));
    ASSERT_NO_FATAL_FAILURE(start_b());
  }

  // Starts B with an empty data folder (ending the one running before) and opens its settings.
  void start_b() {
    b.reset();
    home_b.emplace();
    b.emplace(x.name(), home_b->path());
    ASSERT_NO_FATAL_FAILURE(place(*b, home_b->path(), kLeftB, &window_b));
    ASSERT_TRUE(open_connection_section(window_b, home_b->path(), kPasteLink));
  }

  void place(const ProgramInstance& program, const fs::path& home, int left, Window* window) {
    // Two programs and their font loading on a loaded machine: the start gets a longer wait.
    ASSERT_TRUE(testing::wait_for_log(home, "界面构建完成", kStartWaitMs)) << testing::startup_log(home);
    *window = testing::find_program_window_of(x.display(), program.pid());
    ASSERT_NE(*window, 0u);
    XMoveWindow(x.display(), *window, left, 0);
    XSync(x.display(), False);
    ASSERT_TRUE(testing::wait_for_settled_window(x.display(), *window)) << testing::startup_log(home);
  }

  // The middle of `name`'s visible part once the latest frame of the instance under `home`
  // shows it, in window pixels.
  static std::optional<std::pair<int, int>> centre_of(const fs::path& home, std::string_view name) {
    const std::optional<PixelRect> shown = testing::wait_for_item(home, name);
    if (!shown) return std::nullopt;
    return std::pair{shown->x + shown->width / 2, shown->y + shown->height / 2};
  }

  fs::path choice_file() const { return tools.path() / "choice"; }
  fs::path dialog_log() const { return tools.path() / "dialog.log"; }
  // The file the stand-in dialog names next.
  void choose(const fs::path& path) { std::ofstream(choice_file()) << path.string() << "\n"; }

  // Brings the pointer from outside `window` onto its point (wx, wy) and waits until the window
  // shows the hover look there, so that the program knows where the pointer is before a press.
  // (wx, wy) must lie on an item's label: the part around it is then never one colour.
  bool point_at(Window window, int wx, int wy) {
    Display* d = x.display();
    const PixelRect spot{wx - 15, wy - 5, 30, 10};
    const int away_x = testing::window_to_root(d, window, testing::kPointerRestX, 0).first;
    const auto [root_x, root_y] = testing::window_to_root(d, window, wx, wy);
    for (int attempt = 0; attempt < 3; ++attempt) {
      testing::move_pointer(d, away_x, kBelowWindowsY);
      if (!testing::wait_for_settled_window(d, window, spot)) continue;
      const std::vector<uint32_t> before = testing::window_pixels(d, window, spot);
      testing::move_pointer(d, root_x, root_y);
      if (testing::wait_for_window_change(d, window, before, spot)) return true;
    }
    return false;
  }

  // Points at (wx, wy) of `window`, clicks and keeps the pointer there until `effect` holds (a
  // release and a move taken in one frame would lose the click); then rests the pointer on an
  // empty part of the side panel and waits for the picture to settle.
  template <typename F>
  bool click_until(Window window, int wx, int wy, F effect) {
    if (!point_at(window, wx, wy)) return false;
    const auto [root_x, root_y] = testing::window_to_root(x.display(), window, wx, wy);
    testing::click_at(x.display(), root_x, root_y);
    const bool done = effect();
    testing::rest_pointer(x.display(), window);
    return testing::wait_for_settled_window(x.display(), window) && done;
  }

  // Clicks as `click_until` until `part` (which must not hold the clicked item: its hover and
  // pressed looks are no effect) changed and settled.
  bool click_changing(Window window, int wx, int wy, PixelRect part) {
    const std::vector<uint32_t> before = testing::window_pixels(x.display(), window, part);
    return click_until(window, wx, wy, [&] { return testing::wait_for_window_change(x.display(), window, before, part); });
  }

  // Turns the mouse wheel `notches` down over the page's margin of `window`, waiting for each to
  // scroll the page.
  bool wheel_down(Window window, int notches) {
    Display* d = x.display();
    const auto [margin_x, margin_y] = testing::window_to_root(d, window, kMarginX, kMarginY);
    testing::move_pointer(d, margin_x, margin_y);
    for (int i = 0; i < notches; ++i) {
      const std::vector<uint32_t> before = testing::window_pixels(d, window, kPagePart);
      XTestFakeButtonEvent(d, 5, True, CurrentTime);
      XTestFakeButtonEvent(d, 5, False, CurrentTime);
      XSync(d, False);
      if (!testing::wait_for_window_change(d, window, before, kPagePart)) return false;
    }
    testing::rest_pointer(d, window);
    return testing::wait_for_settled_window(d, window);
  }

  // Turns the wheel over the page's margin of `window` until `name` shows whole; then rests the
  // pointer on an empty part of the side panel and waits for the picture to settle.
  bool scroll_to(Window window, const fs::path& home, std::string_view name) {
    Display* d = x.display();
    if (!testing::scroll_item_into_view(d, window, home, name, kMarginX, kMarginY)) return false;
    testing::rest_pointer(d, window);
    return testing::wait_for_settled_window(d, window);
  }

  // The settings page ("设置" in the side panel, pointed at on its label) scrolled until `shown`
  // of its "连接" section is in view.
  bool open_connection_section(Window window, const fs::path& home, std::string_view shown) {
    std::optional<PixelRect> label;
    testing::eventually([&] { return (label = settings_label(testing::read_item_map(home))).has_value(); });
    return label && click_changing(window, label->x + label->width / 2, label->y + label->height / 2, kPagePart) &&
           scroll_to(window, home, shown);
  }

  // The side panel's label "设置", drawn inside its page item, in `map`; none when not shown.
  static std::optional<PixelRect> settings_label(const testing::ItemMap& map) {
    const testing::MappedItem* item = map.find("page:设置");
    if (item == nullptr) return std::nullopt;
    for (const testing::MappedItem& text : map.items) {
      if (!text.is_text || text.name != "设置" || text.visible.empty()) continue;
      const int cx = text.visible.x + text.visible.width / 2;
      const int cy = text.visible.y + text.visible.height / 2;
      if (cx >= item->visible.x && cx < item->visible.right() && cy >= item->visible.y && cy < item->visible.bottom()) {
        return text.visible;
      }
    }
    return std::nullopt;
  }

  // Below A's share row, where `button` sits: the panel's message line, or the QR code.
  std::optional<PixelRect> below_share_row(std::string_view button) {
    const std::optional<PixelRect> row = testing::wait_for_item(home_a.path(), button);
    if (!row) return std::nullopt;
    const int top = static_cast<int>(row->bottom()) + 5;
    return PixelRect{kPagePart.x, top, kPagePart.width, static_cast<int>(kPagePart.bottom()) - top};
  }

  // Clicks A's `button` of the share row until the part below that row changed and settled.
  bool click_share_button(std::string_view button) {
    const std::optional<std::pair<int, int>> at = centre_of(home_a.path(), button);
    const std::optional<PixelRect> below = below_share_row(button);
    return at && below && click_changing(window_a, at->first, at->second, *below);
  }

  // A: "分享二维码", then the page scrolled on until the whole code shows.
  bool show_qr_on_a() { return click_share_button(kShareQr) && scroll_to(window_a, home_a.path(), "node-profile-qr"); }

  // B: the import button `button` of the import row; then, once the import ended with the
  // preview open, "应用此配置". True when B's "profiles.json" became byte-equal to A's.
  bool import_and_apply_on_b(std::string_view button, const std::string& what) {
    Display* d = x.display();
    const fs::path& home = home_b->path();
    const std::optional<std::pair<int, int>> at = centre_of(home, button);
    bool previewed = at && point_at(window_b, at->first, at->second);
    if (previewed) {
      const auto [root_x, root_y] = testing::window_to_root(d, window_b, at->first, at->second);
      testing::click_at(d, root_x, root_y);
      // The end of the import: the preview drawn with its apply button (shown or below the
      // window's edge); the pointer stays on the button until then.
      previewed = testing::wait_for_map(
          home, 0, [](const testing::ItemMap& map) { return map.find_any(kApply) != nullptr; });
      testing::rest_pointer(d, window_b);
      previewed = previewed && testing::wait_for_settled_window(d, window_b) &&
                  testing::scroll_item_into_view(d, window_b, home, kApply, kMarginX, kMarginY) &&
                  testing::wait_for_settled_window(d, window_b);
    }
    if (!previewed) {
      testing::screenshot(x.name(), "profile_share_" + what + "_no_preview.png");
      ADD_FAILURE() << what << ": no preview\nB:\n" << testing::startup_log(home);
      return false;
    }
    testing::screenshot(x.name(), "profile_share_" + what + "_preview.png");
    const std::optional<std::pair<int, int>> apply = centre_of(home, kApply);
    const fs::path stored = profiles_file(home);
    const bool equal = apply && click_until(window_b, apply->first, apply->second, [&] {
                         return testing::eventually([&] { return read_text(stored) == a_bytes; });
                       });
    testing::screenshot(x.name(), "profile_share_" + what + "_applied.png");
    EXPECT_EQ(read_text(stored), a_bytes) << what << "\nB:\n" << testing::startup_log(home);
    return equal;
  }

  void TearDown() override {
    // A's own file is never rewritten by sharing.
    if (a) {
      EXPECT_EQ(read_text(profiles_file(home_a.path())), a_bytes);
    }
  }

  testing::TempDir home_a;
  std::optional<testing::TempDir> home_b;
  testing::TempDir tools;
  XDisplayServer x{2100, 800};
  std::optional<ScopedPathFront> path_front;
  std::string a_bytes;
  std::optional<ProgramInstance> a;
  std::optional<ProgramInstance> b;
  Window window_a = 0;
  Window window_b = 0;
};

TEST_F(ProfileSharing, InvitationLinkOverTheClipboard) {
  // A's card at the end of the remote-control page (two notches reach it).
  ASSERT_TRUE(wheel_down(window_a, 2));
  testing::screenshot(x.name(), "profile_share_card.png");

  ASSERT_TRUE(open_connection_section(window_a, home_a.path(), kExport));
  ASSERT_TRUE(click_share_button(kCopyLink));
  // The link is on the display's CLIPBOARD, served by A (a starved A answers late).
  const std::string link = profile_share_link(shared_profile()).value();
  std::string copied;
  EXPECT_TRUE(testing::eventually([&] { return (copied = testing::read_clipboard(x.display(), 1'000)) == link; }))
      << copied;
  EXPECT_TRUE(import_and_apply_on_b(kPasteLink, "link"));
}

TEST_F(ProfileSharing, QrCodeInScreenshotsOfEachFormat) {
  ASSERT_TRUE(open_connection_section(window_a, home_a.path(), kExport));
  ASSERT_TRUE(show_qr_on_a());
  const fs::path png = testing::screenshot(x.name(), "profile_share_settings_qr.png");
  ASSERT_TRUE(fs::exists(png));
  const fs::path jpeg = tools.path() / "shot.jpg";
  const fs::path bmp = tools.path() / "shot.bmp";
  ASSERT_EQ(run_program({"convert", png.string(), jpeg.string()}), 0);
  ASSERT_EQ(run_program({"convert", png.string(), "BMP3:" + bmp.string()}), 0);
  for (const auto& [file, what] : {std::pair{png, "png"}, std::pair{jpeg, "jpeg"}, std::pair{bmp, "bmp3"}}) {
    SCOPED_TRACE(what);
    if (std::string_view(what) != "png") {
      ASSERT_NO_FATAL_FAILURE(start_b());
    }
    choose(file);
    EXPECT_TRUE(import_and_apply_on_b(kScanPicture, std::string("picture_") + what));
  }
}

TEST_F(ProfileSharing, QrCodeReadOffTheScreen) {
  ASSERT_TRUE(open_connection_section(window_a, home_a.path(), kExport));
  ASSERT_TRUE(show_qr_on_a());
  EXPECT_TRUE(import_and_apply_on_b(kScanScreen, "screen"));
}

TEST_F(ProfileSharing, ExportedFileImported) {
  ASSERT_TRUE(open_connection_section(window_a, home_a.path(), kExport));
  // The user names the file without extension; ".json" is added.
  choose(tools.path() / "exported");
  const fs::path exported = tools.path() / "exported.json";
  const std::optional<std::pair<int, int>> export_at = centre_of(home_a.path(), kExport);
  ASSERT_TRUE(export_at.has_value());
  ASSERT_TRUE(click_until(window_a, export_at->first, export_at->second, [&] {
    return testing::eventually([&] { return "[" + read_text(exported) + "]" == a_bytes; });
  })) << read_text(exported);
  EXPECT_EQ(read_text(dialog_log()), "--file-selection --save --confirm-overwrite --filename=chenglan-profile.json\n");
  ASSERT_TRUE(testing::wait_for_settled_window(x.display(), window_a));
  testing::screenshot(x.name(), "profile_share_exported.png");

  choose(exported);
  EXPECT_TRUE(import_and_apply_on_b(kImportFile, "file"));
}

}  // namespace
}  // namespace jx::profile_share_e2e_test
