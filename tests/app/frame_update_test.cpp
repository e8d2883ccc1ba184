// The frame update in headless ImGui frames (no GL) with a fake window: requests the views
// leave behind, the wake-up of a second start, the hidden start, the toast's life and the
// session tick. The network poll runs for real inside the loopback-only namespace.

#include <gtest/gtest.h>

#include "support/recording_opener.h"
#include <imgui.h>
#include <imgui_internal.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/clock.h"
#include "base/files.h"
#include "connect/poll.h"
#include "connect/shell_actions.h"
#include "base/thread.h"
#include "net/socket.h"
#include "net/send.h"
#include "net/transport.h"
#include "proto/frame.h"
#include "session/viewer_session.h"
#include "support/eventually.h"
#include "store/node_profiles.h"
#include "support/fake_clock.h"
#include "support/fake_signal_link.h"
#include "support/loopback.h"
#include "support/process_state.h"
#include "support/test_env.h"
#include "frame_update_fixture.h"

namespace jx::frame_update_test {
namespace {

TEST_F(FrameUpdate, StartStateHoldsIdentityAndFreshCodes) {
  EXPECT_EQ(app->ui.own_id.size(), 9u);
  EXPECT_EQ(app->connection.status().one_time_password.size(), 8u);
  EXPECT_EQ(app->connection.status().assist_code.size(), 9u);
  EXPECT_EQ(app->ui.page, MainPage::kRemoteControl);
  // The codes are stamped with the start: they rotate exactly one rotation period later.
  const std::string password = app->connection.status().one_time_password;
  clock.advance_ms(kCodeRotationMs - 1);
  frame();
  EXPECT_EQ(app->connection.status().one_time_password, password);
  clock.advance_ms(1);
  frame();
  EXPECT_NE(app->connection.status().one_time_password, password);
  // The ID is kept: a second start in the same data folder finds the same one.
  AppOptions options;
  options.install_fonts = false;
  EXPECT_EQ(App::create(runtime, options)->ui.own_id, app->ui.own_id);
}

TEST_F(FrameUpdate, FirstFrameStartsTheSignalLinkAndTheChipShowsItsLatency) {
  NodeProfile profile;
  profile.name = "家里";
  profile.signals = {"node-a:21116"};
  ASSERT_TRUE(save_node_profile(profile).ok());
  std::atomic<int>& registrations = fake_registrations(23);

  frame();
  EXPECT_TRUE(app->shell.signal_started);
  // The data port opens with the first start: its listener thread runs.
  EXPECT_TRUE(testing::eventually([] { return testing::thread_names().count("jx-listen") == 1; }));
  ASSERT_TRUE(testing::eventually([&] {
    frame();
    return app->connection.status().signal.online;
  }));
  EXPECT_EQ(app->connection.status().signal.latency_ms, 23u);
  EXPECT_EQ(app->connection.status().signal.address, "node-a:21116");
  EXPECT_FALSE(app->connection.status().signal.started_at_ms);

  // The chip's refresh registers anew.
  app->steps.signal_reload = true;
  frame();
  ASSERT_TRUE(testing::eventually([&] {
    frame();
    return registrations == 2 && app->connection.status().signal.online;
  }));
  EXPECT_EQ(registrations, 2);
}

TEST_F(FrameUpdate, SecondStartWakeShowsTheWindowAndLogsItsSource) {
  frame();
  EXPECT_EQ(window.shows, 0);
  runtime.request_wake();
  frame();
  EXPECT_EQ(window.shows, 1);
  frame();
  EXPECT_EQ(window.shows, 1);
  Result<std::string> log = read_file(startup_log_dir() / "启动日志.txt");
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log.value().find("显示主界面（来源：重复启动）"), std::string::npos);
}

TEST_F(FrameUpdate, HiddenStartWithoutTrayKeepsTheWindowShown) {
  AppOptions options;
  options.install_fonts = false;
  options.start_hidden = true;
  app = App::create(runtime, options);
  frame();
  EXPECT_TRUE(app->shell.hide_window_at_ms.has_value());
  clock.advance_ms(1500);
  frame();
  EXPECT_FALSE(app->shell.hide_window_at_ms.has_value());
  EXPECT_FALSE(app->shell.start_hidden);
  EXPECT_EQ(window.hides, 0);
}

TEST_F(FrameUpdate, ToastLivesThreeSecondsAndAReplacementRestartsIt) {
  show_toast(app->ui, "一");
  clock.advance_ms(2500);
  show_toast(app->ui, "二");
  clock.advance_ms(2500);
  frame();
  ASSERT_TRUE(app->ui.toast.has_value());
  EXPECT_EQ(app->ui.toast->text, "二");
  clock.advance_ms(501);
  frame();
  EXPECT_FALSE(app->ui.toast.has_value());
}

TEST_F(FrameUpdate, ConnectActionIsDroppedWhileARequestOrAnAcceptedViewerWaits) {
  // A request shown for the local user's decision, or an accepted request whose viewer is
  // awaited, keeps the local user from starting a connection; the attempt is still recorded for
  // the retry, and the host's wait goes. An accepted request without its wait ends at the
  // frame's poll, and the next connect goes out.
  go_online();
  for (bool accepted : {false, true}) {
    SCOPED_TRACE(accepted ? "accepted" : "shown");
    app->ui = UiState{};
    // A request through the node with the one-time password: served, and shown for the decision.
    ASSERT_TRUE(node_asks(accepted ? 6 : 5));
    ASSERT_TRUE(testing::eventually([&] {
      frame();
      return app->connection.status().pending_request.has_value();
    }));
    if (accepted) app->connection.answer_incoming(true);
    ASSERT_EQ(app->connection.status().accepted_request.has_value(), accepted);
    ASSERT_EQ(app->connection.status().host_wait.has_value(), accepted);

    app->steps.connect = ConnectRequest{"127.0.0.1:9", "127.0.0.1:9", std::string("pw")};
    frame();
    EXPECT_FALSE(app->steps.connect.has_value());
    EXPECT_TRUE(app->connection.status().connect_stage.none());
    ASSERT_TRUE(app->ui.last_connect.has_value());
    EXPECT_EQ(app->ui.last_connect->target, "127.0.0.1:9");
    EXPECT_FALSE(app->connection.status().host_wait.has_value());
    if (!accepted) {
      EXPECT_TRUE(app->connection.status().pending_request.has_value()) << "the dialog stays";
      app->connection.answer_incoming(false);
      continue;
    }
    EXPECT_FALSE(app->connection.status().accepted_request.has_value());
    app->steps.connect = ConnectRequest{"127.0.0.1:9", "127.0.0.1:9", std::string("pw")};
    frame();
    EXPECT_FALSE(app->connection.status().connect_stage.none());
    app->steps.cancel = true;
    frame();
  }
}

TEST_F(FrameUpdate, ConnectByAddressThenCancelAndRetry) {
  app->views.actions.push_back(action::Connect{ConnectRequest{"127.0.0.1:9", "书房", std::string("pw")}});
  frame();  // the views' action is carried out at its place in the next frame
  frame();
  ASSERT_TRUE(app->ui.last_connect.has_value());
  EXPECT_EQ(app->ui.last_connect->target, "127.0.0.1:9");
  EXPECT_FALSE(app->connection.status().connect_stage.none());

  app->steps.cancel = true;
  frame();
  EXPECT_FALSE(app->steps.cancel);
  ASSERT_TRUE(app->ui.toast.has_value());
  EXPECT_EQ(app->ui.toast->text, kCancelledToast);
  EXPECT_TRUE(app->connection.status().connect_stage.none());

  app->steps.retry = true;
  frame();  // the retry becomes this frame's connect action
  EXPECT_FALSE(app->steps.retry);
  ASSERT_TRUE(app->ui.last_connect.has_value());
  EXPECT_EQ(app->ui.last_connect->password, std::optional<std::string>("pw"));
  EXPECT_FALSE(app->connection.status().connect_stage.none());
}

TEST_F(FrameUpdate, DroppedFilesAreIgnoredOutsideSessionAndTransferPage) {
  app->ui.page = MainPage::kSettings;
  window.dropped = {"/nonexistent/a.txt"};
  frame();
  EXPECT_TRUE(window.dropped.empty());
  EXPECT_FALSE(app->ui.toast.has_value());

  app->ui.page = MainPage::kFileTransfer;
  window.dropped = {"/nonexistent/a.txt"};
  frame();
  EXPECT_TRUE(app->ui.toast.has_value());  // send_file reports its outcome as a toast
}

TEST_F(FrameUpdate, ViewRepaintRequestReachesTheWindowOnce) {
  // The outgoing page of a running attempt draws a spinner that asks for a repaint within
  // 50 ms, shorter than anything the frame update asks for itself. The attempt asks a device
  // through the node, which does not answer.
  go_online();
  app->steps.connect = ConnectRequest{"987654321", "书房", std::string("pw")};
  frame();
  ASSERT_TRUE(app->connection.status().connect_stage.active());
  (void)gui.take_delays();
  frame();
  ASSERT_TRUE(app->connection.status().connect_stage.active());
  std::vector<int> delays = gui.take_delays();
  ASSERT_FALSE(delays.empty());
  EXPECT_EQ(*std::min_element(delays.begin(), delays.end()), 50);
  EXPECT_FALSE(app->views.repaint_after_ms.has_value());  // taken by the frame update

  // A request left from outside a frame is passed on once, then forgotten.
  AppOptions options;
  options.install_fonts = false;
  app = App::create(runtime, options);
  app->views.repaint_after_ms = 7;
  frame();
  delays = gui.take_delays();
  EXPECT_NE(std::find(delays.begin(), delays.end(), 7), delays.end());
  frame();
  delays = gui.take_delays();
  EXPECT_EQ(std::find(delays.begin(), delays.end(), 7), delays.end());
}

TEST_F(FrameUpdate, PasswordDialogClosesWhenItsRequestEndsOrAnotherDialogTakesOver) {
  struct Case {
    const char* name;
    std::function<void(App&)> change;
  };
  const Case cases[] = {
      {"request removed", [](App& a) { a.ui.connect_request.reset(); }},
      // A request through the node, shown by the frame's pass that takes it.
      {"incoming request", [this](App&) { ASSERT_TRUE(node_asks()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppOptions options;
    options.install_fonts = false;
    app = App::create(runtime, options);
    go_online();
    app->ui.connect_request = ConnectRequest{"987654321", "987654321", std::nullopt};
    frame();
    ASSERT_EQ(ImGui::GetCurrentContext()->OpenPopupStack.Size, 1);  // the dialog is up
    c.change(*app);
    frame();
    if (app->ui.connect_request) {
      // The node's request reaches the pass of this frame or of one soon after.
      ASSERT_TRUE(testing::eventually([&] {
        if (app->connection.status().pending_request) return true;
        frame();
        return false;
      }));
      frame();
    }
    EXPECT_EQ(ImGui::GetCurrentContext()->OpenPopupStack.Size, 0);
    // Once the other dialog is gone (the request is rejected), a connect request that still
    // exists shows the dialog again.
    app->connection.answer_incoming(false);
    frame();
    EXPECT_EQ(ImGui::GetCurrentContext()->OpenPopupStack.Size, app->ui.connect_request ? 1 : 0);
  }
}

TEST_F(FrameUpdate, ViewerSessionPaintsTheHostCursorAndCountsTraffic) {
  // A viewer session reached by address over a 127.0.0.1 connection; the host end accepts the
  // handshake and then stays silent.
  testing::LanHostEnd host("pw");
  ASSERT_FALSE(host.address().empty());
  app->steps.connect = ConnectRequest{host.address(), "书房", std::string("pw")};
  ASSERT_TRUE(testing::eventually([&] {
    frame();
    return app->connection.running_viewer().has_value();
  }));
  std::optional<Transport> host_end = host.take(testing::kGenerousWaitMs);
  ASSERT_TRUE(host_end.has_value());

  // The traffic counters are the connection's own: the viewer sends its video request while the
  // host end sends nothing, and what the host end sends is counted as received.
  ASSERT_TRUE(testing::eventually([&] {
    frame();
    return app->session_port(window).bytes_sent > 0;
  }));
  const uint64_t received = app->session_port(window).bytes_received;
  frame();
  EXPECT_EQ(app->session_port(window).bytes_received, received);
  ASSERT_TRUE(send_message(host_end->sender(), Control{HostPermissions{}}).ok());
  EXPECT_TRUE(testing::eventually([&] { return app->session_port(window).bytes_received > received; }));

  // The host's picture and pointer as the session took them in.
  app->connection.running_viewer()->shared->frame.with([](RemoteFrame& frame) {
    frame.pixels = Bytes(8 * 8 * 4, 255);
    frame.width = 8;
    frame.height = 8;
    frame.picture_serial = 1;
    frame.frames_received = 1;
    frame.cursor.seq = 1;
    frame.cursor.x = 4;
    frame.cursor.y = 4;
    frame.cursor.space_width = 8;
    frame.cursor.space_height = 8;
    frame.cursor.visible = 1;
    frame.cursor.changed_at = 1;
    frame.cursor.shape = std::make_shared<RemoteCursorShape>(RemoteCursorShape{2, 2, 0, 0, Bytes(16, 200)});
  });
  for (int i = 0; i < 3; ++i) frame();
  ASSERT_TRUE(app->connection.running_viewer().has_value());
  auto named = [&](std::string_view name) {
    return std::count_if(gui.loads.begin(), gui.loads.end(), [&](const auto& load) { return load.first == name; });
  };
  EXPECT_EQ(named("remote-screen"), 1);
  EXPECT_EQ(named("session-cursor"), 1);  // built once, then reused while nothing changes
  app->connection.disconnect_session();
  host_end->close();
}

// The actions of a frame run after its drawing: what they change (a toast, new codes, the
// share QR code) is drawn by the next frame, which the frame asks for at once, without waiting
// for a mouse move. Input sent to the host changes nothing on this screen and asks for none.
TEST_F(FrameUpdate, ActionsTakenAfterTheDrawingAskForTheNextFrameAtOnce) {
  struct Case {
    const char* name;
    UiAction action;
    bool asks;
  };
  InputEvent key;
  key.kind.value = InputKind::Text{"a"};
  NodeProfile profile;
  profile.name = "家里";
  profile.signals = {"192.0.2.1:21116"};
  const Case cases[] = {
      {"a pick without a session shows a toast", action::PickSendFile{}, true},
      {"renewed codes", action::RenewTempCodes{}, true},
      {"the share QR code", action::ToggleProfileQr{profile}, true},
      {"input for the host", action::SendInput{key}, false},
  };
  for (int i = 0; i < 3; ++i) frame();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gui.take_delays();
    emit(app->views, c.action);
    frame();
    const std::vector<int> delays = gui.take_delays();
    EXPECT_EQ(std::find(delays.begin(), delays.end(), 0) != delays.end(), c.asks);
  }
  EXPECT_TRUE(app->profile_qr_texture.valid()) << "made after the drawing that asked for it";
}

// An application for the session tick. Once its data port is open (`open_data_port`) its
// connection manager is busy, so the tick polls it.
struct TickedApp {
  explicit TickedApp(Clock* clock = nullptr) {
    if (clock != nullptr) runtime.clock = clock;
    AppOptions options;
    options.install_fonts = false;
    shared->app = App::create(runtime, options);
  }
  // What the start began (the NAT probe, the listener, a handshake) ends on the program's stop;
  // its threads may still write log lines into this application's data folder, so they end
  // before the folder goes.
  ~TickedApp() {
    runtime.stop->store(true);
    shared.reset();
    EXPECT_TRUE(wait_background_threads(testing::kGenerousWaitMs));
  }
  // Opens the data port as the first frame does (no node profile is saved: no node is asked);
  // after the tick started, its listener asks the tick for a pass whenever it hands a socket over.
  void open_data_port() {
    std::lock_guard lock(shared->lock);
    shared->app->connection.start_signal_and_data_port();
    port = ConnectionManagerAccess::data_port(shared->app->connection);
  }
  // True once the tick's first pass ran.
  bool polled() {
    std::lock_guard lock(shared->lock);
    return ConnectionManagerAccess::state(shared->app->connection).last_poll_ms.has_value();
  }

  testing::ScopedLocalAppData data;
  Runtime runtime;
  std::shared_ptr<SharedApp> shared = std::make_shared<SharedApp>();
  uint16_t port = 0;
};

// The session tick polls while no frame runs. When its poll changes what the window shows
// (here the one-time codes, renewed once they expire) it asks the window for a frame at once.
TEST(SessionTick, APollThatChangesTheScreenAsksForAFrame) {
  testing::LastingFakeClock time;
  TickedApp ticked(&time.clock());
  std::string codes;
  {
    std::lock_guard lock(ticked.shared->lock);
    codes = ticked.shared->app->connection.status().one_time_password;
  }
  // Counts the requests for a frame at once; the tick's thread writes it.
  struct Counting final : RepaintHandle {
    void request_repaint_after(int delay_ms) override {
      if (delay_ms == 0) ++now;
    }
    std::atomic<int> now{0};
  };
  auto repaint = std::make_shared<Counting>();
  struct Gui final : NullGuiContext {
    explicit Gui(std::shared_ptr<RepaintHandle> handle) : handle_(std::move(handle)) {}
    std::shared_ptr<RepaintHandle> repaint() override { return handle_; }
    std::shared_ptr<RepaintHandle> handle_;
  };
  JoinHandle tick = start_session_tick(ticked.shared, std::make_shared<Gui>(repaint)).value();
  ticked.open_data_port();
  // A failed check leaves the tick to end before its join: the application it looks for is gone.
  struct DropApp {
    TickedApp& ticked;
    ~DropApp() { ticked.shared.reset(); }
  } drop_app{ticked};
  ASSERT_TRUE(testing::eventually([&] { return ticked.polled(); }));
  const int before = repaint->now.load();
  time->advance_ms(kCodeRotationMs);
  ASSERT_TRUE(testing::eventually([&] { return repaint->now.load() > before; }));
  {
    std::lock_guard lock(ticked.shared->lock);
    EXPECT_NE(ticked.shared->app->connection.status().one_time_password, codes);
  }
  ticked.shared.reset();
  tick.join();
}

// A socket the data listener hands over is taken by a pass at once, not at the tick's next
// look 90 ms after the last pass: the program's clock stands still here, so only the listener's
// wake can bring that pass.
TEST(SessionTick, APollWakeRunsAPassAtOnce) {
  testing::LastingFakeClock time;
  TickedApp ticked(&time.clock());
  JoinHandle tick = start_session_tick(ticked.shared, std::make_shared<NullGuiContext>()).value();
  ticked.open_data_port();
  // A failed check leaves the tick to end before its join: the application it looks for is gone.
  struct DropApp {
    TickedApp& ticked;
    ~DropApp() { ticked.shared.reset(); }
  } drop_app{ticked};
  ASSERT_NE(ticked.port, 0);
  ASSERT_TRUE(testing::eventually([&] { return ticked.polled(); }));
  // A viewer sends a whole Auth frame whose body is no Auth: the listener hands the connection
  // over, and once a pass takes it its handshake fails at once and the host closes it.
  Result<Socket> viewer = connect_tcp(*SocketAddress::from_ip("127.0.0.1", ticked.port), testing::kGenerousWaitMs);
  ASSERT_TRUE(viewer.ok());
  const Bytes frame = build_frame(MessageKind::kAuth, Bytes{0, 0});
  ASSERT_EQ(::send(viewer->fd(), frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  EXPECT_TRUE(testing::eventually([&] {
    char byte;
    const ssize_t got = ::recv(viewer->fd(), &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }));
  ticked.shared.reset();
  tick.join();
}

TEST(SessionTick, PollsWhileBusyAndEndsWithTheApp) {
  TickedApp ticked;
  JoinHandle tick = start_session_tick(ticked.shared, std::make_shared<NullGuiContext>()).value();
  ticked.open_data_port();
  EXPECT_TRUE(testing::eventually([&] { return ticked.polled(); }));
  ticked.shared.reset();
  tick.join();  // returns once the tick finds the application gone
}

}  // namespace
}  // namespace jx::frame_update_test

namespace jx::frame_update_test {
namespace {

TEST_F(FrameUpdate, AppliedProfileReloadsThePanelAndTheSignalLinksOnTheNextFrame) {
  NodeProfile home;
  home.name = "家里";
  home.signals = {"node-a:21116"};
  ASSERT_TRUE(save_node_profile(home).ok());
  std::atomic<int>& registrations = fake_registrations(5);
  app->ui.node_profiles = load_node_profiles().value();
  ASSERT_TRUE(testing::eventually([&] {
    frame();
    return app->connection.status().signal.online;
  }));
  ASSERT_EQ(registrations, 1);

  // "分享二维码" twice: the texture "node-profile-qr" comes and goes.
  app->views.actions.push_back(action::ToggleProfileQr{home});
  frame();
  ASSERT_EQ(gui.loads.size(), 1u);
  EXPECT_EQ(gui.loads.back().first, "node-profile-qr");
  EXPECT_EQ(gui.loads.back().second.width, gui.loads.back().second.height);
  ASSERT_TRUE(app->views.profile_panel.qr_texture.has_value());
  const size_t releases = gui.releases;
  app->views.actions.push_back(action::ToggleProfileQr{home});
  frame();
  EXPECT_EQ(gui.releases, releases + 1);
  EXPECT_FALSE(app->views.profile_panel.qr_texture.has_value());

  // A locked address missing from the signals fails and keeps the preview.
  NodeProfile office;
  office.name = "公司";
  office.signals = {"node-b:21116"};
  office.policy = {WirePolicyKind::kLockedSignal, "node-a:21116"};
  app->views.profile_panel.preview = office;
  app->views.profile_panel.signals_text = "node-b:21116";
  app->views.actions.push_back(action::ApplyProfile{office});
  frame();
  EXPECT_EQ(app->views.profile_panel.message, kProfileLockedAddressMissing);
  EXPECT_TRUE(app->views.profile_panel.preview.has_value());

  office.policy = {WirePolicyKind::kOrdered, {}};
  app->views.actions.push_back(action::ApplyProfile{office});
  app->views.actions.push_back(action::ToggleProfileQr{home});
  frame();
  EXPECT_EQ(load_node_profiles().value().front().name, "公司");
  EXPECT_EQ(app->ui.node_profiles.front().name, "公司");
  EXPECT_TRUE(app->steps.profiles_reload);
  frame();  // the reload: panel reset, one new registration for the changed profile
  EXPECT_FALSE(app->steps.profiles_reload);
  EXPECT_FALSE(app->views.profile_panel.preview.has_value());
  EXPECT_TRUE(app->views.profile_panel.message.empty());
  ASSERT_TRUE(testing::eventually([&] {
    frame();
    return registrations == 2 && app->connection.status().signal.online;
  }));
  for (int i = 0; i < 5; ++i) frame();
  EXPECT_EQ(registrations, 2);
}

}  // namespace
}  // namespace jx::frame_update_test

namespace jx::frame_update_test {
namespace {

TEST_F(FrameUpdate, ProfileJobsEndingWithoutResultOrCancelledKeepTheirMessages) {
  // A scan whose thread ended without sending.
  {
    auto [sender, receiver] = make_channel<ProfileImportOutcome>(0);
    app->profile_jobs.adopt_import_for_testing(std::move(receiver), true);
  }
  frame();
  EXPECT_EQ(app->views.profile_panel.message, kScanInterrupted);
  EXPECT_FALSE(app->ui.services.profile_jobs.import_running);
  EXPECT_FALSE(app->ui.services.profile_jobs.scan_running);
  EXPECT_FALSE(app->profile_jobs.import_running());

  // Export: a cancelled dialog keeps the message; a failing one reports its exit status; a
  // chosen name gets ".json" and the profile's JSON.
  testing::TempDir dir;
  const std::filesystem::path script = dir.path() / "dialog.sh";
  auto run_export = [&](const std::string& body) {
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    ::chmod(script.c_str(), 0700);
    app->file_dialog_program = script.string();
    NodeProfile profile;
    profile.name = "家里";
    profile.signals = {"node-a:21116"};
    app->views.actions.push_back(action::ExportProfile{profile});
    frame();
    return testing::eventually([&] {
      frame();
      return !app->ui.services.profile_jobs.export_running;
    });
  };
  app->views.profile_panel.message = "之前的消息";
  ASSERT_TRUE(run_export("exit 1"));
  EXPECT_EQ(app->views.profile_panel.message, "之前的消息");
  ASSERT_TRUE(run_export("exit 3"));
  EXPECT_EQ(app->views.profile_panel.message, "文件选择器错误 0x3");
  ASSERT_TRUE(run_export("echo " + (dir.path() / "shared").string()));
  EXPECT_EQ(app->views.profile_panel.message, kProfileExported);
  EXPECT_EQ(read_file(dir.path() / "shared.json").value(),
            R"({"version":1,"name":"家里","signals":["node-a:21116"],"relays":[],"policy":{"mode":"automatic"}})");
}

}  // namespace
}  // namespace jx::frame_update_test

// The services list and its outside services at their places in the frame: the Tailscale run
// with a scripted client, the RustDesk start's reports, the list's save and reload, and the
// tailnet addresses in the host's candidate reply.
#include <signal.h>
#include <sys/stat.h>

#include "connect/signal_state.h"
#include "support/scripted_tailscale.h"
#include "services/rustdesk.h"
#include "services/service_list_save.h"
#include "store/service_list.h"
#include "support/connection_manager_access.h"

namespace jx::frame_update_test {
namespace {

constexpr std::string_view kLoginState = testing::kTailscaleNeedsLogin;
constexpr std::string_view kRunningState = testing::kTailscaleRunning;

class ServicesFrame : public FrameUpdate {
 protected:
  void SetUp() override {
    FrameUpdate::SetUp();
    runtime.programs = cli.programs;  // the scripted client alone on PATH
    runtime.shell.opener = opener;
    app->tailscale.timing().poll_ms = 20;
  }
  void state(std::string_view json) { cli.state(json); }
  bool frames_until(const std::function<bool()>& condition) {
    return testing::eventually([&] {
      frame();
      return condition();
    });
  }
  void run(action::ServiceCommand command, std::string text = {}) {
    app->views.actions.push_back(action::Service{command, std::move(text)});
    frame();
  }

  testing::ScriptedTailscale cli;
  std::shared_ptr<testing::RecordingOpener> opener = std::make_shared<testing::RecordingOpener>();
};

TEST_F(ServicesFrame, TailscaleLoginOpensTheAddressOnceAndListsPeersWhenRunning) {
  state(kLoginState);
  // The data port's opening in the first frame starts the first address refresh.
  frame();
  ASSERT_TRUE(testing::eventually([&] { return testing::read_text(cli.dir() / "runs.log") == "status\n"; }));
  ASSERT_TRUE(testing::eventually([&] { return !runtime.tailscale_addresses->refreshing(); }));
  run(action::ServiceCommand::kTailscaleLogin);
  EXPECT_TRUE(app->tailscale.row().running);
  ASSERT_TRUE(frames_until([&] { return app->tailscale.row().status_text == "请在浏览器完成 Tailscale 登录"; }));
  EXPECT_EQ(opener->urls(), std::vector<std::string>{"https://login.tailscale.com/a/1a2b"});
  // The login run is under way once the client logged its arguments: the run's end stops it,
  // so the state moves on only then (the address above comes from the status alone).
  ASSERT_TRUE(testing::eventually([&] { return testing::read_text(cli.dir() / "argv.log") == "up --timeout=3m\n"; }));
  const int shows = window.shows;
  state(kRunningState);
  ASSERT_TRUE(frames_until([&] { return !app->tailscale.row().running; }));
  EXPECT_EQ(app->tailscale.row().status_text, "已连接 tailnet · 2 台在线设备");
  EXPECT_EQ(app->ui.services.tailscale, app->tailscale.row()) << "the services list reads the frame's copy";
  ASSERT_EQ(app->tailscale.row().peers.size(), 2u);
  EXPECT_EQ(app->tailscale.row().peers[0].name, "laptop.tail5.ts.net");
  EXPECT_EQ(app->tailscale.row().peers[1].name, "office-pc");
  EXPECT_EQ(window.shows, shows + 1);
  EXPECT_EQ(opener->urls().size(), 1u);
  EXPECT_EQ(testing::read_text(cli.dir() / "argv.log"), "up --timeout=3m\n");
  // The stored addresses are offered at once in the host's candidate reply: a viewer asks
  // through the node, the host accepts, and the node asks for the host's addresses.
  go_online();
  ASSERT_TRUE(node_asks());
  ASSERT_TRUE(frames_until([&] { return app->connection.status().pending_request.has_value(); }));
  app->connection.answer_incoming(true);
  (void)node.sent();
  ASSERT_TRUE(node_delivers(DataPortQueryEvent{DataPortQuery{"端口"}, ""}));
  std::optional<DataPortAck> ack;
  ASSERT_TRUE(frames_until([&] {
    for (WireMessage& message : node.sent()) {
      if (auto* sent = std::get_if<DataPortAck>(&message.value)) ack = *sent;
    }
    return ack.has_value();
  }));
  EXPECT_EQ(ack->query_text, "端口");
  const std::string& reply = ack->candidates;
  const size_t tailnet = reply.find("100.101.102.103:");
  ASSERT_NE(tailnet, std::string::npos) << reply;
  const std::string port = reply.substr(tailnet + 16, reply.find_first_not_of("0123456789", tailnet + 16) - (tailnet + 16));
  EXPECT_NE(reply.find("[fd7a:115c:a1e0::1]:" + port), std::string::npos) << reply;
  // The port is the data port: the host listens on it.
  Result<Socket> dialled = connect_tcp(*SocketAddress::from_ip("127.0.0.1", static_cast<uint16_t>(std::stoi(port))), 2000);
  EXPECT_TRUE(dialled.ok()) << reply;
}

TEST_F(ServicesFrame, TailscaleFailuresAndOtherStatesGiveTheirTexts) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    action::ServiceCommand command;
    std::string text;
  };
  const Case cases[] = {
      {"stopped service", [&] { cli.touch("stopped"); }, action::ServiceCommand::kTailscaleLogin,
       "无法读取 Tailscale 状态，请确认本机 Tailscale 服务正在运行"},
      {"refresh of another state", [&] { std::filesystem::remove(cli.dir() / "stopped"), state(kLoginState); },
       action::ServiceCommand::kTailscaleRefresh, "Tailscale 状态：NeedsLogin"},
      {"no client", [&] { runtime.programs.search_path = ""; }, action::ServiceCommand::kTailscaleRefresh,
       "未检测到 Tailscale，请先安装官方客户端"},
  };
  for (const Case& c : cases) {
    c.prepare();
    run(c.command);
    ASSERT_TRUE(frames_until([&] { return !app->tailscale.row().running; })) << c.what;
    EXPECT_EQ(app->tailscale.row().status_text, c.text) << c.what;
    EXPECT_TRUE(app->tailscale.row().peers.empty());
  }
  EXPECT_TRUE(opener->urls().empty());
}

TEST_F(ServicesFrame, RustDeskReportsBecomeToastsOnce) {
  run(action::ServiceCommand::kRustDeskLaunch, "123456");  // nothing installed, no release known
  ASSERT_TRUE(frames_until([&] { return !app->rustdesk.row().running; }));
  ASSERT_TRUE(app->ui.toast);
  EXPECT_EQ(app->ui.toast->text, "请检查 RustDesk 官方客户端或双引擎便携包：No such file or directory");

  app->ui.toast.reset();
  auto [sender, receiver] = make_channel<Status>();
  app->rustdesk.adopt_for_testing(std::move(receiver));
  frame();
  EXPECT_TRUE(app->ui.services.rustdesk.running) << "the start button stays grey while the start runs";
  { Sender<Status> gone = std::move(sender); }  // the worker ended without a report
  frame();
  ASSERT_TRUE(app->ui.toast);
  EXPECT_EQ(app->ui.toast->text, "RustDesk 启动任务已中断");
  EXPECT_FALSE(app->rustdesk.row().running);
  EXPECT_FALSE(app->ui.services.rustdesk.running) << "and is usable again in the frame that took the report";
  app->ui.toast.reset();
  frame();
  EXPECT_FALSE(app->ui.toast);
}

TEST_F(ServicesFrame, EachProviderClickStartsAWindowProcessBoundToThisOne) {
  // A stand-in window: logs its arguments and its process number, and ends once its standard
  // input ends, which is when this process ends. The test ends them itself, so that the
  // launcher's reapers are over before the process exits.
  const std::filesystem::path window_program = cli.dir() / "window";
  testing::write_script(window_program,
                        "echo $$ >> \"$(dirname \"$0\")/windows.pid\"\n"
                        "echo \"$@\" >> \"$(dirname \"$0\")/windows.log\"\nexec cat > /dev/null\n");
  struct EndWindows {
    std::filesystem::path pids;
    ~EndWindows() {
      std::istringstream lines(testing::read_text(pids));
      for (pid_t pid = 0; lines >> pid;) ::kill(pid, SIGTERM);
    }
  } end_windows{cli.dir() / "windows.pid"};
  app->provider_program = window_program.string();
  run(action::ServiceCommand::kOpenProvider, "osmium");
  run(action::ServiceCommand::kOpenProvider, "osmium");
  const std::string two = "--provider-window osmium\n--provider-window osmium\n";
  ASSERT_TRUE(testing::eventually([&] { return testing::read_text(cli.dir() / "windows.log") == two; }));
  EXPECT_FALSE(app->ui.toast);
  app->provider_program = (cli.dir() / "missing").string();
  run(action::ServiceCommand::kOpenProvider, "crossdesk");
  ASSERT_TRUE(app->ui.toast);
  EXPECT_NE(app->ui.toast->text.find("找不到这个程序，请先安装它"), std::string::npos) << app->ui.toast->text;
}

TEST_F(ServicesFrame, SavedListOrderBecomesTheRegistrationOrderOnTheNextFrame) {
  NodeProfile home;
  home.name = "家里";
  home.signals = {"node-a:21116", "node-b:21116"};
  home.policy.kind = WirePolicyKind::kOrdered;
  ASSERT_TRUE(save_node_profile(home).ok());
  std::atomic<int>& registrations = fake_registrations(5);
  app->ui.node_profiles = load_node_profiles().value();
  app->views.service_list = load_service_list_state();
  ASSERT_TRUE(frames_until([&] { return app->connection.status().signal.online; }));
  ASSERT_EQ(registrations, 1);
  EXPECT_EQ(registered_addresses().front(), "node-a:21116");

  // The list turned upside down and saved.
  std::reverse(app->views.service_list.entries.begin(), app->views.service_list.entries.end());
  run(action::ServiceCommand::kSaveList);
  ASSERT_TRUE(app->ui.toast);
  EXPECT_EQ(app->ui.toast->text, kServiceListSaved);
  ASSERT_TRUE(frames_until([&] { return registrations == 2 && app->connection.status().signal.online; }));
  EXPECT_EQ(registered_addresses(), (std::vector<std::string>{"node-b:21116", "node-a:21116"}));
  EXPECT_FALSE(app->views.service_list.profiles_reload_requested);
  EXPECT_EQ(app->views.service_list.entries.front().key, "CrossDesk");  // reloaded as stored
  for (int i = 0; i < 5; ++i) frame();
  EXPECT_EQ(registrations, 2);
}

}  // namespace
}  // namespace jx::frame_update_test
