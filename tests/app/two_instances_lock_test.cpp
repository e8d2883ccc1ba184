// The client lock of a host during a remote session, with two instances in one loopback
// namespace on their own Xvfb displays: A (lock on, password stored) accepts B's connection and
// locks; unlocked by its user it locks again while the session lasts; when B goes away the lock
// releases itself. A lock A's user took from the tray before the session stays through the
// session and after it (B, a trusted device, reaches the locked A through a signal node).

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/client_lock.h"
#include "lock_settings_data.h"
#include "signal_node_setup.h"
#include "support/signal_node.h"
#include "support/sni_watcher.h"
// Xlib last: its Status macro would hide the store's Status.
#include "program_under_x.h"
#include "two_displays_test_base.h"
#include <X11/keysym.h>

namespace jx::two_instances_lock_test {
namespace {

using testing::ProgramInstance;

constexpr std::string_view kSessionLockAudit = "安全锁定  远程协助期间自动锁定";

// The socket inodes of the TCP connections of process `pid` that are established or that the
// peer has closed and the process not yet (as its network namespace lists them).
std::set<std::string> open_tcp_connections(pid_t pid) {
  std::set<std::string> open;
  for (const testing::ProcessTcpSocket& socket : testing::process_tcp_sockets(pid)) {
    if (socket.state == "01" || socket.state == "08") open.insert(socket.inode);
  }
  return open;
}

bool any_of_left(const std::set<std::string>& connections, pid_t pid) {
  const std::set<std::string> now = open_tcp_connections(pid);
  for (const std::string& inode : connections) {
    if (now.contains(inode)) return true;
  }
  return false;
}

// A's and B's data folders and displays.
class TwoInstancesLock : public testing::TwoDisplaysTest {
 protected:
  // A (lock on, password "secret", in the dark theme when `dark`) and B start; B connects by
  // A's address with A's one-time password and A's user accepts: the session starts and A locks.
  void start_locked_session(bool dark = false) {
    testing::write_lock_settings(home_a.path(), "secret", false);

    a_.emplace(display_a.name(), home_a.path());
    ASSERT_TRUE(testing::wait_for_log(home_a.path(), " 已就绪")) << testing::startup_log(home_a.path());
    const std::string log_a = testing::startup_log(home_a.path());
    const size_t ready = log_a.find(" 已就绪");
    const size_t number = log_a.rfind("数据端口 ", ready);
    ASSERT_NE(number, std::string::npos) << log_a;
    const size_t digits = number + std::string("数据端口 ").size();
    const std::string port = log_a.substr(digits, ready - digits);
    window_a_ = testing::find_program_window(xa);
    ASSERT_NE(window_a_, 0u);
    ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a_));
    if (dark) {
      ASSERT_TRUE(testing::switch_theme(xa, window_a_, home_a.path()));
    }
    const std::string password = testing::copy_one_time_password(xa, window_a_, home_a.path());
    ASSERT_EQ(password.size(), 8u);

    b_.emplace(display_b.name(), home_b.path());
    ASSERT_TRUE(testing::wait_for_log(home_b.path(), "界面构建完成"));
    window_b_ = testing::find_program_window(xb);
    ASSERT_NE(window_b_, 0u);
    ASSERT_TRUE(testing::enter_address_and_password(xb, window_b_, home_b.path(), "127.0.0.1:" + port, password));
    ASSERT_TRUE(testing::confirm_password_dialog(xb, window_b_, home_b.path()));
    ASSERT_TRUE(testing::click_item(xa, window_a_, home_a.path(), "接受")) << testing::startup_log(home_a.path());

    // The session starts: A locks.
    ASSERT_TRUE(testing::eventually([&] {
      return testing::audit_log(home_a.path()).find(kSessionLockAudit) != std::string::npos;
    })) << testing::startup_log(home_a.path());
    ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a_));
  }

  std::optional<ProgramInstance> a_;
  std::optional<ProgramInstance> b_;
  Window window_a_ = 0;
  Window window_b_ = 0;
};

