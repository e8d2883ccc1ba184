// Two instances that reach each other only through a test signal node, each on its own Xvfb
// display with its own data folder and a node profile naming the node: both register, B
// connects to A by A's device ID with A's one-time password, A's user accepts, B shows A's
// screen; after B disconnected the same password is refused; a stopped node takes both offline
// with the retry schedule and a restarted one brings them back. Through a node that offers no
// usable address, the session goes through the test relay and comes back after the relay cut it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "signal_node_setup.h"
#include "support/relay_process.h"
#include "support/signal_node.h"
// Xlib last: its Status macro would hide the store's Status.
#include "program_under_x.h"
#include "two_displays_test_base.h"

namespace jx::signal_e2e_test {
namespace {

using testing::ProgramInstance;

// B: the connect field, the target, "连接", the password, the dialog's "连接".
void connect_from_b(const std::string& display_name, Display* xb, Window window_b, const std::filesystem::path& home_b,
                    const std::string& target, const std::string& password, bool type_target) {
  if (type_target) {
    // The typed ID is drawn whole before "连接" is pressed: a click is taken ahead of keys still
    // waiting in the window's queue.
    ASSERT_TRUE(testing::enter_address_and_password(xb, window_b, home_b, target, password));
  } else {
    XSetInputFocus(xb, window_b, RevertToParent, CurrentTime);
    ASSERT_TRUE(testing::click_item(xb, window_b, home_b, "连接"));
    ASSERT_TRUE(testing::focus_password_field(xb, window_b, home_b));  // the password dialog
    testing::type_text(xb, password);
  }
  testing::screenshot(display_name, "signal_b_password_typed.png");
  ASSERT_TRUE(testing::confirm_password_dialog(xb, window_b, home_b));
}

// Two instances, each on its own Xvfb display with its own data folder and a profile naming
// node 0 of `nodes`: A shows a red window on its screen; both are registered when `start_both`
// returns, with A's one-time password copied.
class SignalInstances : public testing::TwoDisplaysTest {
 protected:
  void SetUp() override {
    TwoDisplaysTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto started = testing::SignalNodeProcess::start(1);
    ASSERT_TRUE(started.ok()) << started.error().text;
    nodes = std::move(started).value();
  }

  void start_both() {
    testing::write_node_profile(home_a.path(), nodes->address(0));
    testing::write_node_profile(home_b.path(), nodes->address(0));
    testing::create_filled_window(xa, 1060, 680, 180, 100, 0xFF0000);
    a = std::make_unique<ProgramInstance>(display_a.name(), home_a.path());
    ASSERT_TRUE(testing::wait_for_log(home_a.path(), " 已就绪")) << testing::startup_log(home_a.path());
    window_a = testing::find_program_window(xa);
    ASSERT_NE(window_a, 0u);
    id_a = testing::device_id_of(home_a.path());
    ASSERT_EQ(id_a.size(), 9u);
    ASSERT_TRUE(testing::registered_on_node(*nodes, id_a)) << testing::startup_log(home_a.path());
    ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a)) << testing::startup_log(home_a.path());
    password = testing::copy_one_time_password(xa, window_a, home_a.path());
    ASSERT_EQ(password.size(), 8u);

    b = std::make_unique<ProgramInstance>(display_b.name(), home_b.path());
    ASSERT_TRUE(testing::wait_for_log(home_b.path(), "界面构建完成"));
    window_b = testing::find_program_window(xb);
    ASSERT_NE(window_b, 0u);
    ASSERT_TRUE(testing::registered_on_node(*nodes, testing::device_id_of(home_b.path())))
        << testing::startup_log(home_b.path());
    ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b));
  }

  std::unique_ptr<testing::SignalNodeProcess> nodes;
  std::unique_ptr<ProgramInstance> a;
  std::unique_ptr<ProgramInstance> b;
  Window window_a = 0;
  Window window_b = 0;
  std::string id_a;
  std::string password;
};

