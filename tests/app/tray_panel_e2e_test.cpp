// The real program with a real notification area: xfce4-panel (its systray plugin is the
// StatusNotifierWatcher and draws the menu) under a private Xvfb and a private session bus.
// Screenshots of the icon and the host-drawn menu are kept in the build folder's artifacts/.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

// Before the X headers, whose `Status` macro would hide the result type.
#include "support/sni_watcher.h"

#include "program_under_x.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

namespace jx::tray_panel_e2e_test {
namespace {

constexpr const char* kPanelConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=8;x=640;y=784"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";

// xfce4-panel in a process group of its own; ended with its group, and with the test process
// when that ends first.
class Panel {
 public:
  Panel(const std::string& display, const std::string& bus, const std::filesystem::path& config_home) {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      setpgid(0, 0);
      setenv("DISPLAY", display.c_str(), 1);
      setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
      setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
      setenv("NO_AT_BRIDGE", "1", 1);
      const std::string out = (config_home / "panel.log").string();
      freopen(out.c_str(), "a", stdout);
      freopen(out.c_str(), "a", stderr);
      execlp("xfce4-panel", "xfce4-panel", "--disable-wm-check", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~Panel() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

bool xfce_panel_installed() { return access("/usr/bin/xfce4-panel", X_OK) == 0; }

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The icon's place on the screen: the middle of its blue pixels in the panel's strip.
std::optional<std::pair<int, int>> find_icon(Display* display) {
  const int top = 760;
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, top, 1280, 40, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  long sum_x = 0;
  long sum_y = 0;
  long count = 0;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 1280; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const int r = (p >> 16) & 0xFF;
      const int g = (p >> 8) & 0xFF;
      const int b = p & 0xFF;
      if (r < 70 && g > 70 && g < 125 && b > 200) {
        sum_x += x;
        sum_y += y;
        ++count;
      }
    }
  }
  XDestroyImage(image);
  if (count < 20) return std::nullopt;
  return std::make_pair(static_cast<int>(sum_x / count), static_cast<int>(top + sum_y / count));
}

struct Popup {
  Window window = 0;
  XWindowAttributes attributes{};
};

// A mapped override-redirect window of a menu's size (the host's popup menu).
std::optional<Popup> find_popup(Display* display) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::optional<Popup> found;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
          attributes.override_redirect && attributes.height > 100 && attributes.height < 400) {
        found = Popup{children[i], attributes};
      }
    }
    if (children != nullptr) XFree(children);
  }
  return found;
}

void click_button(Display* display, int x, int y, unsigned int button) {
  testing::move_pointer(display, x, y);
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  XTestFakeButtonEvent(display, button, False, CurrentTime);
  XFlush(display);
}

void press_escape(Display* display) {
  const KeyCode code = XKeysymToKeycode(display, XK_Escape);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XFlush(display);
}

bool window_viewable(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

class TrayWithPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xfce_panel_installed()) GTEST_SKIP() << "xfce4-panel is not installed";
    if (x.not_installed()) GTEST_SKIP() << x.error();
    ASSERT_TRUE(x.ok()) << x.error();
    const std::filesystem::path config = home.path() / "config";
    std::filesystem::create_directories(config / "xfce4/xfconf/xfce-perchannel-xml");
    std::ofstream(config / "xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml") << kPanelConfig;
    Result<std::unique_ptr<testing::SessionBus>> started =
        testing::SessionBus::start({"XDG_CONFIG_HOME=" + config.string(), "NO_AT_BRIDGE=1"});
    ASSERT_TRUE(started.ok()) << started.error().text;
    bus = std::move(started).value();
    Result<std::unique_ptr<testing::SniClient>> client = testing::SniClient::connect(bus->address());
    ASSERT_TRUE(client.ok()) << client.error().text;
    host = std::move(client).value();
    if (with_panel_) start_panel();
    // The program reaches the bus and opens links through a recording opener on its PATH.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    const std::filesystem::path bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (home.path() / "opened.txt").string()
                                    << "'\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    setenv("PATH", (bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  void TearDown() override {
    program.reset();
    panel.reset();
    host.reset();
    bus.reset();
  }
  void start_panel() {
    panel.emplace(x.name(), bus->address(), home.path() / "config");
    ASSERT_TRUE(testing::eventually([&] { return host->name_has_owner("org.kde.StatusNotifierWatcher"); }))
        << "the panel's watcher did not appear";
  }
  // Writes a flag file of the program's data folder before it starts.
  void write_data_file(const std::string& name, const std::string& text) {
    const std::filesystem::path dir = home.path() / "data" / "chenglan-remote";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name) << text;
  }
  std::optional<testing::SniItem> our_item() {
    std::optional<testing::SniItem> item;
    testing::eventually([&] {
      for (const testing::SniItem& candidate : host->watcher_items()) {
        if (candidate.path.find("chenglan_remote") != std::string::npos) item = candidate;
      }
      return item.has_value();
    });
    return item;
  }
  std::string log() { return testing::startup_log(home.path()); }

  bool with_panel_ = true;
  testing::TempDir home;
  testing::XDisplayServer x;
  std::unique_ptr<testing::SessionBus> bus;
  std::unique_ptr<testing::SniClient> host;
  std::optional<Panel> panel;
  std::optional<testing::ProgramInstance> program;
};