TEST_F(TwoInstancesLock, HostLocksDuringTheSessionAndReleasesAtItsEnd) {
  ASSERT_NO_FATAL_FAILURE(start_locked_session());
  testing::screenshot(display_a.name(), "two_lock_a_locked.png");

  // A's user unlocks; the lock comes back while the session lasts.
  XSetInputFocus(xa, window_a_, RevertToParent, CurrentTime);
  XSync(xa, False);
  testing::type_text(xa, "secret");
  ASSERT_TRUE(testing::hold_key_until(xa, XK_Return, [&] {
    return testing::audit_log(home_a.path()).find("解除安全锁定") != std::string::npos;
  })) << testing::audit_log(home_a.path());
  ASSERT_TRUE(testing::eventually([&] {
    return testing::occurrences(testing::audit_log(home_a.path()), kSessionLockAudit) >= 2;
  })) << testing::audit_log(home_a.path());

  // B goes away: the session ends and A's lock releases itself.
  b_.reset();
  ASSERT_TRUE(testing::wait_for_log(home_a.path(), "远程协助结束：自动解除锁定")) << testing::startup_log(home_a.path());
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a_));
  testing::screenshot(display_a.name(), "two_lock_a_released.png");
  EXPECT_FALSE(a_->wait_exit(0).has_value());
}

class LockCardWayOut : public TwoInstancesLock, public ::testing::WithParamInterface<bool> {};

// The person at the locked host ends the session from the lock card, without its password:
// the session ends on both sides, and the lock the session engaged releases itself. Both themes,
// with a screenshot of the card and its way out.
TEST_P(LockCardWayOut, TheLockCardEndsTheSessionForThePersonAtTheHost) {
  const bool dark = GetParam();
  const std::string theme = dark ? "dark" : "light";
  ASSERT_NO_FATAL_FAILURE(start_locked_session(dark));
  ASSERT_TRUE(testing::wait_for_item(home_a.path(), kLockEndSessionLink));
  testing::rest_pointer(xa, window_a_);
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a_));
  testing::screenshot(display_a.name(), "lock_card_session_host_" + theme + ".png");
  ASSERT_TRUE(testing::click_item(xa, window_a_, home_a.path(), kLockEndSessionLink));
  ASSERT_TRUE(testing::wait_for_log(home_a.path(), std::string(kLockEndSessionLog))) << testing::startup_log(home_a.path());
  ASSERT_TRUE(testing::wait_for_log(home_a.path(), "远程协助结束：自动解除锁定")) << testing::startup_log(home_a.path());
  // B's session is over: its disconnect button is gone.
  EXPECT_TRUE(testing::eventually([&] { return !testing::read_item_map(home_b.path()).find("断开连接"); }))
      << testing::startup_log(home_b.path());
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a_));
  testing::screenshot(display_a.name(), "two_lock_a_ended_from_card_" + theme + ".png");
  EXPECT_FALSE(a_->wait_exit(0).has_value());
}

