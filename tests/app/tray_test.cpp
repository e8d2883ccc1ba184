// The tray on a private session bus with a small StatusNotifierWatcher as its host (under a
// private Xvfb): readiness follows the watcher, the host-drawn menu carries the five entries and
// each entry reaches the frame update as its command; the window-wake thread; the icon picture.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "app/exit.h"
#include "app/tray.h"
#include "base/files.h"
#include "base/log.h"
#include "support/eventually.h"
#include "support/sni_watcher.h"
#include "support/test_env.h"
#include "support/xvfb_test.h"

// Last: Xlib's macros would hide names of the headers above.
#include "platform/linux/x11_display.h"

namespace jx::tray_test {
namespace {

std::string startup_log_text() {
  Result<std::string> text = read_file(startup_log_dir() / "启动日志.txt");
  return text.ok() ? text.value() : std::string();
}

class TrayOnSessionBus : public testing::XvfbTest {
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
  void TearDown() override {
    if (runtime_) stop_tray(*runtime_);
    watcher_.reset();
  }

  std::unique_ptr<testing::SniWatcher> start_watcher() {
    Result<std::unique_ptr<testing::SniWatcher>> watcher = testing::SniWatcher::start(bus_->address());
    EXPECT_TRUE(watcher.ok()) << watcher.error().text;
    return watcher.ok() ? std::move(watcher).value() : nullptr;
  }

  // The next tray command, waiting for it; also takes the wake-up it sent.
  std::optional<TrayCommand> next_command() {
    std::optional<TrayCommand> command;
    testing::eventually([&] { return (command = take_tray_command(*runtime_)).has_value(); });
    EXPECT_TRUE(runtime_->shell.wake_rx.try_recv().ok()) << "a command also wakes the window";
    return command;
  }

  testing::ScopedLocalAppData data_;
  testing::TempDir icons_;
  std::unique_ptr<testing::SessionBus> bus_;
  std::unique_ptr<testing::SniWatcher> watcher_;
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

  // GDK took the process's X error handlers when the tray started; a protocol error on another
  // connection still goes to the platform's handler, which records it and lets the process run.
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