TEST_F(TrayWithPanel, IconMenuCommandsHidingPanelRestartAndExitByClick) {
  write_data_file("minimize_to_tray.txt", "1");
  program.emplace(x.name(), home.path());
  ASSERT_TRUE(testing::wait_for_log(home.path(), "托盘图标已就绪")) << log();
  const Window window = testing::find_program_window(x.display());
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(testing::wait_for_settled_window(x.display(), window)) << log();
  std::optional<std::pair<int, int>> icon;
  ASSERT_TRUE(testing::eventually([&] { return (icon = find_icon(x.display())).has_value(); }))
      << "no icon in the panel";
  testing::screenshot(x.name(), "tray_icon_in_panel.png");

  std::optional<testing::SniItem> item = our_item();
  ASSERT_TRUE(item);
  Result<std::vector<testing::SniMenuEntry>> menu = host->menu(*item);
  ASSERT_TRUE(menu.ok()) << menu.error().text;
  std::vector<std::string> labels;
  for (const testing::SniMenuEntry& entry : menu.value()) {
    if (!entry.separator) labels.push_back(entry.label);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"显示主界面", "安全锁定", "帮助与反馈", "检查更新", "退出"}));

  // With hiding on and the icon shown, the close hides the window; the menu's first entry
  // brings it back.
  testing::send_window_close(x.display(), window);
  ASSERT_TRUE(testing::wait_for_log(home.path(), "关闭窗口：已隐藏到托盘")) << log();
  ASSERT_TRUE(testing::eventually([&] { return !window_viewable(x.display(), window); }));
  ASSERT_TRUE(host->click(*item, "显示主界面").ok());
  ASSERT_TRUE(testing::wait_for_log(home.path(), "显示主界面（来源：托盘菜单）")) << log();
  ASSERT_TRUE(testing::eventually([&] { return window_viewable(x.display(), window); }));

  ASSERT_TRUE(host->click(*item, "帮助与反馈").ok());
  ASSERT_TRUE(testing::wait_for_log(home.path(), "显示主界面（来源：托盘帮助）")) << log();
  ASSERT_TRUE(host->click(*item, "检查更新").ok());
  ASSERT_TRUE(testing::wait_for_log(home.path(), "显示主界面（来源：托盘更新）")) << log();
  std::string opened;
  ASSERT_TRUE(testing::eventually([&] {
    std::ifstream in(home.path() / "opened.txt");
    std::getline(in, opened);
    return !opened.empty();
  }));
  EXPECT_EQ(opened, "http://update.chenglan-remote.example:81/?installed=1.0.1-beta.15#updates");

  // The panel goes and comes back: the icon is ready again.
  panel.reset();
  ASSERT_TRUE(testing::wait_for_log(home.path(), "托盘图标重建失败")) << log();
  start_panel();
  ASSERT_TRUE(testing::eventually([&] { return count_of(log(), "托盘图标已就绪") >= 2; })) << log();
  ASSERT_TRUE(testing::eventually([&] { return (icon = find_icon(x.display())).has_value(); }));
  const auto [icon_x, icon_y] = icon.value();

  // The host draws the menu on a click on the icon; "退出" chosen by a click ends the program.
  // A menu item ignores a release too soon after the menu opened: a missed choice is made again.
  // The program notes the exit request in its audit log the moment it takes it; a starved panel
  // and program take their time over the menu and the request, so a click is made again only
  // while no request was noted, and each try waits twice as long as the one before for the menu
  // to show or to take the choice (a missed click gives no sign of its own).
  const auto quit_requested = [&] {
    return testing::audit_log(home.path()).find("退出程序  quit_now") != std::string::npos;
  };
  std::chrono::steady_clock::time_point clicked_at;
  for (int attempt = 0, patience_ms = 3000; attempt < 5 && !quit_requested(); ++attempt, patience_ms *= 2) {
    std::optional<Popup> popup;
    for (int open = 0, open_ms = 3000; open < 5 && !popup && !quit_requested(); ++open, open_ms *= 2) {
      click_button(x.display(), icon_x, icon_y, 3);
      testing::eventually([&] { return (popup = find_popup(x.display())).has_value() || quit_requested(); }, open_ms);
    }
    if (quit_requested()) break;
    ASSERT_TRUE(popup) << "the panel drew no menu";
    ASSERT_TRUE(testing::wait_for_settled_window(x.display(), popup->window));
    if (attempt == 0) testing::screenshot(x.name(), "tray_menu_in_panel.png");
    clicked_at = std::chrono::steady_clock::now();
    const XWindowAttributes& area = popup->attributes;
    testing::click_at(x.display(), area.x + area.width / 2, area.y + area.height - 18);
    // A menu that took the choice closes; the request then reaches the program over the bus.
    if (testing::eventually([&] { return quit_requested() || !window_viewable(x.display(), popup->window); },
                            patience_ms) &&
        testing::eventually(quit_requested, patience_ms)) {
      break;
    }
    press_escape(x.display());
  }
  ASSERT_TRUE(quit_requested()) << log();
  const std::optional<int> code = program->wait_exit(testing::kGenerousWaitMs);
  EXPECT_EQ(code, std::optional<int>(0)) << log();
  const auto ended_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clicked_at).count();
  std::printf("exit by the tray menu: the process ended %lld ms after the click\n", static_cast<long long>(ended_ms));
  // The program ended by its own exit path (its audit line), which ran to its end.
  EXPECT_TRUE(testing::exit_ran_to_its_end(log())) << log();
  EXPECT_NE(testing::audit_log(home.path()).find("退出程序  quit_now"), std::string::npos);
  EXPECT_EQ(testing::audit_log(home.path()).find("用户操作"), std::string::npos);
}