INSTANTIATE_TEST_SUITE_P(Themes, LockCardWayOut, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Dark" : "Light"; });

TEST_F(TwoInstancesLock, HostKeepsATrayLockThroughASession) {
  auto nodes_started = testing::SignalNodeProcess::start(1);
  ASSERT_TRUE(nodes_started.ok()) << nodes_started.error().text;
  std::unique_ptr<testing::SignalNodeProcess> nodes = std::move(nodes_started).value();

  // B's ID and device key; A trusts B with that key bound, so that B's request needs no answer
  // from A's user, who cannot give one while A is locked.
  const std::string id_b = "913572468";
  testing::trust_viewer_key(home_a.path(), home_b.path(), id_b, HostPermissions{});
  testing::write_lock_settings(home_a.path(), "secret", false);
  testing::write_node_profile(home_a.path(), nodes->address(0));
  testing::write_node_profile(home_b.path(), nodes->address(0));

  // A's tray on a private session bus with a notification-area watcher; B has no bus.
  auto bus_started = testing::SessionBus::start({"NO_AT_BRIDGE=1"});
  ASSERT_TRUE(bus_started.ok()) << bus_started.error().text;
  std::unique_ptr<testing::SessionBus> bus = std::move(bus_started).value();
  auto watcher_started = testing::SniWatcher::start(bus->address());
  ASSERT_TRUE(watcher_started.ok()) << watcher_started.error().text;
  std::unique_ptr<testing::SniWatcher> watcher = std::move(watcher_started).value();

  testing::create_filled_window(xa, 1060, 680, 180, 100, 0xFF0000);  // for B to see A's screen
  const char* own_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> saved_bus = own_bus != nullptr ? std::optional<std::string>(own_bus) : std::nullopt;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  ProgramInstance a(display_a.name(), home_a.path());
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(testing::wait_for_log(home_a.path(), "托盘图标已就绪")) << testing::startup_log(home_a.path());
  std::string id_a;
  ASSERT_TRUE(testing::eventually([&] { return (id_a = testing::device_id_of(home_a.path())).size() == 9; }))
      << testing::startup_log(home_a.path());
  ASSERT_TRUE(testing::host_registered_on_node(*nodes, id_a, home_a.path())) << testing::startup_log(home_a.path());
  const Window window_a = testing::find_program_window(xa);
  ASSERT_NE(window_a, 0u);
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a));

  // A's user locks from the tray.
  // The item may be listed before its menu is published: wait for the entry itself.
  std::vector<testing::SniItem> items;
  ASSERT_TRUE(testing::eventually([&] {
    if ((items = watcher->items()).empty()) return false;
    Result<std::vector<testing::SniMenuEntry>> menu = watcher->menu(items.front());
    if (!menu.ok()) return false;
    for (const testing::SniMenuEntry& entry : menu.value()) {
      if (entry.label == "安全锁定") return true;
    }
    return false;
  })) << testing::startup_log(home_a.path());
  const Status clicked = watcher->click(items.front(), "安全锁定");
  ASSERT_TRUE(clicked.ok()) << clicked.error().text;
  ASSERT_TRUE(testing::eventually([&] { return testing::audit_log(home_a.path()).find("安全锁定  托盘菜单") != std::string::npos; }))
      << testing::audit_log(home_a.path());
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a));
  testing::screenshot(display_a.name(), "two_lock_a_tray_locked.png");
  const std::set<std::string> before_session = open_tcp_connections(a.pid());

  // B connects by A's ID with A's security password; A lets the trusted device in.
  ProgramInstance b(display_b.name(), home_b.path());
  ASSERT_TRUE(testing::registered_on_node(*nodes, id_b)) << testing::startup_log(home_b.path());
  const Window window_b = testing::find_program_window(xb);
  ASSERT_NE(window_b, 0u);
  ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b));
  ASSERT_TRUE(testing::enter_address_and_password(xb, window_b, home_b.path(), id_a, "secret"));
  ASSERT_TRUE(testing::confirm_password_dialog(xb, window_b, home_b.path()));
  int box[4] = {0, 0, 0, 0};
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::count_red_pixels_in_item(xb, window_b, home_b.path(), "stage", box) >= 200; }))
      << "B:\n" << testing::startup_log(home_b.path()) << "A:\n" << testing::startup_log(home_a.path());
  testing::screenshot(display_b.name(), "two_lock_b_sees_locked_a.png");
  std::set<std::string> session_connections;
  for (const std::string& inode : open_tcp_connections(a.pid())) {
    if (!before_session.contains(inode)) session_connections.insert(inode);
  }
  ASSERT_FALSE(session_connections.empty()) << testing::startup_log(home_a.path());
  const std::string audit_in_session = testing::audit_log(home_a.path());
  EXPECT_NE(audit_in_session.find("开始共享屏幕"), std::string::npos) << audit_in_session;
  EXPECT_EQ(audit_in_session.find(kSessionLockAudit), std::string::npos) << "the tray's lock is not the session's";

  // B ends the session; once A has let go of its connection, A is still locked: the password
  // typed into the card unlocks it, and the session's end released nothing.
  ASSERT_TRUE(testing::click_item(xb, window_b, home_b.path(), "断开连接")) << testing::startup_log(home_b.path());
  ASSERT_TRUE(testing::eventually([&] { return !any_of_left(session_connections, a.pid()); }))
      << testing::startup_log(home_a.path());
  if (saved_bus) setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus->c_str(), 1);
  testing::screenshot(display_a.name(), "two_lock_a_still_locked_after_session.png");
  XSetInputFocus(xa, window_a, RevertToParent, CurrentTime);
  XSync(xa, False);
  testing::type_text(xa, "secret");
  ASSERT_TRUE(testing::hold_key_until(xa, XK_Return, [&] {
    return testing::audit_log(home_a.path()).find("解除安全锁定") != std::string::npos;
  })) << testing::startup_log(home_a.path());
  EXPECT_EQ(testing::startup_log(home_a.path()).find(kSessionEndUnlockLog), std::string::npos);
  EXPECT_EQ(testing::audit_log(home_a.path()).find(kSessionLockAudit), std::string::npos);
  EXPECT_FALSE(a.wait_exit(0).has_value());
}

}  // namespace
}  // namespace jx::two_instances_lock_test
