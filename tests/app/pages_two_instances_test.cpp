// Two instances in one loopback namespace, each on its own Xvfb display: B connects to A by
// address and A accepts with chosen rights; B then works in the main pages shown in front of
// the session ("主界面"): a file caught while it is being sent, and a port forward added on the
// settings page carrying bytes to an echo server beside A, and the adds the program refuses.

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/thread.h"
#include "net/socket.h"
#include "support/echo_server.h"
#include "support/test_env.h"
// Xlib last (through this header): its macros would hide names of the headers above.
#include "two_displays_test_base.h"

namespace jx::pages_two_instances_test {
namespace {

namespace fs = std::filesystem;
using testing::ProgramInstance;

using testing::read_text;

// The approval dialog's rights, by their boxes' labels.
constexpr std::string_view kFilesBox = "文件";
constexpr std::string_view kForwardBox = "端口转发";

// The TCP ports process `pid` listens on (from its descriptors and /proc/<pid>/net/tcp{,6}).
std::set<uint16_t> listening_ports(pid_t pid) {
  std::set<uint16_t> ports;
  for (const testing::ProcessTcpSocket& socket : testing::process_tcp_sockets(pid)) {
    if (socket.state == "0A") ports.insert(socket.local_port);  // 0A: listening
  }
  return ports;
}

Bytes pattern(size_t size) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
  return out;
}

// Sends `bytes` to 127.0.0.1:`port` and reads as many back; true when they came back equal.
bool echoes_through(uint16_t port, const Bytes& bytes) {
  Result<Socket> socket = connect_tcp(*SocketAddress::from_ip("127.0.0.1", port), testing::kGenerousWaitMs);
  if (!socket.ok()) return false;
  JoinHandle writer = spawn_thread("test-writer", [&] { (void)send_all(socket->fd(), bytes); }).value();
  Bytes got(bytes.size());
  size_t have = 0;
  set_receive_timeout(socket->fd(), testing::kGenerousWaitMs);
  while (have < got.size()) {
    const ssize_t n = ::recv(socket->fd(), got.data() + have, got.size() - have, 0);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  writer.join();
  return have == bytes.size() && got == bytes;
}

class PagesTwoInstances : public testing::TwoDisplaysTest {
 protected:
  PagesTwoInstances() : TwoDisplaysTest(1920, 1080) {}

  std::string logs() const {
    return "A:\n" + testing::startup_log(home_a.path()) + "B:\n" + testing::startup_log(home_b.path());
  }

  // A starts, B connects to it by address and password; A ticks `boxes` and accepts. Then B
  // opens the main pages from the session tools bar.
  void connect_with_rights(const std::vector<std::string_view>& boxes) {
    a.emplace(display_a.name(), home_a.path());
    ASSERT_TRUE(testing::wait_for_log(home_a.path(), " 已就绪")) << testing::startup_log(home_a.path());
    const std::string port = testing::data_port_from_log(home_a.path());
    ASSERT_FALSE(port.empty()) << testing::startup_log(home_a.path());
    window_a = testing::find_program_window(xa);
    ASSERT_NE(window_a, 0u);
    const std::string password = testing::copy_one_time_password(xa, window_a, home_a.path());
    ASSERT_EQ(password.size(), 8u);

    b.emplace(display_b.name(), home_b.path());
    ASSERT_TRUE(testing::wait_for_log(home_b.path(), "界面构建完成"));
    window_b = testing::find_program_window(xb);
    ASSERT_NE(window_b, 0u);
    ASSERT_TRUE(testing::enter_address_and_password(xb, window_b, home_b.path(), "127.0.0.1:" + port, password));
    ASSERT_TRUE(testing::confirm_password_dialog(xb, window_b, home_b.path()));
    ASSERT_TRUE(testing::wait_for_item(home_a.path(), "接受")) << logs();
    testing::screenshot(display_a.name(), "pages_two_a_request.png");
    for (std::string_view box : boxes) ASSERT_TRUE(testing::click_item_and_wait_for_change(xa, window_a, home_a.path(), box));
    ASSERT_TRUE(testing::click_item(xa, window_a, home_a.path(), "接受"));
    ASSERT_TRUE(testing::wait_for_item(home_b.path(), "stage")) << logs();
    ASSERT_TRUE(testing::click_item(xb, window_b, home_b.path(), "主界面"));
    ASSERT_TRUE(testing::wait_for_item(home_b.path(), "page:设置")) << logs();
    testing::move_pointer(xb, 100, 420);
    ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b));
  }