TEST_F(TrayWithPanel, TrayStartHidesTheWindowAfterTheDelay) {
  program.emplace(x.name(), home.path(), std::vector<std::string>{"--tray"});
  ASSERT_TRUE(testing::wait_for_log(home.path(), "开机自启：已静默进入托盘")) << log();
  // The window is hidden before the line is written; the display server may take the request
  // a moment later than the test reads the log.
  EXPECT_TRUE(testing::eventually([&] { return testing::find_program_window(x.display(), 0) == 0; }));
  // A second start brings it back.
  testing::ProgramInstance second(x.name(), home.path());
  EXPECT_EQ(second.wait_exit(testing::kGenerousWaitMs), std::optional<int>(0));
  ASSERT_TRUE(testing::wait_for_log(home.path(), "显示主界面（来源：重复启动）")) << log();
  EXPECT_NE(testing::find_program_window(x.display()), 0u);
}

// A session bus without any notification area: the icon never becomes ready.
class TrayWithoutPanel : public TrayWithPanel {
 protected:
  TrayWithoutPanel() { with_panel_ = false; }
};

TEST_F(TrayWithoutPanel, CloseQuitsEvenWithHidingOn) {
  write_data_file("minimize_to_tray.txt", "1");
  program.emplace(x.name(), home.path());
  const Window window = testing::find_program_window(x.display());
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(testing::wait_for_settled_window(x.display(), window)) << log();
  testing::send_window_close(x.display(), window);
  EXPECT_EQ(program->wait_exit(testing::kGenerousWaitMs), std::optional<int>(0)) << log();
  EXPECT_NE(log().find("关闭窗口：真退出"), std::string::npos) << log();
  EXPECT_EQ(log().find("托盘图标已就绪"), std::string::npos) << log();
  const std::string audit = testing::audit_log(home.path());
  EXPECT_NE(audit.find("退出程序  用户操作"), std::string::npos) << audit;
  EXPECT_NE(audit.find("退出程序  quit_now"), std::string::npos) << audit;
}

}  // namespace
}  // namespace jx::tray_panel_e2e_test
