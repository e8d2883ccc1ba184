// The tray on a private session bus with a small StatusNotifierWatcher as its host (under a
// private Xvfb): readiness follows the watcher, the host-drawn menu carries the five entries and
// each entry reaches the frame update as its command; the item and its menu as a host reads them
// over the bus, which events choose an entry, the watcher's comings and goings, the tray without
// a session bus; the window-wake thread; the icon picture.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "app/exit.h"
#include "app/tray.h"
#include "base/files.h"
#include "base/log.h"
#include "platform/tray.h"
#include "support/eventually.h"
#include "support/sni_watcher.h"
#include "support/test_env.h"
#include "support/xvfb_test.h"

// Last: Xlib's macros would hide names of the headers above.
#include "platform/linux/x11_display.h"

namespace jx::tray_test {
namespace {

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::string startup_log_text() {
  Result<std::string> text = read_file(startup_log_dir() / "启动日志.txt");
  return text.ok() ? text.value() : std::string();
}

// A private X server and session bus, and a watcher on it when the test starts one.
class SessionBusTest : public testing::XvfbTest {
 protected:
  void set_up_with_server() override {
    Result<std::unique_ptr<testing::SessionBus>> bus = testing::SessionBus::start();
    if (!bus.ok() && bus.error().kind == ErrorKind::kNotFound) GTEST_SKIP() << bus.error().text;
    ASSERT_TRUE(bus.ok()) << bus.error().text;
    bus_ = std::move(bus).value();
    setenv("DISPLAY", display().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
  }

  std::unique_ptr<testing::SniWatcher> start_watcher() {
    Result<std::unique_ptr<testing::SniWatcher>> watcher = testing::SniWatcher::start(bus_->address());
    EXPECT_TRUE(watcher.ok()) << watcher.error().text;
    return watcher.ok() ? std::move(watcher).value() : nullptr;
  }

  testing::ScopedLocalAppData data_;
  testing::TempDir icons_;
  std::unique_ptr<testing::SessionBus> bus_;
  std::unique_ptr<testing::SniWatcher> watcher_;
};

class TrayOnSessionBus : public SessionBusTest {
 protected:
  void TearDown() override {
    if (runtime_) stop_tray(*runtime_);
    watcher_.reset();
  }

  // The next tray command, waiting for it; also takes the wake-up it sent.
  std::optional<TrayCommand> next_command() {
    std::optional<TrayCommand> command;
    testing::eventually([&] { return (command = take_tray_command(*runtime_)).has_value(); });
    EXPECT_TRUE(runtime_->shell.wake_rx.try_recv().ok()) << "a command also wakes the window";
    return command;
  }

