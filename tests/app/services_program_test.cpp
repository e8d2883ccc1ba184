// The services list of the real program under Xvfb, driven through the settings page as a user
// drives it: a signal node dragged to the top with xdotool and saved becomes the first node the
// program registers at; a Tailscale login through a scripted client, then "连接澄岚设备" on a
// tailnet peer (a second instance listening on the peer's address) gives a session labelled
// "Tailscale"; "打开 Osmium 节点" clicked twice opens two provider windows, and both end when the
// program is killed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/node_profile.h"
#include "signal/pool.h"
#include "services/provider_window_test_env.h"
#include "store/identity.h"
#include "support/scripted_tailscale.h"
#include "support/signal_node.h"
// Xlib last (through this header): its macros would hide names of the headers above.
#include "program_under_x.h"
#include "services/provider_window_processes.h"

namespace jx::services_program_test {
namespace {

using testing::ProgramInstance;
using testing::ScopedEnv;
using testing::XDisplayServer;

// The settings section holding the services list.
constexpr std::string_view kServicesHeading = "服务器与第三方服务";
// Where the wheel turns the settings page: the page's right margin.
constexpr int kWheelX = 975;
constexpr int kWheelY = 400;

// The program's data folder under `home`, made private as the program makes it.
std::filesystem::path data_folder(const std::filesystem::path& home) {
  const std::filesystem::path dir = home / "data" / "chenglan-remote";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(home / "data", std::filesystem::perms::owner_all);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  return dir;
}

// A services list as "service_list.json" stores it: `open` names the rows shown expanded.
std::string service_list_json(const std::vector<std::string>& keys, const std::vector<std::string>& open = {}) {
  std::string text = "[";
  for (const std::string& key : keys) {
    if (text.size() > 1) text += ",";
    const bool is_open = std::find(open.begin(), open.end(), key) != open.end();
    text += R"({"enabled":true,"key":")" + key + R"(","open":)" + (is_open ? "true" : "false") + "}";
  }
  return text + "]";
}

std::string device_id_of(const std::filesystem::path& home) {
  return json_string_field(testing::read_text(data_folder(home) / "identity.json"), "id").value_or("");
}

// Runs `argv` (found on PATH) and waits for it; true when it exited with 0.
bool run_program(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(pointers[0], pointers.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs xdotool with `args` on `display` and waits for it; true when it succeeded.
bool xdotool(const std::string& display, std::vector<std::string> args) {
  args.insert(args.begin(), {"env", "DISPLAY=" + display, "xdotool"});
  return run_program(args);
}

// The program on a private display with its data folder under `home`, and the way to its
// services list on the settings page. The window sits at the display's top left corner.
class ServicesUnderX : public ::testing::Test {
 protected:
  void SetUp() override {
    // WebKit's sandboxed web process reaches the X server only through its socket file.
    if (private_x_sockets() && !testing::use_private_x_socket_folder()) {
      GTEST_SKIP() << "cannot give the X server a socket folder of its own";
    }
    x.emplace();
    if (x->not_installed()) GTEST_SKIP() << x->error();
    ASSERT_TRUE(x->ok()) << x->error();
    display = x->display();
  }
  virtual bool private_x_sockets() const { return false; }

  void start_program() {
    program.emplace(x->name(), home.path());
    ASSERT_TRUE(testing::wait_for_log(home.path(), "界面构建完成")) << testing::startup_log(home.path());
    window = testing::find_program_window(display);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(testing::wait_for_settled_window(display, window)) << testing::startup_log(home.path());
    int origin_x = -1;
    int origin_y = -1;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &origin_x, &origin_y, &child);
    ASSERT_EQ(origin_x, 0);
    ASSERT_EQ(origin_y, 0);
  }

  bool viewable(Window w) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, w, &attributes) && attributes.map_state == IsViewable;
  }

