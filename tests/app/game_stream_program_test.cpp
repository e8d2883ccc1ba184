// Game streaming in the real program under Xvfb, with the stand-in programs as its engines: the
// program is copied into a folder of the test's with engines/Sunshine/sunshine and
// engines/Moonlight/moonlight beside it (scripts running tools/test_sunshine and
// tools/test_moonlight). Screenshots go to the build folder's artifacts/.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "machine_lock.h"
#include "support/eventually.h"
#include "proto/node_profile.h"
#include "services/game_stream/moonlight.h"
#include "services/game_stream/moonlight_job.h"
#include "session/sunshine_tunnel.h"
#include "support/game_stream_stand_ins.h"
#include "support/require.h"
#include "support/veth_pair.h"
// Xlib last (through this header): its macros would hide names of the headers above.
#include "program_under_x.h"

namespace jx::game_stream_program_test {
namespace {

namespace fs = std::filesystem;
using testing::ProgramInstance;
using testing::ProgramStart;
using testing::XDisplayServer;

// The program copied into `folder` with the stand-in engines beside it. The bundled Sunshine
// runs the stand-in Sunshine on 127.0.0.1 as its child (its output appended to
// folder/sunshine.log, its process id in engines/Sunshine/server.pid, the script's own in
// sunshine.pid there) and waits for it; the
// bundled Moonlight runs the stand-in Moonlight with `moonlight_options`.
fs::path install_program_copy(const fs::path& folder, const std::vector<std::string>& moonlight_options) {
  fs::create_directories(folder / "engines" / "Sunshine");
  fs::copy_file(JX_PROGRAM_PATH, folder / "chenglan", fs::copy_options::overwrite_existing);
  const fs::path sunshine = folder / "engines" / "Sunshine" / "sunshine";
  std::ofstream(sunshine) << "#!/bin/sh\n'" << JX_TEST_SUNSHINE_PATH << "' --bind 127.0.0.1 --identity TEST-ID >> '"
                          << (folder / "sunshine.log").string() << "' 2>&1 &\necho $! > server.pid\necho $$ > sunshine.pid\nwait\n";
  fs::permissions(sunshine, fs::perms::owner_all);
  testing::write_moonlight_script(folder / "engines" / "Moonlight", moonlight_options);
  return folder / "chenglan";
}

// A drive's TCP connections and 40,000 datagrams through the session on a loaded machine.
constexpr int kDriveWaitMs = 240'000;

// The sizes of the TCP connections a two-machine drive opens at once on each of Sunshine's
// echo ports, the size of Moonlight's own TCP traffic through a session: the RTSP exchange, the
// HTTPS pairing with its certificates and the app list, and a cover picture. The video, audio
// and input go as datagrams.
constexpr std::string_view kControlSizeList[] = {"24000", "96000", "320000"};

// The stand-in Moonlight's option value for those sizes.
std::string control_sizes_option() {
  std::string joined;
  for (std::string_view size : kControlSizeList) joined += (joined.empty() ? "" : ",") + std::string(size);
  return joined;
}

// The IPv4 addresses on which `pid`'s network namespace has a TCP listener at `port`.
std::vector<std::string> listeners_on(pid_t pid, int port) {
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::vector<std::string> out;
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    const std::vector<std::string> fields = testing::words_of(line);
    if (fields.size() < 4 || fields[3] != "0A") continue;
    const std::string& local = fields[1];
    const size_t colon = local.find(':');
    if (colon != 8 || std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    const unsigned long raw = std::stoul(local.substr(0, colon), nullptr, 16);
    out.push_back(std::to_string(raw & 0xFF) + "." + std::to_string((raw >> 8) & 0xFF) + "." +
                  std::to_string((raw >> 16) & 0xFF) + "." + std::to_string(raw >> 24));
  }
  return out;
}

// The job's longest wait before its toast: route search, tunnel start and one query.
constexpr int kStreamWaitMs = 4200 + 4000 + 1400;

// Ends the bundled engine's process group when the test ends on any path: the program killed at
// the end of a test does not take its started engine with it.
struct BundleCleanup {
  fs::path folder;
  ~BundleCleanup() {
    pid_t script = 0;
    std::ifstream(folder / "engines" / "Sunshine" / "sunshine.pid") >> script;
    if (script > 0) ::kill(-script, SIGKILL);
  }
};

class ProgramWindow {
 public:
  ProgramWindow(XDisplayServer& x, const fs::path& home, const ProgramStart& start) : x_(x), home_(home) {
    program_.emplace(x.name(), home, start);
  }
  bool ready() {
    if (!testing::wait_for_log(home_, "界面构建完成")) return false;
    window_ = testing::find_program_window(x_.display());
    if (window_ == 0 || !testing::wait_for_settled_window(x_.display(), window_)) return false;
    Window child = 0;
    XTranslateCoordinates(x_.display(), window_, DefaultRootWindow(x_.display()), 0, 0, &origin_x_, &origin_y_, &child);
    return true;
  }
  void rest_pointer() { testing::move_pointer(x_.display(), origin_x_ + 100, origin_y_ + 420); }
  // Rests the pointer on the item named `name` until it is drawn hovered, clicks it and waits
  // until the item's picture changed; then rests the pointer off every control and lets the
  // picture settle. False when the item did not show or did not change.
  bool click_item(std::string_view name) {
    if (!testing::click_item_and_wait_for_change(x_.display(), window_, home_, name)) return false;
    rest_pointer();
    return settle();
  }
  // Rests the pointer on the item named `name` until its picture settles and clicks it. The
  // pointer stays there: a release and a move taken in one frame would lose the click.
  bool press_item(std::string_view name) {
    const std::optional<PixelRect> shown = testing::wait_for_item(home_, name);
    if (!shown) return false;
    const auto [x, y] = testing::window_to_root(x_.display(), window_, shown->x + shown->width / 2,
                                                shown->y + shown->height / 2);
    testing::move_pointer(x_.display(), x, y);
    testing::wait_for_settled_window(x_.display(), window_, *shown);
    testing::click_at(x_.display(), x, y);
    return true;
  }
  // Waits until a map of the program's latest frame satisfies `accept`.
  bool wait_for_map(const std::function<bool(const testing::ItemMap&)>& accept) {
    return testing::wait_for_map(home_, 0, accept);
  }
  const fs::path& home() const { return home_; }
  Display* display() const { return x_.display(); }
  bool settle() { return testing::wait_for_settled_window(x_.display(), window_); }
  Window window() const { return window_; }
  ProgramInstance& program() { return *program_; }