TEST_F(SignalInstances, ConnectByIdThroughASignalNode) {
  ASSERT_NO_FATAL_FAILURE(start_both());
  testing::screenshot(display_a.name(), "signal_a_online.png");
  testing::screenshot(display_b.name(), "signal_b_online.png");

  ASSERT_NO_FATAL_FAILURE(connect_from_b(display_b.name(), xb, window_b, home_b.path(), id_a, password, true));
  ASSERT_TRUE(testing::wait_for_item(home_a.path(), "接受"))
      << testing::startup_log(home_b.path()) << "A:\n" << testing::startup_log(home_a.path()) << password;
  testing::screenshot(display_a.name(), "signal_a_request.png");  // the dialog names the kind "Windows"
  ASSERT_TRUE(testing::click_item(xa, window_a, home_a.path(), "接受"));

  // A's red window streamed into B's picture.
  int box[4] = {0, 0, 0, 0};
  int red = 0;
  testing::eventually(
      [&] { return (red = testing::count_red_pixels_in_item(xb, window_b, home_b.path(), "stage", box)) >= 200; });
  testing::screenshot(display_b.name(), "signal_b_session.png");
  ASSERT_GE(red, 200) << "B:\n" << testing::startup_log(home_b.path()) << "A:\n" << testing::startup_log(home_a.path());

  // B disconnects from the tools bar; the one-time password admitted one request only.
  ASSERT_TRUE(testing::click_item(xb, window_b, home_b.path(), "断开连接"));
  ASSERT_TRUE(testing::eventually([&] { return testing::count_red_pixels(xb, 0, 0, 1000, 660, box) < 200; }));
  testing::screenshot(display_b.name(), "signal_b_disconnected.png");
  ASSERT_NO_FATAL_FAILURE(connect_from_b(display_b.name(), xb, window_b, home_b.path(), id_a, password, false));
  ASSERT_TRUE(testing::wait_for_log(home_b.path(), "连接未建立：密码不正确")) << testing::startup_log(home_b.path());
  testing::screenshot(display_b.name(), "signal_b_refused.png");

  for (const std::filesystem::path& home : {home_a.path(), home_b.path()}) {
    EXPECT_EQ(testing::startup_log(home).find(password), std::string::npos);
    EXPECT_EQ(testing::audit_log(home).find(password), std::string::npos);
    EXPECT_EQ(testing::read_text(home / "stderr.txt").find(password), std::string::npos);
  }

  // The node goes away: both go offline and retry after 6 s; the node comes back: both return.
  ASSERT_TRUE(nodes->stop_node(0));
  for (const std::filesystem::path& home : {home_a.path(), home_b.path()}) {
    ASSERT_TRUE(testing::wait_for_log(home, "6 秒后自动重连")) << testing::startup_log(home);
    ASSERT_TRUE(testing::wait_for_log(home, "信令连接失败（第 1 次）：")) << testing::startup_log(home);
  }
  testing::screenshot(display_a.name(), "signal_a_offline.png");
  testing::screenshot(display_b.name(), "signal_b_offline.png");
  ASSERT_TRUE(nodes->restart_node(0));
  EXPECT_TRUE(testing::registered_on_node(*nodes, id_a)) << testing::startup_log(home_a.path());
  EXPECT_TRUE(testing::registered_on_node(*nodes, testing::device_id_of(home_b.path())))
      << testing::startup_log(home_b.path());
  testing::screenshot(display_a.name(), "signal_a_online_again.png");
  testing::screenshot(display_b.name(), "signal_b_online_again.png");
}

TEST_F(SignalInstances, FallBackToARelayAndResumeAfterItCuts) {
  auto relay_started = testing::RelayProcess::start({"--grant-key", "e2e"});
  ASSERT_TRUE(relay_started.ok()) << relay_started.error().text;
  testing::RelayProcess& relay = *relay_started.value();
  for (const std::string& line : {"relay 0 " + relay.address(), std::string("relaykey 0 e2e"), std::string("dpq 0 drop"),
                                  std::string("candidates 0 127.0.0.1:1")}) {
    ASSERT_TRUE(nodes->command_and_wait(line, testing::starts_with("ok"))) << line;
  }
  ASSERT_NO_FATAL_FAILURE(start_both());

  ASSERT_NO_FATAL_FAILURE(connect_from_b(display_b.name(), xb, window_b, home_b.path(), id_a, password, true));
  ASSERT_TRUE(testing::wait_for_item(home_a.path(), "接受")) << testing::startup_log(home_b.path());
  ASSERT_TRUE(testing::click_item(xa, window_a, home_a.path(), "接受"));

  int box[4] = {0, 0, 0, 0};
  const auto streamed = [&] { return testing::count_red_pixels_in_item(xb, window_b, home_b.path(), "stage", box) >= 200; };
  ASSERT_TRUE(testing::eventually(streamed))
      << "B:\n" << testing::startup_log(home_b.path()) << "A:\n" << testing::startup_log(home_a.path());
  testing::screenshot(display_b.name(), "relay_b_session.png");
  ASSERT_TRUE(testing::wait_for_log(home_a.path(), "中继已接通（中继），开始共享画面")) << testing::startup_log(home_a.path());
  EXPECT_NE(testing::startup_log(home_a.path()).find("被控端加入中继配对（会话 "), std::string::npos);
  EXPECT_NE(testing::read_text(home_b.path() / "data" / "chenglan-remote" / "recent.txt").find("中继"),
            std::string::npos);

  // The relay cuts the pair: B's picture comes back by itself, under the same request.
  const std::optional<uint64_t> pairing = relay.wait_paired(0);
  ASSERT_TRUE(pairing);
  const size_t before_cut = relay.event_count();
  ASSERT_TRUE(relay.cut(*pairing));
  ASSERT_TRUE(relay.wait_paired(before_cut).has_value()) << testing::startup_log(home_b.path());
  ASSERT_TRUE(testing::eventually(streamed)) << testing::startup_log(home_b.path());
  testing::screenshot(display_b.name(), "relay_b_resumed.png");
  EXPECT_EQ(nodes->events(testing::starts_with("connect 0 ")).size(), 1u);
  const std::string audit_a = testing::audit_log(home_a.path());
  EXPECT_EQ(audit_a.find("接受连接请求"), audit_a.rfind("接受连接请求")) << audit_a;
}

}  // namespace
}  // namespace jx::signal_e2e_test