  // Clicks the middle of `name` once it shows and waits until the picture changed and settled
  // again.
  bool click_and_wait(std::string_view name) {
    const std::optional<std::pair<int, int>> centre = testing::item_centre(display, window, home.path(), name);
    if (!centre) return false;
    const std::vector<uint32_t> before = testing::window_pixels(display, window);
    testing::click_at(display, centre->first, centre->second);
    return testing::wait_for_window_change(display, window, before);
  }

  // Scrolls the page until `name` shows whole, then clicks its middle and waits until the
  // picture changed and settled.
  bool click_item_and_wait(std::string_view name) {
    return testing::scroll_item_into_view(display, window, home.path(), name, kWheelX, kWheelY) && click_and_wait(name);
  }

  // The settings page from the side panel, the section "服务器与第三方服务" opened and the page
  // scrolled so that the list's save button shows: the whole list is then in view.
  void open_services_list() {
    ASSERT_TRUE(click_item_and_wait("设置")) << testing::screenshot(x->name(), "services_no_settings.png");
    ASSERT_TRUE(click_item_and_wait(kServicesHeading)) << testing::screenshot(x->name(), "services_scroll_failed.png");
    ASSERT_TRUE(testing::scroll_item_into_view(display, window, home.path(), "保存选择与顺序", kWheelX, kWheelY))
        << testing::screenshot(x->name(), "services_scroll_failed.png");
    ASSERT_TRUE(testing::wait_for_settled_window(display, window));
  }