  std::unique_ptr<Runtime> runtime_ = std::make_unique<Runtime>();
};

TEST_F(TrayOnSessionBus, ReadyWithTheHostMenuCommandsAndExitAndBackAfterTheHostReturns) {
  watcher_ = start_watcher();
  ASSERT_NE(watcher_, nullptr);
  Runtime& runtime = *runtime_;
  start_tray(runtime, icons_.path() / "tray");
  ASSERT_TRUE(testing::eventually([&] { return tray_icon_ready(runtime); }));
  EXPECT_TRUE(runtime.shell.tray->running());
  // The log line is written once the icon is ready, so it can come a moment after.
  EXPECT_TRUE(testing::eventually([] { return startup_log_text().find("托盘图标已就绪") != std::string::npos; }))
      << startup_log_text();
  struct stat info {};
  ASSERT_EQ(stat((icons_.path() / "tray").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(icons_.path() / "tray" / "chenglan-remote-tray.png"));

  // With the tray running, a protocol error on another X connection still goes to the platform's
  // handler, which records it and lets the process run.
  {
    Result<x11::DisplayPtr> own = x11::open_display(display());
    ASSERT_TRUE(own.ok());
    x11::ErrorTrap trap(own.value().get());
    XMapWindow(own.value().get(), 0x3FFFFF);  // no such window: BadWindow
    EXPECT_TRUE(trap.failed());
  }

  ASSERT_EQ(watcher_->items().size(), 1u);
  const testing::SniItem item = watcher_->items().front();
  Result<std::vector<testing::SniMenuEntry>> menu = watcher_->menu(item);
  ASSERT_TRUE(menu.ok()) << menu.error().text;
  std::vector<std::string> shown;
  for (const testing::SniMenuEntry& entry : menu.value()) shown.push_back(entry.separator ? "-" : entry.label);
  EXPECT_EQ(shown, (std::vector<std::string>{"显示主界面", "-", "安全锁定", "帮助与反馈", "检查更新", "-", "退出"}));

  const struct {
    const char* label;
    TrayCommand command;
  } entries[] = {{"显示主界面", TrayCommand::kShow},
                 {"安全锁定", TrayCommand::kLock},
                 {"帮助与反馈", TrayCommand::kHelp},
                 {"检查更新", TrayCommand::kUpdates}};
  for (const auto& entry : entries) {
    ASSERT_TRUE(watcher_->click(item, entry.label).ok()) << entry.label;
    EXPECT_EQ(next_command(), entry.command) << entry.label;
  }
  // The icon's own activation shows the window as the first entry does.
  ASSERT_TRUE(watcher_->secondary_activate(item).ok());
  EXPECT_EQ(next_command(), TrayCommand::kShow);

  // The host goes and comes back: readiness follows it, and the item registers again.
  watcher_.reset();
  ASSERT_TRUE(testing::eventually([&] { return !tray_icon_ready(runtime); }));
  watcher_ = start_watcher();
  ASSERT_NE(watcher_, nullptr);
  ASSERT_TRUE(testing::eventually([&] { return tray_icon_ready(runtime); }));
  ASSERT_EQ(watcher_->items().size(), 1u);

  // "退出": the exit is requested from the tray's thread and audited at once.
  ASSERT_TRUE(watcher_->click(watcher_->items().front(), "退出").ok());
  ASSERT_TRUE(testing::eventually([&] {
    Result<std::string> audit = read_file(data_dir() / "audit.log");
    return audit.ok() && audit.value().find("退出程序  quit_now") != std::string::npos;
  }));
  EXPECT_TRUE(exit_requested(runtime));

  // The shutdown's first stage ends the tray thread well within its limit.
  EXPECT_TRUE(shut_down_runtime(runtime, testing::kGenerousWaitMs).empty());
  EXPECT_FALSE(runtime.shell.tray->running());
  EXPECT_FALSE(tray_icon_ready(runtime));
}

// The platform's tray alone, with a menu of its own, seen by a host on the bus.
class TrayItemOnSessionBus : public SessionBusTest {
 protected:
  void TearDown() override {
    if (tray_) {
      EXPECT_TRUE(tray_->stop(testing::kGenerousWaitMs));
    }
    watcher_.reset();
  }

  void start_tray_item() {
    TrayConfig config;
    config.id = "test tray";  // the space is not allowed in an object path
    config.title = "Test tray";
    config.menu = {{11, "Show"}, {0, ""}, {12, "Lock_now"}, {13, "退出"}};
    config.activate_item_id = 11;
    config.icon_dir = icons_.path() / "icons";
    config.on_item = [this](int id) {
      std::lock_guard lock(mu_);
      chosen_.push_back(id);
    };
    config.on_ready_changed = [this](bool ready) {
      std::lock_guard lock(mu_);
      readiness_.push_back(ready);
    };
    tray_ = create_tray(std::move(config));
  }
  std::vector<int> chosen() {
    std::lock_guard lock(mu_);
    return chosen_;
  }
  std::vector<bool> readiness() {
    std::lock_guard lock(mu_);
    return readiness_;
  }
  testing::SniItem only_item() {
    EXPECT_TRUE(testing::eventually([&] { return tray_->icon_ready(); }));
    const std::vector<testing::SniItem> items = watcher_->items();
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? testing::SniItem{} : items.front();
  }

  std::unique_ptr<Tray> tray_;
  std::mutex mu_;
  std::vector<int> chosen_;       // guarded by mu_
  std::vector<bool> readiness_;   // guarded by mu_
};

TEST_F(TrayItemOnSessionBus, TheHostReadsTheItemAndItsMenu) {
  watcher_ = start_watcher();
  ASSERT_NE(watcher_, nullptr);
  start_tray_item();
  const testing::SniItem item = only_item();
  EXPECT_EQ(item.path, "/org/ayatana/NotificationItem/test_tray");
  const std::string icons = (icons_.path() / "icons").string();
  const char* sni = "org.kde.StatusNotifierItem";
  const char* menu = "com.canonical.dbusmenu";
  const char* properties = "org.freedesktop.DBus.Properties";
  const struct {
    bool on_menu;
    const char* interface;
    const char* method;
    std::string arguments;
    std::string answer;  // or the start of the error
  } calls[] = {
      {false, properties, "Get", "('org.kde.StatusNotifierItem', 'Id')", "(<'test tray'>,)"},
      {false, properties, "Get", "('org.kde.StatusNotifierItem', 'Title')", "(<'Test tray'>,)"},
      {false, properties, "Get", "('org.kde.StatusNotifierItem', 'Status')", "(<'Active'>,)"},
      {false, properties, "Get", "('org.kde.StatusNotifierItem', 'Category')", "(<'ApplicationStatus'>,)"},
      {false, properties, "Get", "('org.kde.StatusNotifierItem', 'ItemIsMenu')", "(<true>,)"},
      {false, properties, "Get", "('org.kde.StatusNotifierItem', 'Menu')",
       "(<objectpath '/org/ayatana/NotificationItem/test_tray/Menu'>,)"},
      {false, properties, "Get", "('org.kde.StatusNotifierItem', 'IconName')", "(<'chenglan-remote-tray'>,)"},
      {false, properties, "Get", "('org.kde.StatusNotifierItem', 'IconThemePath')", "(<'" + icons + "'>,)"},
      {false, properties, "Get", "('org.kde.StatusNotifierItem', 'NoSuch')",
       "org.freedesktop.DBus.Error.UnknownProperty"},
      {false, properties, "Set", "('org.kde.StatusNotifierItem', 'Title', <'x'>)",
       "org.freedesktop.DBus.Error.PropertyReadOnly"},
      {false, sni, "Activate", "(0, 0)", "org.freedesktop.DBus.Error.UnknownMethod"},
      {false, sni, "Scroll", "(1, 'vertical')", "()"},
      {true, properties, "Get", "('com.canonical.dbusmenu', 'Version')", "(<uint32 3>,)"},
      {true, properties, "Get", "('com.canonical.dbusmenu', 'Status')", "(<'normal'>,)"},
      // The whole menu; a literal underscore is doubled, since a single one marks an access key.
      {true, menu, "GetLayout", "(0, -1, @as [])",
       "(uint32 1, (0, {'children-display': <'submenu'>}, [<(1, {'label': <'Show'>}, @av [])>, "
       "<(2, {'type': <'separator'>}, @av [])>, <(3, {'label': <'Lock__now'>}, @av [])>, "
       "<(4, {'label': <'退出'>}, @av [])>]))"},
      {true, menu, "GetLayout", "(0, 0, @as [])", "(uint32 1, (0, {'children-display': <'submenu'>}, @av []))"},
      {true, menu, "GetLayout", "(3, -1, ['label'])", "(uint32 1, (3, {'label': <'Lock__now'>}, @av []))"},
      {true, menu, "GetLayout", "(2, -1, ['label'])", "(uint32 1, (2, @a{sv} {}, @av []))"},
      {true, menu, "GetLayout", "(5, -1, @as [])", "org.freedesktop.DBus.Error.InvalidArgs"},
      {true, menu, "GetLayout", "(0,)", "org.freedesktop.DBus.Error.InvalidArgs"},
      {true, menu, "GetGroupProperties", "([1, 2, 99], @as [])",
       "([(1, {'label': <'Show'>}), (2, {'type': <'separator'>})],)"},
      {true, menu, "GetProperty", "(4, 'label')", "(<'退出'>,)"},
      {true, menu, "GetProperty", "(2, 'label')", "org.freedesktop.DBus.Error.InvalidArgs"},
      {true, menu, "GetProperty", "(-1, 'label')", "org.freedesktop.DBus.Error.InvalidArgs"},
      {true, menu, "AboutToShow", "(0,)", "(false,)"},
      {true, menu, "AboutToShowGroup", "([0, 1, 42],)", "(@ai [], [42])"},
      {true, menu, "NoSuch", "()", "org.freedesktop.DBus.Error.UnknownMethod"},
  };
  for (const auto& c : calls) {
    Result<std::string> answer = watcher_->call(item, c.on_menu, c.interface, c.method, c.arguments);
    const std::string text = answer.ok() ? answer.value() : answer.error().text;
    EXPECT_EQ(text.substr(0, c.answer.size()), c.answer) << c.method << " " << c.arguments << ": " << text;
    if (answer.ok()) {
      EXPECT_EQ(text, c.answer) << c.method << " " << c.arguments;
    }
  }
  // The pixmap: 32×32 ARGB, the first row's corner transparent, the dot white and opaque.
  Result<std::string> pixmap =
      watcher_->call(item, false, properties, "Get", "('org.kde.StatusNotifierItem', 'IconPixmap')");
  ASSERT_TRUE(pixmap.ok()) << pixmap.error().text;
  EXPECT_EQ(pixmap.value().rfind("(<[(32, 32, [byte 0x00, 0x00, 0x00, 0x00,", 0), 0u) << pixmap.value().substr(0, 80);
  EXPECT_EQ(chosen(), std::vector<int>{}) << "reading the menu chooses nothing";
}

TEST_F(TrayItemOnSessionBus, ClicksReachTheirEntryAndNothingElseDoes) {
  watcher_ = start_watcher();
  ASSERT_NE(watcher_, nullptr);
  start_tray_item();
  const testing::SniItem item = only_item();
  const char* menu = "com.canonical.dbusmenu";
  const struct {
    const char* method;
    const char* arguments;
    bool answered;  // false: an error answer
  } events[] = {
      {"Event", "(4, 'clicked', <0>, uint32 0)", true},    // 13
      {"Event", "(1, 'hovered', <0>, uint32 0)", true},    // not a choice
      {"Event", "(2, 'clicked', <0>, uint32 0)", true},    // the separator
      {"Event", "(0, 'clicked', <0>, uint32 0)", true},    // the root
      {"Event", "(99, 'clicked', <0>, uint32 0)", false},  // no such entry
      {"Event", "(-3, 'clicked', <0>, uint32 0)", false},
      {"EventGroup", "([(3, 'clicked', <0>, uint32 0), (77, 'clicked', <0>, uint32 0)],)", true},  // 12
      {"EventGroup", "([(77, 'clicked', <0>, uint32 0)],)", false},
      {"Event", "(1, 'clicked', <''>, uint32 5)", true},  // 11
  };
  for (const auto& e : events) {
    Result<std::string> answer = watcher_->call(item, true, menu, e.method, e.arguments);
    EXPECT_EQ(answer.ok(), e.answered) << e.method << " " << e.arguments;
  }
  // The icon's own activation chooses its entry.
  ASSERT_TRUE(watcher_->secondary_activate(item).ok());
  const std::vector<int> expected{13, 12, 11, 11};
  EXPECT_TRUE(testing::eventually([&] { return chosen().size() >= expected.size(); }));
  EXPECT_EQ(chosen(), expected);
}

TEST_F(TrayItemOnSessionBus, RegistersWithEachWatcherThatComesAndStopsWhileNoneIsThere) {
  start_tray_item();
  ASSERT_TRUE(testing::eventually([&] { return tray_->running(); }));
  EXPECT_FALSE(tray_->icon_ready());
  // A watcher that comes after the item takes it; one that comes back takes it again.
  for (int round = 0; round < 2; ++round) {
    watcher_ = start_watcher();
    ASSERT_NE(watcher_, nullptr);
    ASSERT_TRUE(testing::eventually([&] { return tray_->icon_ready(); })) << round;
    EXPECT_EQ(watcher_->items().size(), 1u);
    watcher_.reset();
    ASSERT_TRUE(testing::eventually([&] { return !tray_->icon_ready(); })) << round;
  }
  // The flag turns before the tray tells its owner: wait for the last news, not for the flag.
  EXPECT_TRUE(testing::eventually([&] { return readiness().size() >= 4; }));
  EXPECT_EQ(readiness(), (std::vector<bool>{true, false, true, false}));
  // Only the bus says who owns the watcher's name: the same news from a peer changes nothing.
  watcher_ = start_watcher();
  ASSERT_NE(watcher_, nullptr);
  ASSERT_TRUE(testing::eventually([&] { return tray_->icon_ready(); }));
  const testing::SniItem item = watcher_->items().front();
  ASSERT_TRUE(watcher_
                  ->send_signal(item.bus_name, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                "('org.kde.StatusNotifierWatcher', ':1.1', '')")
                  .ok());
  // The tray takes a peer's messages in order: once a later call is answered, the signal was seen.
  ASSERT_TRUE(watcher_->call(item, true, "com.canonical.dbusmenu", "AboutToShow", "(0,)").ok());
  EXPECT_TRUE(tray_->icon_ready());
  EXPECT_EQ(watcher_->items().size(), 1u) << "no second registration";
  watcher_.reset();
  ASSERT_TRUE(testing::eventually([&] { return !tray_->icon_ready(); }));
  // The flag turns before the line is written: wait for the line, then count them all.
  const std::string left_line = "托盘图标重建失败（StatusNotifierWatcher 已离开）";
  EXPECT_TRUE(testing::eventually([&] { return count_of(startup_log_text(), left_line) >= 3; }));
  EXPECT_EQ(count_of(startup_log_text(), left_line), 3u) << startup_log_text();
  EXPECT_TRUE(tray_->running());
  EXPECT_TRUE(tray_->stop(testing::kGenerousWaitMs));
  EXPECT_FALSE(tray_->running());
  EXPECT_FALSE(tray_->icon_ready());
  tray_.reset();
}

// The tray's thread ends by itself without a session bus to reach, and a stop does not wait.
TEST(TrayWithoutSessionBus, EndsItsThreadAndIsNeverReady) {
  testing::ScopedLocalAppData data;
  testing::TempDir icons;
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved_address = saved != nullptr ? saved : "";
  const char* saved_display = std::getenv("DISPLAY");
  const std::string saved_display_text = saved_display != nullptr ? saved_display : "";
  setenv("DISPLAY", ":77", 1);  // the tray only needs one to be named
  const struct {
    const char* address;  // null: unset
    const char* logged;
  } cases[] = {
      {nullptr, "托盘图标注册失败（没有会话总线）"},
      {"unix:path=/nonexistent/jx-no-bus", "托盘图标注册失败（连不上会话总线："},
  };
  for (const auto& c : cases) {
    if (c.address != nullptr) {
      setenv("DBUS_SESSION_BUS_ADDRESS", c.address, 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    TrayConfig config;
    config.icon_dir = icons.path();
    std::unique_ptr<Tray> tray = create_tray(std::move(config));
    EXPECT_TRUE(testing::eventually([&] { return startup_log_text().find(c.logged) != std::string::npos; }))
        << startup_log_text();
    EXPECT_FALSE(tray->running());
    EXPECT_FALSE(tray->icon_ready());
    EXPECT_TRUE(tray->stop(testing::kGenerousWaitMs));
  }
  if (saved != nullptr) {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved_address.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  if (saved_display != nullptr) {
    setenv("DISPLAY", saved_display_text.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

TEST(TrayWithoutDisplay, IsANullTrayThatStopsAtOnce) {
  testing::ScopedLocalAppData data;
  testing::TempDir icons;
  const char* saved = std::getenv("DISPLAY");
  const std::string saved_display = saved != nullptr ? saved : "";
  unsetenv("DISPLAY");
  Runtime runtime;
  start_tray(runtime, icons.path());
  EXPECT_FALSE(runtime.shell.tray->running());
  EXPECT_FALSE(tray_icon_ready(runtime));
  stop_tray(runtime);
  EXPECT_EQ(startup_log_text().find(kTrayStopLate), std::string::npos);
  if (saved != nullptr) setenv("DISPLAY", saved_display.c_str(), 1);
}

class CountingRepaint final : public RepaintHandle {
 public:
  void request_repaint_after(int) override { ++count; }
  std::atomic<int> count{0};
};

TEST(WindowWake, TwoWakeUpsInARowShowTheWindowOnce) {
  Runtime runtime;
  std::atomic<int> shows{0};
  std::atomic<uint64_t> shown_window{0};
  auto repaint = std::make_shared<CountingRepaint>();
  runtime.shell.set_window_cells(
      77,
      [&](uint64_t window) {
        shown_window = window;
        ++shows;
      },
      repaint);
  // Both arrive before the thread takes the first: the second is dropped.
  wake_main_window(runtime);
  wake_main_window(runtime);
  ASSERT_TRUE(start_window_wake(runtime).ok());
  ASSERT_TRUE(testing::eventually([&] { return shows == 1 && repaint->count == 1; }));
  EXPECT_EQ(shown_window, 77u);
  // A later wake-up shows it again; without a window cell only the repaint is asked for.
  wake_main_window(runtime);
  ASSERT_TRUE(testing::eventually([&] { return shows == 2; }));
  runtime.shell.clear_window_cells();
  wake_main_window(runtime);
  // The shutdown drains what is queued before the thread ends.
  EXPECT_TRUE(runtime.shell.threads.shut_down(machine_clock().monotonic_ms() + testing::kGenerousWaitMs,
                                              machine_clock())
                  .empty());
  EXPECT_EQ(shows, 2);
  EXPECT_EQ(repaint->count, 2);
  EXPECT_TRUE(runtime.shell.threads.running().empty());
}

TEST(TrayIcon, FallbackPictureFollowsItsFormula) {
  const CapturedFrame icon = fallback_tray_icon(8);
  ASSERT_EQ(icon.width, 16u) << "sides below 16 count as 16";
  const CapturedFrame big = fallback_tray_icon(32);
  auto pixel = [&](int x, int y) {
    const uint8_t* p = &big.rgba[(static_cast<size_t>(y) * 32 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  const struct {
    int x, y;
    std::array<int, 4> rgba;
  } cases[] = {
      {0, 0, {0, 0, 0, 0}},             // outside the margin
      {1, 1, {0, 0, 0, 0}},             // cut off by the rounded corner
      {2, 2, {42, 107, 240, 255}},      // just inside the corner
      {12, 16, {255, 255, 255, 255}},   // the dot
      {22, 16, {255, 255, 255, 255}},   // the ring's right part
      {16, 2, {42, 107, 240, 255}},     // background near the top: t = 2/32
      {16, 29, {27, 72, 218, 255}},     // background near the bottom: t = 29/32
  };
  for (const auto& c : cases) EXPECT_EQ(pixel(c.x, c.y), c.rgba) << c.x << "," << c.y;
}

}  // namespace
}  // namespace jx::tray_test
