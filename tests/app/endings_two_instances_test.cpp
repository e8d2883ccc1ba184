// How a connection ends, as the person on each side sees it: two instances in one loopback
// namespace, each on its own Xvfb display, B connecting to A by address, or by A's device ID
// through a test signal node. A wrong password, A's user declining, A's user ending the session
// and B's user ending it each leave their own text on both screens (the failure card or a
// toast); by address in the light and the dark theme, with a screenshot of each side.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

#include "signal_node_setup.h"
#include "support/signal_node.h"
// Xlib last (through these headers): its macros would hide names of the headers above.
#include "program_under_x.h"
#include "two_displays_test_base.h"

namespace jx::endings_two_instances_test {
namespace {

using testing::ProgramInstance;

enum class Ending { kWrongPassword, kDeclined, kHostEnds, kViewerEnds };

// How long a side's window may take to settle before its picture is taken all the same.
constexpr int kSettleForPictureMs = 1000;

struct EndingCase {
  Ending ending;
  bool via_node;  // B asks for A's device ID through the signal node, not for its address
  const char* name;  // in the screenshots' names
  std::string_view viewer_text;  // what B shows in the end
  std::string_view host_text;    // what A shows in the end
  std::string_view host_audit;   // a line A's audit log keeps ("": none looked for)
};

constexpr EndingCase kByAddress[] = {
    {Ending::kWrongPassword, false, "wrong_password", "局域网连接失败：密码不正确", "已拒绝对方的连接请求：密码不正确",
     "拒绝未通过握手的直连  对方密码摘要不正确"},
    {Ending::kDeclined, false, "declined", "对方拒绝了连接", "已拒绝对方的连接请求", ""},
    {Ending::kHostEnds, false, "host_disconnects", "对方已断开", "已断开连接", ""},
    {Ending::kViewerEnds, false, "viewer_disconnects", "已断开连接", "远程会话已结束：对方已断开", ""},
};
constexpr EndingCase kThroughANode[] = {
    {Ending::kWrongPassword, true, "node_wrong_password", "密码不正确", "已拒绝对方的连接请求：密码不正确",
     "：密码不正确"},
    {Ending::kDeclined, true, "node_declined", "对方拒绝了连接", "已拒绝对方的连接请求", ""},
    {Ending::kHostEnds, true, "node_host_disconnects", "对方已断开", "已断开连接", ""},
    {Ending::kViewerEnds, true, "node_viewer_disconnects", "已断开连接", "远程会话已结束：对方已断开", ""},
};

// For a failure message: the ending by its name.
void PrintTo(const EndingCase& ending, std::ostream* out) { *out << ending.name; }

class Endings : public testing::TwoDisplaysTest,
                public ::testing::WithParamInterface<std::tuple<EndingCase, bool>> {
 protected:
  std::string logs() const {
    return "A:\n" + testing::startup_log(home_a.path()) + "B:\n" + testing::startup_log(home_b.path());
  }
  std::string shown() const {
    return "A shows:\n" + testing::item_map_lines(testing::read_item_map(home_a.path())) + "B shows:\n" +
           testing::item_map_lines(testing::read_item_map(home_b.path()));
  }
  static bool shows(const std::filesystem::path& home, std::string_view text) {
    return testing::read_item_map(home).find(text) != nullptr;
  }

  // A and B start, each in the theme asked for, registered on a signal node when `via_node`;
  // A's one-time password is copied.
  void start_both(bool dark, bool via_node) {
    if (via_node) {
      auto started = testing::SignalNodeProcess::start(1);
      ASSERT_TRUE(started.ok()) << started.error().text;
      nodes = std::move(started).value();
      testing::write_node_profile(home_a.path(), nodes->address(0));
      testing::write_node_profile(home_b.path(), nodes->address(0));
    }
    a.emplace(display_a.name(), home_a.path());
    ASSERT_TRUE(testing::wait_for_log(home_a.path(), " 已就绪")) << testing::startup_log(home_a.path());
    port = testing::data_port_from_log(home_a.path());
    ASSERT_FALSE(port.empty()) << testing::startup_log(home_a.path());
    window_a = testing::find_program_window(xa);
    ASSERT_NE(window_a, 0u);
    ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a));
    if (dark) {
      ASSERT_TRUE(testing::switch_theme(xa, window_a, home_a.path()));
    }
    password = testing::copy_one_time_password(xa, window_a, home_a.path());
    ASSERT_EQ(password.size(), 8u);