  testing::TempDir home;
  std::optional<XDisplayServer> x;
  Display* display = nullptr;
  std::optional<ProgramInstance> program;
  Window window = 0;
};

// Writes a profile naming only `nodes` (dialled in order) into the data folder under `home`.
void write_profile(const std::filesystem::path& home, const std::vector<std::string>& nodes) {
  NodeProfile profile;
  profile.name = "测试节点";
  profile.signals = nodes;
  profile.policy.kind = WirePolicyKind::kOrdered;
  std::string profiles = "[";
  serialize_node_profile(profile, profiles);
  testing::write_text(data_folder(home) / "profiles.json", profiles + "]");
}

TEST_F(ServicesUnderX, DraggedNodeGoesFirstAndTheSaveMakesItTheFirstRegistration) {
  auto started = testing::SignalNodeProcess::start(3);
  ASSERT_TRUE(started.ok()) << started.error().text;
  std::unique_ptr<testing::SignalNodeProcess> nodes = std::move(started).value();
  const std::vector<std::string> addresses = {nodes->address(0), nodes->address(1), nodes->address(2)};
  // One profile naming the three nodes, dialled in order; the list shows them in that order.
  write_profile(home.path(), addresses);
  std::vector<std::string> keys = addresses;
  for (const char* builtin : {"Tailscale", "RustDesk", "Osmium", "CrossDesk"}) keys.push_back(builtin);
  testing::write_text(data_folder(home.path()) / "service_list.json", service_list_json(keys));

  ASSERT_NO_FATAL_FAILURE(start_program());
  const std::string id = device_id_of(home.path());
  ASSERT_EQ(id.size(), 9u);
  ASSERT_TRUE(nodes->wait_event(testing::starts_with("registered 0 "))) << testing::startup_log(home.path());
  ASSERT_NO_FATAL_FAILURE(open_services_list());
  testing::screenshot(x->name(), "services_list_before_drag.png");

  // The third node's handle, pressed and moved in small steps first (so that the press lands on
  // the handle whatever frames the steps fall in), then above the first row, then released.
  const std::string name = x->name();
  const std::optional<std::pair<int, int>> handle = testing::item_centre(display, window, home.path(), "drag-" + addresses[2]);
  const std::optional<std::pair<int, int>> first_handle =
      testing::item_centre(display, window, home.path(), "drag-" + addresses[0]);
  ASSERT_TRUE(handle && first_handle) << testing::screenshot(name, "services_no_handles.png");
  const int handle_x = handle->first;
  const int start_y = handle->second;
  ASSERT_TRUE(xdotool(name, {"mousemove", std::to_string(handle_x), std::to_string(start_y)}));
  ASSERT_TRUE(testing::wait_for_settled_window(display, window));
  const std::vector<uint32_t> pressed = testing::window_pixels(display, window);
  ASSERT_TRUE(xdotool(name, {"mousedown", "1"}));
  for (int step = 1; step <= 4; ++step) {
    ASSERT_TRUE(xdotool(name, {"mousemove", std::to_string(handle_x), std::to_string(start_y - 3 * step)}));
  }
  // The dragged row now follows the pointer on its own layer.
  ASSERT_TRUE(testing::wait_for_window_change(display, window, pressed));
  const std::vector<uint32_t> dragging = testing::window_pixels(display, window);
  ASSERT_TRUE(xdotool(name, {"mousemove", std::to_string(handle_x), std::to_string(first_handle->second - 20)}));
  ASSERT_TRUE(testing::wait_for_window_change(display, window, dragging));
  testing::screenshot(name, "services_list_dragging.png");
  const std::vector<uint32_t> moved = testing::window_pixels(display, window);
  ASSERT_TRUE(xdotool(name, {"mouseup", "1"}));
  ASSERT_TRUE(testing::wait_for_window_change(display, window, moved));
  testing::screenshot(name, "services_list_after_drag.png");
  // Nothing is stored before the save.
  EXPECT_EQ(testing::read_text(data_folder(home.path()) / "service_list.json"), service_list_json(keys));

  // "保存选择与顺序" on the dialling line below the rows and the add line.
  const size_t before_save = nodes->event_count();
  ASSERT_TRUE(testing::click_item(display, window, home.path(), "保存选择与顺序"));
  const std::vector<std::string> reordered = {addresses[2], addresses[0], addresses[1], "Tailscale", "RustDesk",
                                              "Osmium",     "CrossDesk"};
  ASSERT_TRUE(testing::eventually([&] {
    return testing::read_text(data_folder(home.path()) / "service_list.json") == service_list_json(reordered);
  })) << testing::read_text(data_folder(home.path()) / "service_list.json");
  // The profile follows in the same frame, right after the list.
  const std::string signals = R"("signals":[")" + addresses[2] + R"(",")" + addresses[0] + R"(",")" + addresses[1] + R"("])";
  EXPECT_TRUE(testing::eventually([&] {
    return testing::read_text(data_folder(home.path()) / "profiles.json").find(signals) != std::string::npos;
  })) << testing::read_text(data_folder(home.path()) / "profiles.json");

  // The links start again in the new order: the dragged node first, then the standby link at
  // the next one in the list.
  ASSERT_TRUE(nodes->wait_event(testing::starts_with("registered 0 "), before_save)) << testing::startup_log(home.path());
  const std::vector<std::string> registered = nodes->events(testing::starts_with("registered "), before_save);
  ASSERT_GE(registered.size(), 2u);
  EXPECT_EQ(registered[0].rfind("registered 2 ", 0), 0u) << registered[0];
  EXPECT_EQ(registered[1].rfind("registered 0 ", 0), 0u) << registered[1];
  EXPECT_NE(registered[0].find(id), std::string::npos) << registered[0];
  testing::screenshot(name, "services_list_saved.png");
}

// The part of a main window above the toasts, which come and go on their own time.
constexpr PixelRect kAboveToasts{0, 0, 1000, 540};

// A scripted `tailscale` client (support/scripted_tailscale.h) and a scripted `xdg-open` that
// logs the addresses it is given, first on PATH for the programs started meanwhile.
class ScriptedTailnet {
 public:
  ScriptedTailnet() : path_("PATH", cli.dir().string() + ":" + std::getenv("PATH")) {
    testing::write_script(cli.dir() / "xdg-open", "echo \"$@\" >> \"$(dirname \"$0\")/opened.log\"\n");
    cli.state(testing::kTailscaleNeedsLogin);
  }
  std::string log(const char* name) const { return testing::read_text(cli.dir() / name); }

  testing::ScriptedTailscale cli;