  // B alone, its window settled.
  void start_b_alone() {
    b.emplace(display_b.name(), home_b.path());
    ASSERT_TRUE(testing::wait_for_log(home_b.path(), "界面构建完成"));
    window_b = testing::find_program_window(xb);
    ASSERT_NE(window_b, 0u);
    ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b)) << testing::startup_log(home_b.path());
  }

  // Clicks `name` in B's window and waits for its picture to change; the pointer then rests on
  // an empty part of the side panel.
  bool click_b(std::string_view name) {
    const std::vector<uint32_t> before = testing::window_pixels(xb, window_b);
    if (!testing::click_item(xb, window_b, home_b.path(), name)) return false;
    const bool changed = testing::wait_for_window_change(xb, window_b, before);
    testing::move_pointer(xb, 100, 420);
    return changed && testing::wait_for_settled_window(xb, window_b);
  }

  // Turns the wheel over B's page (in the margin left of its column, where nothing shows a
  // hover) until `name` shows whole; then rests the pointer and waits for the picture to settle.
  bool scroll_b_to(std::string_view name) {
    if (!testing::scroll_item_into_view(xb, window_b, home_b.path(), name, 300, 600)) return false;
    testing::move_pointer(xb, 100, 420);
    return testing::wait_for_settled_window(xb, window_b);
  }

  // From B's main pages: the settings page, scrolled until the port forward form is in view.
  bool open_forward_form() { return click_b("page:设置") && scroll_b_to("添加"); }

  // B's latest item map, for a failure message.
  std::string b_map_lines() { return testing::item_map_lines(testing::read_item_map(home_b.path())); }

  // Whether B's latest frame shows a text or item that starts with `text`.
  bool b_shows(std::string_view text) { return testing::read_item_map(home_b.path()).find_prefix(text) != nullptr; }

  // B, already showing its main pages, opens settings and adds a forward to `target` with the
  // local port left empty; the add is refused: `notice` appears under the form and B listens on
  // no new port. `shot` names the screenshot of the refusal.
  void expect_forward_refused(const std::string& target, std::string_view notice, const std::string& shot) {
    ASSERT_TRUE(testing::fill_screen_with_window(xb, window_b));
    ASSERT_TRUE(open_forward_form()) << "no forward form in view";
    ASSERT_FALSE(b_shows(notice)) << "a notice before the add";
    const std::set<uint16_t> before = listening_ports(b->pid());
    XSetInputFocus(xb, window_b, RevertToParent, CurrentTime);
    ASSERT_TRUE(click_b("fwd-target"));
    testing::type_text(xb, target);
    ASSERT_TRUE(click_b("添加"));
    ASSERT_TRUE(testing::eventually([&] { return b_shows(notice); })) << logs() << "B shows:\n" << b_map_lines();
    ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b));
    testing::screenshot(display_b.name(), shot);
    EXPECT_EQ(listening_ports(b->pid()), before) << logs();
  }

  std::optional<ProgramInstance> a;
  std::optional<ProgramInstance> b;
  Window window_a = 0;
  Window window_b = 0;
};