    b.emplace(display_b.name(), home_b.path());
    ASSERT_TRUE(testing::wait_for_log(home_b.path(), "界面构建完成"));
    window_b = testing::find_program_window(xb);
    ASSERT_NE(window_b, 0u);
    ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b));
    if (dark) {
      ASSERT_TRUE(testing::switch_theme(xb, window_b, home_b.path()));
    }
    if (via_node) {
      ASSERT_TRUE(testing::eventually([&] { return (target = testing::device_id_of(home_a.path())).size() == 9; }));
      ASSERT_TRUE(testing::host_registered_on_node(*nodes, target, home_a.path())) << logs();
      ASSERT_TRUE(testing::registered_on_node(*nodes, testing::device_id_of(home_b.path()))) << logs();
    } else {
      target = "127.0.0.1:" + port;
    }
  }

  // B asks for A (its address or its device ID) with `typed` as the password.
  void connect_b(const std::string& typed) {
    ASSERT_TRUE(testing::enter_address_and_password(xb, window_b, home_b.path(), target, typed));
    ASSERT_TRUE(testing::confirm_password_dialog(xb, window_b, home_b.path()));
  }

  // B connects with A's password and A's user is shown the request.
  void request() {
    ASSERT_NO_FATAL_FAILURE(connect_b(password));
    ASSERT_TRUE(testing::wait_for_item(home_a.path(), "接受")) << logs();
  }

  // B connects, A's user accepts, and the session runs on both sides.
  void session() {
    ASSERT_NO_FATAL_FAILURE(request());
    ASSERT_TRUE(testing::click_item(xa, window_a, home_a.path(), "接受"));
    ASSERT_TRUE(testing::wait_for_item(home_b.path(), "stage")) << logs();
    ASSERT_TRUE(testing::wait_for_item(home_a.path(), "断开连接")) << logs() << shown();
  }

  // Clicks "断开连接" on the side under `home` until it is taken: the session is gone there.
  bool disconnect(Display* display, Window window, const std::filesystem::path& home) {
    return testing::click_item_until(display, window, home, "断开连接", [&] { return !shows(home, "断开连接"); });
  }

  std::optional<ProgramInstance> a;
  std::optional<ProgramInstance> b;
  Window window_a = 0;
  Window window_b = 0;
  std::unique_ptr<testing::SignalNodeProcess> nodes;
  std::string port;
  std::string target;  // what B types to reach A
  std::string password;
};

// Each side's text is watched for from the moment the ending was caused, both at once (a toast
// shows for a few seconds); each side is photographed once its text has shown and its window
// settled.
TEST_P(Endings, EachSideSaysWhatHappened) {
  // Named apart, not bound: the lambdas below capture them.
  const auto& ending = std::get<0>(GetParam());
  const bool dark = std::get<1>(GetParam());
  ASSERT_NO_FATAL_FAILURE(start_both(dark, ending.via_node));
  switch (ending.ending) {
    case Ending::kWrongPassword:
      // A code of the same form that is not A's.
      ASSERT_NO_FATAL_FAILURE(connect_b(password == "abcdefgh" ? "hgfedcba" : "abcdefgh"));
      break;
    case Ending::kDeclined:
      ASSERT_NO_FATAL_FAILURE(request());
      ASSERT_TRUE(testing::click_item(xa, window_a, home_a.path(), "拒绝"));
      break;
    case Ending::kHostEnds:
      ASSERT_NO_FATAL_FAILURE(session());
      ASSERT_TRUE(disconnect(xa, window_a, home_a.path())) << logs() << shown();
      break;
    case Ending::kViewerEnds:
      ASSERT_NO_FATAL_FAILURE(session());
      ASSERT_TRUE(disconnect(xb, window_b, home_b.path())) << logs() << shown();
      break;
  }

  const std::string theme = dark ? "dark" : "light";
  // A toast lives a few seconds of the program's clock: the program is held still for the
  // picture, once its window has settled (or a moment has passed, on a loaded machine).
  auto photograph = [&](Display* display, Window window, pid_t pid, const std::string& name, const char* side) {
    testing::rest_pointer(display, window);
    testing::wait_for_settled_window(display, window, std::nullopt, kSettleForPictureMs);
    ::kill(pid, SIGSTOP);
    testing::screenshot(name, std::string("ending_") + ending.name + "_" + side + "_" + theme + ".png");
    ::kill(pid, SIGCONT);
  };
  // Each side is watched on a thread of its own: photographing one side takes a while on a
  // loaded machine, and the other side's toast must not come and go unseen meanwhile.
  auto watch = [&](const std::filesystem::path& home, std::string_view text, Display* display, Window window,
                   pid_t pid, const std::string& name, const char* side) {
    return std::async(std::launch::async, [=, &photograph] {
      if (!testing::eventually([&] { return shows(home, text); })) return false;
      photograph(display, window, pid, name, side);
      return true;
    });
  };
  std::future<bool> viewer = watch(home_b.path(), ending.viewer_text, xb, window_b, b->pid(), display_b.name(), "viewer");
  std::future<bool> host = watch(home_a.path(), ending.host_text, xa, window_a, a->pid(), display_a.name(), "host");
  const bool viewer_said = viewer.get();
  const bool host_said = host.get();
  EXPECT_TRUE(viewer_said) << "B never showed " << ending.viewer_text << "\n" << logs() << shown();
  EXPECT_TRUE(host_said) << "A never showed " << ending.host_text << "\n" << logs() << shown();
  if (!ending.host_audit.empty()) {
    EXPECT_NE(testing::audit_log(home_a.path()).find(ending.host_audit), std::string::npos)
        << testing::audit_log(home_a.path());
  }
}

// The test's name: the ending's name without its underscores, then the theme.
std::string ending_test_name(const ::testing::TestParamInfo<std::tuple<EndingCase, bool>>& info) {
  std::string name;
  for (const char* c = std::get<0>(info.param).name; *c; ++c) {
    if (*c != '_') name += *c;
  }
  return name + (std::get<1>(info.param) ? "Dark" : "Light");
}

INSTANTIATE_TEST_SUITE_P(FourEndings, Endings,
                         ::testing::Combine(::testing::ValuesIn(kByAddress), ::testing::Values(false, true)),
                         ending_test_name);
INSTANTIATE_TEST_SUITE_P(ThroughANode, Endings,
                         ::testing::Combine(::testing::ValuesIn(kThroughANode), ::testing::Values(false)),
                         ending_test_name);

}  // namespace
}  // namespace jx::endings_two_instances_test