 private:
  ScopedEnv path_;
};

TEST_F(ServicesUnderX, TailscaleLoginThenAPeerButtonConnectsOverTheTailnet) {
  // Instance A, the peer "office-pc": listening on every address, so also on its tailnet
  // address, which this test's namespace puts on loopback.
  ASSERT_TRUE(run_program({"ip", "addr", "add", "100.64.0.7/32", "dev", "lo"}));
  XDisplayServer display_a;
  ASSERT_TRUE(display_a.ok()) << display_a.error();
  Display* xa = display_a.display();
  testing::create_filled_window(xa, 1060, 680, 180, 100, 0xFF0000);  // a red block to be seen
  testing::TempDir home_a;
  ProgramInstance a(display_a.name(), home_a.path());
  ASSERT_TRUE(testing::wait_for_log(home_a.path(), " 已就绪")) << testing::startup_log(home_a.path());
  ASSERT_EQ(testing::data_port_from_log(home_a.path()), "21118") << testing::startup_log(home_a.path());
  const Window window_a = testing::find_program_window(xa);
  ASSERT_NE(window_a, 0u);
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a)) << testing::startup_log(home_a.path());
  const std::string password = testing::copy_one_time_password(xa, window_a, home_a.path());
  ASSERT_EQ(password.size(), 8u);

  // This instance, with the scripted client and the Tailscale row open at the top of the list.
  ScriptedTailnet tailnet;
  testing::write_text(data_folder(home.path()) / "service_list.json",
                      service_list_json({"Tailscale", "RustDesk", "Osmium", "CrossDesk"}, {"Tailscale"}));
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(open_services_list());
  const std::string name = x->name();
  ASSERT_TRUE(testing::wait_for_item(home.path(), "登录 Tailscale"));

  // "登录 Tailscale": "正在连接本机 Tailscale…" while the first status reading runs (held
  // here); then the client's "up", the login address opened once.
  tailnet.cli.touch("hold");
  const bool shown = click_and_wait("登录 Tailscale");
  // Released before anything slow: a status reading is cut off after 10 s.
  std::filesystem::remove(tailnet.cli.dir() / "hold");
  ASSERT_TRUE(shown);
  testing::screenshot(name, "services_tailscale_connecting.png");
  ASSERT_TRUE(testing::eventually([&] { return tailnet.log("argv.log") == "up --timeout=3m\n"; }))
      << tailnet.log("argv.log");
  ASSERT_TRUE(testing::eventually([&] { return tailnet.log("opened.log") == "https://login.tailscale.com/a/1a2b\n"; }))
      << tailnet.log("opened.log");
  ASSERT_TRUE(testing::wait_for_settled_window(display, window));
  testing::screenshot(name, "services_tailscale_browser_login.png");

  // The login completes: the window comes back (hidden here meanwhile), the peers are listed.
  const std::vector<uint32_t> waiting = testing::window_pixels(display, window, kAboveToasts);
  XUnmapWindow(display, window);
  XSync(display, False);
  ASSERT_TRUE(testing::eventually([&] { return !viewable(window); }));
  tailnet.cli.state(testing::kTailscaleRunning);
  ASSERT_TRUE(testing::eventually([&] { return viewable(window); })) << testing::startup_log(home.path());
  ASSERT_TRUE(testing::wait_for_window_change(display, window, waiting, kAboveToasts));
  testing::screenshot(name, "services_tailscale_running.png");
  EXPECT_EQ(tailnet.log("opened.log"), "https://login.tailscale.com/a/1a2b\n");
  // Under the status line one row per online peer, sorted by name: the IPv6-only
  // "laptop.tail5.ts.net" first, then "office-pc"; each with "连接澄岚设备" and "用作澄岚信令".
  const std::optional<PixelRect> laptop = testing::wait_for_item(home.path(), "用作澄岚信令 laptop.tail5.ts.net");
  const std::optional<PixelRect> office = testing::wait_for_item(home.path(), "连接澄岚设备 office-pc");
  ASSERT_TRUE(laptop && office) << testing::screenshot(name, "services_tailscale_no_peers.png");
  EXPECT_LT(laptop->y, office->y) << "the peers are sorted by name";

  // "用作澄岚信令" on the IPv6 peer fills the address field; "添加节点" and the save store it.
  ASSERT_TRUE(click_item_and_wait("用作澄岚信令 laptop.tail5.ts.net"));
  testing::screenshot(name, "services_tailscale_signal_address.png");
  ASSERT_TRUE(click_item_and_wait("添加节点"));
  // The new row pushes the dialling line with the save button one row further down.
  ASSERT_TRUE(testing::wait_for_item(home.path(), "row-[fd7a:115c:a1e0::9]:21116"))
      << testing::screenshot(name, "services_tailscale_not_added.png");
  ASSERT_TRUE(testing::scroll_item_into_view(display, window, home.path(), "保存选择与顺序", kWheelX, kWheelY));
  ASSERT_TRUE(testing::wait_for_settled_window(display, window));
  ASSERT_TRUE(testing::click_item(display, window, home.path(), "保存选择与顺序"));
  ASSERT_TRUE(testing::eventually([&] {
    return testing::read_text(data_folder(home.path()) / "service_list.json").find(R"("key":"[fd7a:115c:a1e0::9]:21116")") !=
           std::string::npos;
  })) << testing::read_text(data_folder(home.path()) / "service_list.json")
     << testing::screenshot(name, "services_tailscale_not_saved.png");
  // The save made a node profile for the new node, whose panel above the list takes more room:
  // the peer's button is found again once that panel is drawn and the page has settled.
  ASSERT_TRUE(testing::wait_for_map(home.path(), 0, [](const testing::ItemMap& map) {
    return map.find_any("编辑当前配置") != nullptr;
  })) << testing::screenshot(name, "services_tailscale_no_profile.png");
  ASSERT_TRUE(testing::wait_for_settled_window(display, window));
  ASSERT_TRUE(testing::scroll_item_into_view(display, window, home.path(), "连接澄岚设备 office-pc", kWheelX, kWheelY));
  ASSERT_TRUE(testing::wait_for_settled_window(display, window));

  // "连接澄岚设备" on office-pc: the password dialog for its tailnet address; A accepts.
  ASSERT_TRUE(testing::click_item(display, window, home.path(), "连接澄岚设备 office-pc"));
  ASSERT_TRUE(testing::wait_for_item(home.path(), "dlg-pwd-input"))
      << testing::screenshot(name, "services_tailscale_no_dialog.png") << testing::startup_log(home.path());
  testing::screenshot(name, "services_tailscale_password_dialog.png");
  // The dialog ("地址直连", the peer's name, "100.64.0.7:21118"): its password field, "连接".
  ASSERT_TRUE(testing::focus_password_field(display, window, home.path()));
  testing::type_text(display, password);
  ASSERT_TRUE(testing::confirm_password_dialog(display, window, home.path()));
  ASSERT_TRUE(testing::wait_for_item(home_a.path(), "接受")) << testing::startup_log(home.path());
  testing::screenshot(display_a.name(), "services_tailscale_host_request.png");
  ASSERT_TRUE(testing::click_item(xa, window_a, home_a.path(), "接受"));

  // Both ends see the route as Tailscale; the viewer's session is labelled so.
  EXPECT_TRUE(testing::wait_for_log(home_a.path(), "开始共享画面（Tailscale，")) << testing::startup_log(home_a.path());
  ASSERT_TRUE(testing::wait_for_log(home.path(), "数据通道已接通（Tailscale ")) << testing::startup_log(home.path());
  int box[4] = {0, 0, 0, 0};
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::count_red_pixels_in_item(display, window, home.path(), "stage", box) >= 200; }));
  // "会话工具" opens the drawer naming the peer and the route.
  ASSERT_TRUE(testing::click_item_until(display, window, home.path(), "会话工具", [&] {
    return testing::read_item_map(home.path()).find("收起工具") != nullptr;
  }));
  ASSERT_TRUE(testing::wait_for_settled_window(display, window));
  testing::screenshot(name, "services_tailscale_session.png");
}