TEST_F(PagesTwoInstances, ForwardAddedOnTheSettingsPageCarriesBytes) {
  ASSERT_NO_FATAL_FAILURE(connect_with_rights({kForwardBox}));
  ASSERT_TRUE(testing::fill_screen_with_window(xb, window_b));
  ASSERT_TRUE(open_forward_form()) << "no forward form in view";
  testing::screenshot(display_b.name(), "pages_two_b_settings.png");

  // The section "端口转发": A's echo server as the target, the local port left empty.
  testing::EchoServer echo;
  ASSERT_NE(echo.port(), 0);
  const std::set<uint16_t> before = listening_ports(b->pid());
  XSetInputFocus(xb, window_b, RevertToParent, CurrentTime);
  ASSERT_TRUE(click_b("fwd-target"));
  testing::type_text(xb, "127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_TRUE(click_b("添加"));
  uint16_t local_port = 0;
  ASSERT_TRUE(testing::eventually([&] {
    for (uint16_t port : listening_ports(b->pid())) {
      if (before.count(port) == 0) local_port = port;
    }
    return local_port != 0;
  })) << logs();
  testing::screenshot(display_b.name(), "pages_two_b_forward_added.png");
  EXPECT_TRUE(echoes_through(local_port, pattern(256 * 1024))) << logs();

  // The forward's row, brought into view with its "删除"; a connection held open meanwhile
  // ("1 连接" in the screenshot).
  Result<Socket> held = connect_tcp(*SocketAddress::from_ip("127.0.0.1", local_port), testing::kGenerousWaitMs);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(scroll_b_to("forward-delete-0")) << "no forward row in view";
  testing::screenshot(display_b.name(), "pages_two_b_forward_row.png");
  held = Error("closed");

  // "删除" closes the forward: the port is free again and refuses connections.
  ASSERT_TRUE(click_b("forward-delete-0"));
  EXPECT_TRUE(testing::eventually([&] { return listening_ports(b->pid()).count(local_port) == 0; })) << logs();
  EXPECT_FALSE(connect_tcp(*SocketAddress::from_ip("127.0.0.1", local_port), 2'000).ok());
  testing::screenshot(display_b.name(), "pages_two_b_forward_removed.png");
}

// The refused adds, each in the real program: the add leaves its notice under the form and
// opens no port.
TEST_F(PagesTwoInstances, ForwardToADomainIsRefused) {
  ASSERT_NO_FATAL_FAILURE(connect_with_rights({kForwardBox}));
  testing::EchoServer echo;
  ASSERT_NE(echo.port(), 0);
  expect_forward_refused("localhost:" + std::to_string(echo.port()), "主机请写 IP 地址，不支持域名",
                         "pages_two_b_forward_domain.png");
}

TEST_F(PagesTwoInstances, ForwardWithoutTheRightIsRefused) {
  ASSERT_NO_FATAL_FAILURE(connect_with_rights({}));
  testing::EchoServer echo;
  ASSERT_NE(echo.port(), 0);
  expect_forward_refused("127.0.0.1:" + std::to_string(echo.port()), "对端未授予端口转发权限",
                         "pages_two_b_forward_no_right.png");
}

TEST_F(PagesTwoInstances, ForwardWithoutASessionIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start_b_alone());
  testing::EchoServer echo;
  ASSERT_NE(echo.port(), 0);
  expect_forward_refused("127.0.0.1:" + std::to_string(echo.port()), "要连上对方才能建转发",
                         "pages_two_b_forward_no_session.png");
}

// Sends SIGCONT to a stopped process when the scope ends, however the test leaves it.
class ContinueAtEnd {
 public:
  explicit ContinueAtEnd(pid_t pid) : pid_(pid) {}
  ~ContinueAtEnd() { kill(pid_, SIGCONT); }
  ContinueAtEnd(const ContinueAtEnd&) = delete;
  ContinueAtEnd& operator=(const ContinueAtEnd&) = delete;

 private:
  pid_t pid_;
};

// A click on "添加" made while typed keys still wait for their frames counts where it was made,
// although the pointer has left the button before the keys are all in: the refusal shows. B is
// stopped while the text is typed, the button clicked and the pointer moved away, so that all of
// it reaches B in one batch of events, however fast or slow the machine draws its frames.
TEST_F(PagesTwoInstances, AClickMadeWhileTypedKeysWaitCountsWhereItWasMade) {
  ASSERT_NO_FATAL_FAILURE(start_b_alone());
  ASSERT_TRUE(testing::fill_screen_with_window(xb, window_b));
  ASSERT_TRUE(open_forward_form()) << "no forward form in view";
  XSetInputFocus(xb, window_b, RevertToParent, CurrentTime);
  ASSERT_TRUE(click_b("fwd-target"));
  ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b));
  const std::optional<std::pair<int, int>> add = testing::item_centre(xb, window_b, home_b.path(), "添加");
  ASSERT_TRUE(add.has_value());
  ASSERT_EQ(kill(b->pid(), SIGSTOP), 0);
  {
    ContinueAtEnd resume(b->pid());
    testing::type_text(xb, "127.0.0.1:9999");
    testing::click_at(xb, add->first, add->second);
    testing::move_pointer(xb, 100, 420);
  }
  EXPECT_TRUE(testing::eventually([&] { return b_shows("要连上对方才能建转发"); })) << logs() << "B shows:\n"
                                                                                      << b_map_lines();
}

// B sends a file from the file transfer page while A, the receiver, is stopped: the send
// waits for A's answer, so its row shows "传输中" for as long as A stays stopped, whatever the
// machine's speed; A continues, the file arrives unchanged and the row shows "已完成".
TEST_F(PagesTwoInstances, SendIsCaughtInProgressAndThenFinishes) {
  testing::TempDir tools;
  std::string content;
  content.reserve(8'000'000);
  for (int i = 0; i < 8'000'000; ++i) content.push_back(static_cast<char>((i * 131 + i / 7) & 0xff));
  const fs::path chosen = tools.path() / "年度报告.bin";
  std::ofstream(chosen, std::ios::binary) << content;
  const fs::path zenity = tools.path() / "zenity";
  std::ofstream(zenity) << "#!/bin/sh\nprintf '%s\\n' '" << chosen.string() << "'\n";
  fs::permissions(zenity, fs::perms::owner_all);
  testing::ScopedEnv path("PATH", tools.path().string() + ":" + std::getenv("PATH"));

  ASSERT_NO_FATAL_FAILURE(connect_with_rights({kFilesBox}));
  ASSERT_TRUE(click_b("page:文件传输"));

  // The row's state badge: "传输中", then "已完成".
  ASSERT_EQ(kill(a->pid(), SIGSTOP), 0);
  {
    ContinueAtEnd resume(a->pid());
    ASSERT_TRUE(click_b("选择文件"));
    ASSERT_TRUE(testing::eventually([&] { return b_shows("传输中"); })) << logs();
    testing::screenshot(display_b.name(), "file_transfer_in_progress.png");
  }

  const fs::path arrived = home_a.path() / "data" / "chenglan-remote" / "downloads" / "年度报告.bin";
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(arrived) && read_text(arrived) == content; })) << logs();
  ASSERT_TRUE(testing::eventually([&] { return b_shows("已完成"); })) << logs();
  ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b));
  testing::screenshot(display_b.name(), "file_transfer_finished.png");
}

}  // namespace
}  // namespace jx::pages_two_instances_test