 private:
  XDisplayServer& x_;
  fs::path home_;
  std::optional<ProgramInstance> program_;
  Window window_ = 0;
  int origin_x_ = 0;
  int origin_y_ = 0;
};

// Text tints of the light theme: red (danger, #E5484D) and green (success, #18A058), told by
// which channel leads; anti-aliased text pixels keep the lead.
enum class Tint { kRed, kGreen };
bool tinted(uint32_t pixel, Tint tint) {
  const int r = static_cast<int>((pixel >> 16) & 0xFF);
  const int g = static_cast<int>((pixel >> 8) & 0xFF);
  const int b = static_cast<int>(pixel & 0xFF);
  return tint == Tint::kRed ? (r > g + 50 && r > b + 50) : (g > r + 50 && g > b + 25);
}

// Pixels of `window` within `part` of `tint`.
int tinted_pixels(Display* display, Window window, PixelRect part, Tint tint) {
  int count = 0;
  for (uint32_t pixel : testing::window_pixels(display, window, part)) count += tinted(pixel, tint) ? 1 : 0;
  return count;
}

// Whether the frame holds a text or item whose name starts with `prefix`, shown or scrolled out.
bool has_text(const testing::ItemMap& map, std::string_view prefix) {
  return std::any_of(map.items.begin(), map.items.end(),
                     [&](const testing::MappedItem& item) { return item.name.starts_with(prefix); });
}

// Pixels of `tint` in the shown part of the text that starts with `prefix` in the program's
// latest frame; 0 while it does not show.
int tinted_text_pixels(ProgramWindow& a, std::string_view prefix, Tint tint) {
  const testing::ItemMap map = testing::read_item_map(a.home());
  const testing::MappedItem* text = map.find_prefix(prefix);
  return text == nullptr ? 0 : tinted_pixels(a.display(), a.window(), text->visible, tint);
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  return line.find(") Z") != std::string::npos;
}

// The bundled engine's start button on the Sunshine card, and the card's lines while the
// engine this run started runs.
constexpr std::string_view kStartBundle = "启动组合包 Sunshine";
constexpr std::string_view kBundleRunning = "本次启动的 Sunshine 进程正在运行";
constexpr std::string_view kEngineAnswered = "GameStream 引擎已响应 · 本机端口 47989";

// Waits until the card shows the result of its probe below the start button: the start button
// is usable from that frame on (while the probe runs it is not, and a click on it is lost).
bool probe_reported(ProgramWindow& a) {
  return a.wait_for_map([](const testing::ItemMap& map) {
    return has_text(map, "安装目录中已找到") && !has_text(map, "正在检测");
  });
}

// From the remote-control page: the settings page, the Sunshine card enabled with the bundled
// engine chosen and scrolled until its start button shows, once the probe the engine choice
// started has reported.
::testing::AssertionResult open_bundle_card(ProgramWindow& a) {
  for (std::string_view item : {"page:设置", "本次启用 Sunshine 被控设置", "使用组合包引擎"}) {
    if (!a.click_item(item)) return ::testing::AssertionFailure() << "clicking " << item;
  }
  if (!testing::scroll_item_into_view(a.display(), a.window(), a.home(), kStartBundle, 600, 400)) {
    return ::testing::AssertionFailure() << "scrolling to " << kStartBundle;
  }
  a.rest_pointer();
  if (!probe_reported(a)) return ::testing::AssertionFailure() << "no probe result";
  if (!a.settle()) return ::testing::AssertionFailure() << "the picture did not settle";
  return ::testing::AssertionSuccess();
}

// The Sunshine card's texts in the latest frame, one a line: what a failed start showed.
std::string sunshine_card_texts(const fs::path& home) {
  std::string out;
  for (const testing::MappedItem& item : testing::read_item_map(home).items) {
    if (item.is_text && item.name.find("Sunshine") != std::string::npos) out += item.name + "\n";
  }
  return out;
}

// Whether the stand-in engine, started through the card, has answered a probe (its log in
// `install`).
bool engine_probed(const fs::path& install) {
  return testing::eventually([&] {
    std::ifstream log(install / "sunshine.log");
    std::stringstream text;
    text << log.rdbuf();
    return text.str().find("serverinfo from 127.0.0.1") != std::string::npos;
  });
}

TEST(GameStreamProgram, SunshineCardStartsAndStopsTheBundledEngine) {
  const testing::MachineLock sunshine_processes("sunshine-process");
  XDisplayServer x;
  if (x.not_installed()) GTEST_SKIP() << x.error();
  ASSERT_TRUE(x.ok()) << x.error();
  testing::TempDir home;
  testing::TempDir install;
  ProgramStart start;
  start.program = install_program_copy(install.path(), {"--log", (install.path() / "moonlight.log").string()});
  BundleCleanup cleanup{install.path()};
  ProgramWindow a(x, home.path(), start);
  ASSERT_TRUE(a.ready()) << testing::startup_log(home.path());
  ASSERT_TRUE(open_bundle_card(a));
  testing::screenshot(x.name(), "sunshine_card_bundle.png");
  const fs::path sunshine_log = install.path() / "sunshine.log";

  // Refusals: the status line turns red with the refusal, nothing starts, and "返回引擎选择"
  // brings the start button back.
  auto refused = [&](std::string_view refusal, const char* shot) {
    if (!a.click_item(kStartBundle)) return false;
    if (!testing::eventually([&] { return tinted_text_pixels(a, refusal, Tint::kRed) > 30; })) {
      testing::screenshot(x.name(), std::string("failed_") + shot);
      return false;
    }
    testing::screenshot(x.name(), shot);
    // "返回引擎选择" forgets the probe, whose lines go; "检测本机状态" probes again, which
    // enables the start once its result shows.
    if (!a.click_item("返回引擎选择")) return false;
    if (!a.wait_for_map([](const testing::ItemMap& map) { return !has_text(map, "安装目录中已找到"); })) return false;
    if (!a.press_item("检测本机状态")) return false;
    if (!probe_reported(a)) return false;
    a.rest_pointer();
    return a.settle();
  };
  {
    // "另一个澄岚进程正在启动 Sunshine": the start lock held elsewhere.
    const int held = ::open((home.path() / "run" / "chenglan-sunshine-start.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    ASSERT_TRUE(refused("另一个澄岚进程正在启动 Sunshine", "sunshine_card_start_locked.png"));
    ::close(held);
  }
  {
    // "本机已有 Sunshine 正在运行，请使用既有引擎完成配置和配对": a process named "sunshine".
    fs::create_symlink("/bin/sleep", install.path() / "sunshine");
    const pid_t other = ::fork();
    if (other == 0) {
      ::execl((install.path() / "sunshine").c_str(), "sunshine", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(testing::eventually([&] {
      std::ifstream comm("/proc/" + std::to_string(other) + "/comm");
      std::string name;
      std::getline(comm, name);
      return name == "sunshine";
    }));
    const bool shown =
        refused("本机已有 Sunshine 正在运行，请使用既有引擎完成配置和配对", "sunshine_card_already_running.png");
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ASSERT_TRUE(shown);
  }
  EXPECT_FALSE(fs::exists(sunshine_log));

  // The start: "本次启动的 Sunshine 进程正在运行" in green, and the card probes until
  // "GameStream 引擎已响应 · 本机端口 47989" (green too) once the stand-in answers.
  ASSERT_TRUE(a.click_item(kStartBundle));
  ASSERT_TRUE(engine_probed(install.path()));
  ASSERT_TRUE(testing::eventually([&] {
    return tinted_text_pixels(a, kBundleRunning, Tint::kGreen) > 30 &&
           tinted_text_pixels(a, kEngineAnswered, Tint::kGreen) > 30;
  }));
  ASSERT_TRUE(a.settle());
  testing::screenshot(x.name(), "sunshine_card_running.png");
  pid_t server = 0;
  pid_t script = 0;
  std::ifstream(install.path() / "engines" / "Sunshine" / "server.pid") >> server;
  std::ifstream(install.path() / "engines" / "Sunshine" / "sunshine.pid") >> script;
  ASSERT_GT(server, 0);
  ASSERT_GT(script, 0);
  EXPECT_FALSE(process_gone(server));

  // "停止本次启动的 Sunshine" ends the engine and its child, and the running line goes.
  ASSERT_TRUE(a.click_item("停止本次启动的 Sunshine"));
  EXPECT_TRUE(testing::eventually([&] { return process_gone(script) && process_gone(server); }));
  EXPECT_TRUE(a.wait_for_map([](const testing::ItemMap& map) { return !has_text(map, kBundleRunning); }));
  ASSERT_TRUE(a.settle());
  testing::screenshot(x.name(), "sunshine_card_stopped.png");
}

// The bundled Sunshine this run started ends with the program: a clean exit (the window's
// close) leaves neither the engine nor the child it started.
TEST(GameStreamProgram, ACleanExitEndsTheBundledEngineItStarted) {
  const testing::MachineLock sunshine_processes("sunshine-process");
  XDisplayServer x;
  if (x.not_installed()) GTEST_SKIP() << x.error();
  ASSERT_TRUE(x.ok()) << x.error();
  testing::TempDir home;
  testing::TempDir install;
  ProgramStart start;
  start.program = install_program_copy(install.path(), {});
  BundleCleanup cleanup{install.path()};
  ProgramWindow a(x, home.path(), start);
  ASSERT_TRUE(a.ready()) << testing::startup_log(home.path());
  ASSERT_TRUE(open_bundle_card(a));
  ASSERT_TRUE(a.click_item(kStartBundle));
  ASSERT_TRUE(engine_probed(install.path())) << sunshine_card_texts(home.path()) << testing::startup_log(home.path());
  pid_t server = 0;
  pid_t script = 0;
  std::ifstream(install.path() / "engines" / "Sunshine" / "server.pid") >> server;
  std::ifstream(install.path() / "engines" / "Sunshine" / "sunshine.pid") >> script;
  ASSERT_GT(server, 0);
  ASSERT_GT(script, 0);

  testing::send_window_close(x.display(), a.window());
  EXPECT_EQ(a.program().wait_exit(testing::kGenerousWaitMs), std::optional<int>(0));
  EXPECT_TRUE(testing::eventually([&] { return process_gone(script) && process_gone(server); }))
      << "the engine outlived the program\n"
      << testing::startup_log(home.path());
}

TEST(GameStreamProgram, MoonlightSectionReadsAndBindsTheHostIdentity) {
  XDisplayServer x;
  if (x.not_installed()) GTEST_SKIP() << x.error();
  ASSERT_TRUE(x.ok()) << x.error();
  auto sunshine = testing::require(testing::StandInSunshine::start({"--bind", "127.0.0.1", "--identity", "TEST-ID"}),
                                   "stand-in Sunshine");
  testing::TempDir home;
  testing::TempDir install;
  const fs::path log = install.path() / "moonlight.log";
  ProgramStart start;
  start.program = install_program_copy(
      install.path(), {"--log", log.string(), "--drive", "--tcp-bytes", "1048576", "--datagrams", "1000"});
  ProgramWindow b(x, home.path(), start);
  ASSERT_TRUE(b.ready()) << testing::startup_log(home.path());
  ASSERT_TRUE(b.click_item("连接选项"));  // the settings page at its connection section
  ASSERT_TRUE(b.click_item("Moonlight 主控"));
  testing::screenshot(x.name(), "moonlight_section.png");
  ASSERT_TRUE(b.press_item("moonlight-host"));
  ASSERT_TRUE(b.settle());
  const std::vector<uint32_t> empty = testing::window_pixels(x.display(), b.window());
  testing::type_text(x.display(), "127.0.0.1");
  ASSERT_TRUE(testing::wait_for_window_change(x.display(), b.window(), empty));
  ASSERT_TRUE(b.press_item("读取主机标识"));
  ASSERT_TRUE(sunshine->wait_event(testing::starts_with("serverinfo from 127.0.0.1")).has_value());
  b.rest_pointer();
  ASSERT_TRUE(b.settle());
  // "127.0.0.1 返回 TEST-ID。请与受信 Sunshine 主机核对。" with "确认并绑定此主机" below.
  testing::screenshot(x.name(), "moonlight_section_read.png");
  const fs::path settings_file = home.path() / "data" / "chenglan-remote" / "moonlight.json";
  ASSERT_TRUE(b.press_item("确认并绑定此主机"));
  ASSERT_TRUE(testing::eventually([&] { return load_moonlight_settings(settings_file.parent_path()).identity == "TEST-ID"; }));
  b.rest_pointer();
  EXPECT_EQ(load_moonlight_settings(settings_file.parent_path()).host, "127.0.0.1");
  ASSERT_TRUE(b.settle());
  testing::screenshot(x.name(), "moonlight_section_bound.png");

  // "开始串流" finds the confirmed host directly and starts the Moonlight bundled beside the
  // program, which reaches the stand-in Sunshine.
  ASSERT_TRUE(b.press_item("开始串流"));
  std::vector<std::string> lines;
  ASSERT_TRUE(testing::eventually([&] {
    lines = testing::moonlight_log_lines(log);
    return !lines.empty() && lines.back() == "done";
  }, kDriveWaitMs));
  b.rest_pointer();
  EXPECT_EQ(testing::line_starting(lines, "argv "),
            "argv stream 127.0.0.1 Desktop --resolution 1920x1080 --bitrate 4000 --fps 30");
  EXPECT_EQ(testing::line_starting(lines, "cwd "),
            "cwd " + (settings_file.parent_path() / "moonlight-client").string());
  EXPECT_EQ(testing::line_starting(lines, "serverinfo "), "serverinfo TEST-ID");
  const std::vector<std::string> tcp = testing::words_of(testing::line_starting(lines, "tcp 48010 "));
  ASSERT_EQ(tcp.size(), 10u);
  EXPECT_EQ(tcp[5], tcp[9]);
}

// Two machines: host A in a second network namespace (10.66.0.1, joined by a veth pair) with the
// stand-in Sunshine on its loopback, viewer B in the test's namespace (10.66.0.2) with the
// stand-in Moonlight as its configured "moonlight". Each program has a display of its own.
class TwoMachines : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display_b.not_installed()) GTEST_SKIP() << display_b.error();
    ASSERT_TRUE(display_b.ok()) << display_b.error();
    auto created = testing::VethPair::create();
    ASSERT_TRUE(created.ok()) << created.error().text;
    pair = std::move(created).value();
    // A's display server lives in A's namespace: X's abstract sockets belong to a namespace, and
    // the socket files in /tmp are shared by every namespace on the machine.
    pair->run_in_far([&] { display_a_server = std::make_unique<XDisplayServer>(); });
    ASSERT_TRUE(display_a_server->ok()) << display_a_server->error();
    moonlight = testing::write_moonlight_script(work.path() / "client", {"--log", moonlight_log().string(), "--drive",
                                                                         "--tcp-bytes", control_sizes_option(), "--stream-expect", "2000"});
    // B's confirmed Sunshine host, and a profile whose Sunshine candidate is A's address.
    const fs::path data_b = home_b.path() / "data" / "chenglan-remote";
    fs::create_directories(data_b);
    MoonlightSettings settings{testing::kFarIpv4, "Desktop", moonlight.string(), "TEST-ID"};
    ASSERT_TRUE(save_moonlight_settings(data_b, settings).ok());
    NodeProfile profile;
    profile.name = "两台机器";
    profile.signals = {"127.0.0.1:9"};
    profile.sunshine_hosts = {std::string(testing::kFarIpv4) + ":47989"};
    auto json = node_profile_to_json(profile);
    ASSERT_TRUE(json.ok()) << json.error().text;
    std::ofstream(data_b / "profiles.json") << "[" << json.value() << "]";
  }
  void TearDown() override {
    b.reset();
    a.reset();
    if (pair) {
      pair->run_in_far([&] {
        sunshine.reset();
        display_a_server.reset();
      });
    }
  }

  // B connects to A by address with A's one-time password; A's user grants "Sunshine 串流" (when
  // `grant`) and accepts; B's session tools drawer is opened. With `host_stalls`, A's program is
  // stopped while its user clicks both, so that it takes both clicks in one batch of events.
  void open_session(bool grant = true, bool host_stalls = false) {
    ProgramStart start_a;
    start_a.network_namespace_fd = pair->far_namespace_fd();
    a.emplace(*display_a_server, home_a.path(), start_a);
    ASSERT_TRUE(a->ready()) << testing::startup_log(home_a.path());
    const std::string port = testing::data_port_from_log(home_a.path());
    ASSERT_FALSE(port.empty()) << testing::startup_log(home_a.path());
    Display* xa = display_a_server->display();
    const std::string password = testing::copy_one_time_password(xa, a->window(), home_a.path());
    ASSERT_EQ(password.size(), 8u);

    b.emplace(display_b, home_b.path(), ProgramStart{});
    ASSERT_TRUE(b->ready()) << testing::startup_log(home_b.path());
    ASSERT_TRUE(testing::enter_address_and_password(display_b.display(), b->window(), home_b.path(),
                                                    std::string(testing::kFarIpv4) + ":" + port, password));
    ASSERT_TRUE(testing::confirm_password_dialog(display_b.display(), b->window(), home_b.path()));
    ASSERT_TRUE(testing::wait_for_item(home_a.path(), "接受"))
        << "B:\n" << testing::startup_log(home_b.path()) << "A:\n" << testing::startup_log(home_a.path());
    screenshot_a("two_machines_a_request.png");
    // A's user grants "Sunshine 串流" and accepts.
    if (host_stalls) {
      ASSERT_TRUE(testing::wait_for_item(home_a.path(), "Sunshine 串流"));
      ASSERT_EQ(::kill(a->program().pid(), SIGSTOP), 0);
      const bool ticked = testing::click_item(xa, a->window(), home_a.path(), "Sunshine 串流");
      const bool accepted = testing::click_item(xa, a->window(), home_a.path(), "接受");
      ASSERT_EQ(::kill(a->program().pid(), SIGCONT), 0);
      ASSERT_TRUE(ticked && accepted);
    } else {
      if (grant) {
        ASSERT_TRUE(testing::click_item_and_wait_for_change(xa, a->window(), home_a.path(), "Sunshine 串流"));
      }
      ASSERT_TRUE(testing::click_item(xa, a->window(), home_a.path(), "接受"));
    }
    // B receives A's picture; its session tools drawer holds the Moonlight row.
    ASSERT_TRUE(testing::wait_for_log(home_b.path(), "远程画面接收启动")) << testing::startup_log(home_b.path());
    ASSERT_TRUE(testing::click_item_until(display_b.display(), b->window(), home_b.path(), "会话工具", [&] {
      return testing::read_item_map(home_b.path()).find("收起工具") != nullptr;
    }));
    b->rest_pointer();
    ASSERT_TRUE(b->settle());
  }

  // Clicks the drawer's "启动 Moonlight 串流": the job starts, and its outcome shows as a toast.
  // The pointer stays on the button: moved away in the frame that takes the release, it would
  // lose the click, and the button's look is no sign of the click having been taken (a starved
  // program may draw no frame while the job runs, and the job ends with the button as before).
  void start_stream() {
    shown_before_click.clear();
    for (const testing::MappedItem& item : testing::read_item_map(home_b.path()).items) {
      shown_before_click.insert(item.name);
    }
    ASSERT_TRUE(testing::click_item(display_b.display(), b->window(), home_b.path(), "启动 Moonlight 串流"));
  }

  // True once the job's outcome `text` has shown as B's toast. A toast lives 3 s of real time, and
  // a program starved by a loaded machine may draw no frame in that time that a look at the screen
  // would catch (it also fades in and out); B's item map holds the toast's text from the very
  // frame that takes the outcome, whatever its fade, until a frame drawn after the toast has gone.
  // Whatever else B showed after the click is kept for the failure message: another outcome, a
  // job still running, or nothing at all (a click not taken).
  bool toast_shows(std::string_view text) {
    return testing::eventually([&] { return note_what_b_shows().find(text) != nullptr; },
                                testing::kGenerousWaitMs + kStreamWaitMs);
  }

  // B's latest item map, whose items not shown before the click are noted for the failure message.
  testing::ItemMap note_what_b_shows() {
    testing::ItemMap map = testing::read_item_map(home_b.path());
    for (const testing::MappedItem& item : map.items) {
      if (!shown_before_click.contains(item.name)) shown_since_click.insert(item.name);
    }
    return map;
  }

  // For a failure message: what B showed after the click, what the stand-in Sunshine saw, and
  // both programs' logs.
  std::string outcome_report() {
    std::string report = "B showed after the click:\n";
    for (const std::string& name : shown_since_click) report += "  " + name + "\n";
    report += "the stand-in Sunshine saw:\n";
    if (sunshine) {
      for (const std::string& line : sunshine->events(testing::starts_with(""))) report += "  " + line + "\n";
    }
    report += "B's input journal:\n" + testing::input_journal(home_b.path());
    return report + "A:\n" + testing::startup_log(home_a.path()) + "\nB:\n" + testing::startup_log(home_b.path());
  }

  // The stand-in Moonlight's log once it has finished driving.
  std::vector<std::string> lines_when_done() {
    std::vector<std::string> lines;
    const bool done = testing::eventually(
        [&] {
          (void)note_what_b_shows();
          lines = testing::moonlight_log_lines(moonlight_log());
          return !lines.empty() && lines.back() == "done";
        },
        kDriveWaitMs);
    if (!done) testing::screenshot(display_b.name(), "two_machines_b_no_drive.png");
    EXPECT_TRUE(done) << outcome_report();
    for (const std::string& line : lines) std::printf("moonlight: %s\n", line.c_str());
    return lines;
  }

  // What the stand-in Moonlight and the stand-in Sunshine saw of the drive: on both TCP ports,
  // every connection's bytes each way whole, with the same digests at both ends (each
  // connection's pattern differs, so bytes crossing to another connection show), 10,000
  // datagrams each way on both UDP ports unchanged, the stream intact; the stand-in Sunshine
  // reached only from `peer`.
  void expect_drive_results(const std::vector<std::string>& lines, const std::string& peer) {
    EXPECT_EQ(testing::line_starting(lines, "serverinfo "), "serverinfo TEST-ID");
    for (int port : {48010, 47984}) {
      SCOPED_TRACE(port);
      const std::string head = "tcp " + std::to_string(port) + " ";
      std::vector<std::string> client_lines;
      for (const std::string& line : lines) {
        if (line.starts_with(head)) client_lines.push_back(line);
      }
      ASSERT_EQ(client_lines.size(), std::size(kControlSizeList));
      std::multiset<std::pair<std::string, std::string>> sent;
      for (size_t i = 0; i < client_lines.size(); ++i) {
        const std::vector<std::string> client = testing::words_of(client_lines[i]);
        ASSERT_EQ(client.size(), 10u) << client_lines[i];
        EXPECT_EQ(client[3], kControlSizeList[i]) << client_lines[i];
        EXPECT_EQ(client[7], kControlSizeList[i]) << client_lines[i];
        EXPECT_EQ(client[5], client[9]) << client_lines[i];
        sent.emplace(client[3], client[5]);
      }
      std::multiset<std::pair<std::string, std::string>> echoed;
      for (const std::string& line : sunshine->tcp_lines(port, client_lines.size())) {
        const std::vector<std::string> host = testing::words_of(line);
        ASSERT_EQ(host.size(), 8u) << line;
        EXPECT_EQ(host[3], peer) << line;
        echoed.emplace(host[5], host[7]);
      }
      EXPECT_EQ(echoed, sent);
    }
    for (int port : {47999, 48000}) {
      const std::vector<std::string> words = testing::words_of(testing::line_starting(lines, "udp " + std::to_string(port) + " "));
      ASSERT_EQ(words.size(), 12u);
      EXPECT_EQ(words[3], "10000");
      EXPECT_EQ(words[5], "10000");
      EXPECT_EQ(words[7], "0");
    }
    const std::vector<std::string> stream = testing::words_of(testing::line_starting(lines, "stream "));
    ASSERT_EQ(stream.size(), 9u);
    EXPECT_GT(std::stoi(stream[2]), 0);
    EXPECT_EQ(stream[6], "0");
    for (const std::string& line : sunshine->peers()) EXPECT_EQ(testing::words_of(line).back(), peer) << line;
  }

  // Starts the stand-in Sunshine in A's namespace with `binds`, answering with `identity`.
  void start_sunshine(const std::vector<std::string>& binds, const std::string& identity = "TEST-ID") {
    pair->run_in_far([&] {
      std::vector<std::string> args = {"--identity", identity, "--stream", "2000"};
      for (const std::string& bind : binds) args.insert(args.end(), {"--bind", bind});
      sunshine = testing::require(testing::StandInSunshine::start(args), "stand-in Sunshine");
    });
  }

  fs::path moonlight_log() const { return work.path() / "moonlight.log"; }

  // A's screenshot, taken from inside A's namespace.
  void screenshot_a(const std::string& file_name) {
    pair->run_in_far([&] { testing::screenshot(display_a_server->name(), file_name); });
  }

  XDisplayServer display_b;
  std::unique_ptr<XDisplayServer> display_a_server;
  testing::TempDir home_a;
  testing::TempDir home_b;
  testing::TempDir work;
  std::unique_ptr<testing::VethPair> pair;
  fs::path moonlight;
  std::unique_ptr<testing::StandInSunshine> sunshine;
  std::set<std::string> shown_before_click;
  std::set<std::string> shown_since_click;
  std::optional<ProgramWindow> a;
  std::optional<ProgramWindow> b;
};

TEST_F(TwoMachines, MoonlightThroughTheSession) {
  start_sunshine({"127.0.0.1"});
  ASSERT_NO_FATAL_FAILURE(open_session());
  testing::screenshot(display_b.name(), "two_machines_b_drawer.png");
  // "启动 Moonlight 串流": A's Sunshine does not answer on 10.66.0.1, so the job goes through the
  // session's tunnel, whose end on B is 127.0.0.1.
  // Moonlight starts only after the job gave its endpoint: its log is the lasting sign of the
  // outcome "已启动 Moonlight".
  ASSERT_NO_FATAL_FAILURE(start_stream());
  // Its first lines: how it was started, where, and whether it found itself portable.
  std::vector<std::string> lines;
  ASSERT_TRUE(testing::eventually([&] {
    (void)note_what_b_shows();
    lines = testing::moonlight_log_lines(moonlight_log());
    return !testing::line_starting(lines, "portable.dat ").empty();
  })) << outcome_report();
  ASSERT_TRUE(b->settle());
  testing::screenshot(display_b.name(), "two_machines_b_moonlight_started.png");
  EXPECT_EQ(testing::line_starting(lines, "argv "),
            "argv stream 127.0.0.1:47989 Desktop --resolution 1920x1200 --bitrate 4000 --fps 30");
  EXPECT_EQ(testing::line_starting(lines, "cwd "),
            "cwd " + (home_b.path() / "data" / "chenglan-remote" / "moonlight-client").string());
  EXPECT_EQ(testing::line_starting(lines, "portable.dat "), "portable.dat present");
  // While the tunnel is up B listens on Sunshine's ports on 127.0.0.1 only.
  EXPECT_EQ(listeners_on(b->program().pid(), 47989), std::vector<std::string>{"127.0.0.1"});
  expect_drive_results(lines_when_done(), "127.0.0.1");
}

TEST_F(TwoMachines, MoonlightDirectWhenTheHostAnswers) {
  // A's Sunshine answers on A's address too: Moonlight goes there directly, no tunnel opens.
  start_sunshine({"127.0.0.1", testing::kFarIpv4});
  ASSERT_NO_FATAL_FAILURE(open_session());
  ASSERT_NO_FATAL_FAILURE(start_stream());
  const std::vector<std::string> lines = lines_when_done();
  EXPECT_EQ(testing::line_starting(lines, "argv "),
            "argv stream 10.66.0.1:47989 Desktop --resolution 1920x1200 --bitrate 4000 --fps 30");
  EXPECT_TRUE(listeners_on(b->program().pid(), 47989).empty());
  expect_drive_results(lines, testing::kNearIpv4);
}

TEST_F(TwoMachines, ARightTickedJustBeforeAcceptingOnAStalledHostIsGranted) {
  // A's program stalls while its user ticks "Sunshine 串流" and clicks "接受": it takes both clicks
  // in one batch of events, and both count. The job then goes through the tunnel, which needs the
  // right, and Moonlight starts.
  start_sunshine({"127.0.0.1"});
  ASSERT_NO_FATAL_FAILURE(open_session(true, true));
  ASSERT_NO_FATAL_FAILURE(start_stream());
  ASSERT_TRUE(toast_shows("已启动 Moonlight")) << outcome_report();
  expect_drive_results(lines_when_done(), "127.0.0.1");
}

TEST_F(TwoMachines, NoStreamWithoutTheRight) {
  // A accepts without "Sunshine 串流": the hello goes unanswered and after 3 s the job says
  // "对端未确认 Sunshine 串流授权（旧版本或未授权）"; Moonlight is not started.
  start_sunshine({"127.0.0.1"});
  ASSERT_NO_FATAL_FAILURE(open_session(false));
  ASSERT_NO_FATAL_FAILURE(start_stream());
  EXPECT_TRUE(toast_shows(kStreamNotAuthorized)) << outcome_report();
  ASSERT_TRUE(b->settle());
  testing::screenshot(display_b.name(), "two_machines_b_not_authorised.png");
  EXPECT_FALSE(fs::exists(moonlight_log()));
  EXPECT_TRUE(sunshine->peers().empty());
  EXPECT_TRUE(listeners_on(b->program().pid(), 47989).empty());
}

TEST_F(TwoMachines, NoStreamToAnotherSunshineHost) {
  // The Sunshine at the tunnel's far end is not the confirmed one: "澄岚通道终点的 Sunshine 主机
  // 标识与已确认标识不同", and Moonlight is not started.
  start_sunshine({"127.0.0.1"}, "OTHER-ID");
  ASSERT_NO_FATAL_FAILURE(open_session());
  ASSERT_NO_FATAL_FAILURE(start_stream());
  EXPECT_TRUE(toast_shows(kMoonlightTunnelIdentityDiffers)) << outcome_report();
  ASSERT_TRUE(b->settle());
  testing::screenshot(display_b.name(), "two_machines_b_other_identity.png");
  EXPECT_FALSE(fs::exists(moonlight_log()));
  // The stand-in's lines reach the test through a pipe: its one answer is waited for, not assumed read.
  EXPECT_TRUE(testing::eventually(
      [&] { return !sunshine->events(testing::starts_with("serverinfo from 127.0.0.1")).empty(); }));
  EXPECT_EQ(sunshine->events(testing::starts_with("serverinfo from 127.0.0.1")).size(), 1u);
}

}  // namespace
}  // namespace jx::game_stream_program_test