TEST_F(ServicesUnderX, HostOffersItsTailnetAddressesInTheDataPortAckThroughTheNode) {
  auto started = testing::SignalNodeProcess::start(1);
  ASSERT_TRUE(started.ok()) << started.error().text;
  std::unique_ptr<testing::SignalNodeProcess> nodes = std::move(started).value();
  write_profile(home.path(), {nodes->address(0)});
  // The host's Tailscale is up: the first address reading, when its data port opens, finds the
  // tailnet addresses.
  ScriptedTailnet tailnet;
  tailnet.cli.state(testing::kTailscaleRunning);
  ASSERT_NO_FATAL_FAILURE(start_program());
  const std::string id = device_id_of(home.path());
  ASSERT_EQ(id.size(), 9u);
  ASSERT_TRUE(nodes->wait_event(testing::starts_with("registered 0 "))) << testing::startup_log(home.path());
  ASSERT_TRUE(testing::eventually([&] { return !tailnet.log("runs.log").empty(); }));
  const std::string port = testing::data_port_from_log(home.path());
  ASSERT_FALSE(port.empty()) << testing::startup_log(home.path());
  const std::string password = testing::copy_one_time_password(display, window, home.path());
  ASSERT_EQ(password.size(), 8u);

  // A viewer registered at the same node asks for the host; the host's user accepts.
  SignalRegistrationInputs inputs;
  inputs.selection = SignalSelection{{nodes->address(0)}, false};
  inputs.hello = Hello{"444555666", "书房电脑", Platform::kWindows, "1.0.1-beta.15"};
  inputs.repaint = std::make_shared<NullRepaintHandle>();
  inputs.relay_allowed = false;
  RegistrationOutcome registered = register_signal_pool(inputs, make_stop_flag());
  ASSERT_TRUE(registered.ok()) << registered.error().text;
  std::unique_ptr<SignalPool> viewer = std::move(registered).value();
  auto viewer_receives = [&]<typename T>(std::vector<T>& out) {
    return testing::eventually([&] {
      for (SignalEvent& event : viewer->poll()) {
        if (T* value = std::get_if<T>(&event)) out.push_back(std::move(*value));
      }
      return !out.empty();
    });
  };
  viewer->submit(ConnectReq{7702, id, "书房电脑", Platform::kWindows, true, password});
  ASSERT_TRUE(testing::click_item(display, window, home.path(), "接受")) << testing::startup_log(home.path());
  std::vector<AnswerBack> answers;
  ASSERT_TRUE(viewer_receives(answers));
  ASSERT_TRUE(answers[0].accepted) << answers[0].reason;

  // The data-port query goes through the node; the host's answer lists its tailnet addresses
  // with its data port.
  const size_t from = nodes->event_count();
  viewer->submit(DataPortQuery{id});
  std::vector<DataPortAck> acks;
  ASSERT_TRUE(viewer_receives(acks));
  EXPECT_TRUE(nodes->wait_event(testing::starts_with("dpack 0 "), from)) << "the ack went through the node";
  EXPECT_EQ(acks[0].query_text, id);
  EXPECT_NE(acks[0].candidates.find("100.101.102.103:" + port), std::string::npos) << acks[0].candidates;
  EXPECT_NE(acks[0].candidates.find("[fd7a:115c:a1e0::1]:" + port), std::string::npos) << acks[0].candidates;
}

// Keeps the program's provider-window processes in view and kills those still running when the
// test ends, on every path: a window outliving a failed test would stay on the machine.
class ProviderWindowReaper {
 public:
  // `folder`: the program's folder, which the windows and their WebKit helpers write into.
  ProviderWindowReaper(pid_t parent, std::filesystem::path folder) : parent_(parent), folder_(std::move(folder)) {}
  ~ProviderWindowReaper() {
    note();
    for (pid_t pid : seen_) {
      if (!testing::gone(pid)) kill(pid, SIGKILL);
    }
    testing::eventually([&] { return std::all_of(seen_.begin(), seen_.end(), testing::gone); });
    // The windows' WebKit helpers end on their own a moment after them.
    testing::eventually([&] { return testing::processes_mentioning(folder_.string()).empty(); });
  }
  ProviderWindowReaper(const ProviderWindowReaper&) = delete;
  ProviderWindowReaper& operator=(const ProviderWindowReaper&) = delete;

  // Adds the provider windows the program runs now to those seen; all of them.
  const std::vector<pid_t>& note() {
    for (pid_t pid : testing::provider_children(parent_)) {
      if (std::find(seen_.begin(), seen_.end(), pid) == seen_.end()) seen_.push_back(pid);
    }
    return seen_;
  }

 private:
  pid_t parent_;
  std::filesystem::path folder_;
  std::vector<pid_t> seen_;
};

class ProviderWindowsUnderX : public ServicesUnderX {
 protected:
  bool private_x_sockets() const override { return true; }
};

TEST_F(ProviderWindowsUnderX, OsmiumClickedTwiceOpensTwoWindowsThatEndWithTheProgram) {
  ScopedEnv no_accessibility_bus("NO_AT_BRIDGE", "1");
  testing::write_text(data_folder(home.path()) / "service_list.json",
                      service_list_json({"Osmium", "Tailscale", "RustDesk", "CrossDesk"}, {"Osmium"}));
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(open_services_list());
  ProviderWindowReaper reaper(program->pid(), home.path());
  const std::string name = x->name();
  const std::string title = "澄岚远程 · Osmium";
  // "打开 Osmium 节点" in the open Osmium row.
  const std::optional<PixelRect> button = testing::wait_for_item(home.path(), "打开 Osmium 节点");
  ASSERT_TRUE(button) << testing::screenshot(name, "services_no_osmium_button.png");
  const auto [button_x, button_y] =
      testing::window_to_root(display, window, button->x + button->width / 2, button->y + button->height / 2);
  // The pointer rests on the button until its hover is drawn: a picture that merely stands still
  // for a moment may be one taken before the program's frame for the move.
  const std::vector<uint32_t> away = testing::window_pixels(display, window, *button);
  testing::move_pointer(display, button_x, button_y);
  ASSERT_TRUE(testing::wait_for_window_change(display, window, away, *button));
  const std::vector<uint32_t> hovered = testing::window_pixels(display, window, *button);
  testing::screenshot(name, "services_osmium_row.png");
  testing::click_at(display, button_x, button_y);
  ASSERT_TRUE(testing::eventually([&] { return testing::count_windows(name, title) == 1; }, 60'000))
      << testing::count_windows(name, title) << " windows\n" << testing::read_text(home.path() / "stderr.txt");
  // The new window covers the program's (no window manager here): the program's comes back on
  // top for the second click.
  XRaiseWindow(display, window);
  XSync(display, False);
  ASSERT_TRUE(testing::eventually([&] { return testing::window_pixels(display, window, *button) == hovered; }))
      << testing::screenshot(name, "services_osmium_not_raised.png");
  testing::click_at(display, button_x, button_y);
  ASSERT_TRUE(testing::eventually([&] { return testing::count_windows(name, title) == 2; }, 60'000))
      << testing::count_windows(name, title) << " windows\n" << testing::read_text(home.path() / "stderr.txt");
  // The top one shows its nodes page.
  EXPECT_TRUE(testing::wait_for_settled_window(display, DefaultRootWindow(display), PixelRect{0, 0, 1080, 740}));
  testing::screenshot(name, "services_two_osmium_windows.png");
  const std::vector<pid_t> windows = reaper.note();
  ASSERT_EQ(windows.size(), 2u);

  kill(program->pid(), SIGKILL);
  EXPECT_EQ(program->wait_exit(testing::kGenerousWaitMs), std::optional<int>(128 + SIGKILL));
  for (pid_t pid : windows) EXPECT_TRUE(testing::eventually([&] { return testing::gone(pid); })) << pid;
  EXPECT_TRUE(testing::eventually([&] { return testing::count_windows(name, title) == 0; }));
}

}  // namespace
}  // namespace jx::services_program_test
