// The exit: the audit is written when the request is made, a second request ends the process at
// once, and the shutdown ends every thread the runtime owns in order within its limit, the
// directory fetches included.

#include <gtest/gtest.h>
#include <imgui.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "app/app.h"
#include "app/exit.h"
#include "app/tray.h"
#include "base/files.h"
#include "net/socket.h"
#include "platform/process_launcher.h"
#include "services/account/client.h"
#include "services/account/credential_store.h"
#include "services/account_gateway_fixture.h"
#include "services/game_stream/sunshine_host.h"
#include "signal/directory.h"
#include "signal/directory_test_util.h"
#include "session/viewer_session.h"
#include "support/eventually.h"
#include "support/held_thread.h"
#include "support/fake_clock.h"
#include "support/loopback.h"
#include "support/process_state.h"
#include "support/nginx.h"
#include "support/require.h"
#include "support/test_env.h"
#include "tray_test_window.h"
#include "support/connect_fixture.h"

namespace jx::exit_test {
namespace {

// A tray whose thread "jx-tray" runs until it is stopped; `hang` makes it ignore the stop.
class ThreadTray final : public Tray {
 public:
  explicit ThreadTray(bool hang = false) : hang_(hang) {
    thread_ = spawn_thread("jx-tray", [this] {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return quit_ && !hang_; });
      running_ = false;
      cv_.notify_all();
    }).value();
  }
  ~ThreadTray() override {
    {
      std::lock_guard lock(mu_);
      hang_ = false;
      quit_ = true;
    }
    cv_.notify_all();
  }
  bool running() const override {
    std::lock_guard lock(mu_);
    return running_;
  }
  bool icon_ready() const override { return true; }
  bool stop(int64_t limit_ms) override {
    std::unique_lock lock(mu_);
    quit_ = true;
    cv_.notify_all();
    const bool ended = cv_.wait_for(lock, std::chrono::milliseconds(limit_ms), [this] { return !running_; });
    lock.unlock();
    if (ended) thread_.join();
    return ended;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      hang_ = false;
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hang_;
  bool quit_ = false;
  bool running_ = true;
  JoinHandle thread_;
};

std::string audit_text() {
  Result<std::string> text = read_file(data_dir() / "audit.log");
  return text.ok() ? text.value() : std::string();
}

class ProgramExit : public ::testing::Test {
 protected:
  testing::HeadlessImGui imgui;
  testing::ScopedLocalAppData data;
  testing::TempDir icons;
  Runtime runtime;

  // The program's app, its threads owned by the runtime as at start-up.
  std::shared_ptr<SharedApp> start_app(const std::shared_ptr<NullGuiContext>& gui) {
    auto shared = std::make_shared<SharedApp>();
    AppOptions options;
    options.install_fonts = false;
    shared->app = App::create(runtime, options);
    own_app_threads(runtime, shared, gui);
    return shared;
  }
};

TEST_F(ProgramExit, ShutdownEndsEveryThreadOfTheRuntimeAfterTheAuditIsWritten) {
  // A live viewer session reached by address over a 127.0.0.1 connection.
  testing::LanHostEnd host("pw");
  ASSERT_FALSE(host.address().empty());
  ThreadTray* tray = nullptr;
  start_tray(runtime, icons.path(), [&tray](TrayConfig) {
    auto made = std::make_unique<ThreadTray>();
    tray = made.get();
    return made;
  });
  ASSERT_TRUE(start_window_wake(runtime).ok());
  auto gui = std::make_shared<NullGuiContext>();
  std::shared_ptr<SharedApp> shared = start_app(gui);
  ASSERT_TRUE(runtime.shell.threads
                  .spawn(ShutdownStage::kJobs, "jx-test-job",
                         [stop = runtime.stop] {
                           while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                         })
                  .ok());
  // The first frame opens the data port ("jx-listen") and starts the LAN discovery; the frames
  // carry the connect out until the session runs.
  testing::RecordingWindowPort window;
  {
    std::lock_guard lock(shared->lock);
    shared->app->steps.connect = ConnectRequest{host.address(), "书房", std::string("pw")};
  }
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(shared->lock);
    testing::app_frame(*shared->app, window, *gui);
    return shared->app->connection.running_viewer().has_value();
  }));
  std::optional<Transport> host_end = host.take(testing::kGenerousWaitMs);
  ASSERT_TRUE(host_end.has_value());
  const std::set<std::string> owned = {"jx-tray", "jx-window-wake", "jx-session-tick", "jx-test-job", "jx-listen",
                                       "jx-lan-recv"};
  // A thread takes its name once it runs, which on a loaded machine can be a while after its start.
  constexpr const char* kStarted[] = {"jx-tray", "jx-window-wake", "jx-session-tick", "jx-test-job", "jx-listen"};
  std::multiset<std::string> before;
  testing::eventually([&] {
    before = testing::thread_names();
    return std::all_of(std::begin(kStarted), std::end(kStarted), [&](const char* name) { return before.count(name) == 1; });
  });
  for (const char* name : kStarted) EXPECT_EQ(before.count(name), 1u) << name;

  // The window's close without a tray option: the audit lines are there when the request returns.
  window.close = true;
  {
    std::lock_guard lock(shared->lock);
    testing::app_frame(*shared->app, window, *gui);
  }
  ASSERT_TRUE(exit_requested(runtime));
  const std::string audit = audit_text();
  const size_t user = audit.find("退出程序  用户操作");
  const size_t quit_now = audit.find("退出程序  quit_now");
  ASSERT_NE(user, std::string::npos) << audit;
  ASSERT_NE(quit_now, std::string::npos) << audit;
  EXPECT_LT(user, quit_now);

  EXPECT_TRUE(shut_down_runtime(runtime, testing::kGenerousWaitMs).empty());
  EXPECT_TRUE(runtime.stop->load());
  EXPECT_TRUE(runtime.shell.threads.running().empty());
  EXPECT_FALSE(tray->running());
  for (const std::string& name : testing::threads_still_listed(owned)) ADD_FAILURE() << name << " still runs";
  std::lock_guard lock(shared->lock);
  EXPECT_FALSE(shared->app->connection.running_viewer().has_value());
  EXPECT_FALSE(shared->app->connection.has_session());
  // The session ended as a disconnect ends it: the host heard Bye.
  bool bye = false;
  ASSERT_TRUE(testing::eventually([&] {
    Received<Frame> frame = host_end->inbound().try_recv();
    bye = bye || (frame.ok() && frame.value->kind == MessageKind::kBye);
    return bye || frame.status == RecvStatus::kDisconnected;
  }));
  EXPECT_TRUE(bye);
}

// Every controller's workers end within the exit's own limit: the account worker while the
// gateway holds its request unanswered, a relay usage query while its server never answers (on a
// clock that never moves, so that only the stop ends it), and a job of each other controller
// that runs until it is stopped.
TEST_F(ProgramExit, EveryControllersWorkersEndWithinTheLimitEvenMidRequest) {
  auto gateway = testing::AccountGateway::start();
  ASSERT_TRUE(gateway.ok()) << gateway.error().text;
  ASSERT_TRUE((*gateway)->command("valid tok-A1b2"));
  ASSERT_TRUE((*gateway)->command("once /account/devices delay 600000"));
  // A usage server that takes connections and never answers.
  Result<TcpListener> silent = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0));
  ASSERT_TRUE(silent.ok()) << silent.error().text;
  FakeClock still_clock;
  auto gui = std::make_shared<NullGuiContext>();
  std::shared_ptr<SharedApp> shared = start_app(gui);
  testing::RecordingWindowPort window;
  std::vector<std::pair<std::string, std::shared_ptr<Workers>>> controllers;
  {
    std::lock_guard lock(shared->lock);
    App& app = *shared->app;
    auto store = std::make_shared<MemoryCredentialStore>();
    store->put("ChenglanRemote/account/" + (*gateway)->origin(), "tok-A1b2");
    app.account.env().store = store;
    app.views.account_origin = (*gateway)->origin();
    app.account.set_check_due(true);
    testing::app_frame(app, window, *gui);
    ASSERT_TRUE(app.account.report().running);
    SignalChip signal;
    signal.online = true;
    signal.address = "127.0.0.1:21116";
    RelayUsageLimits limits;
    limits.port = silent->local_address().port();
    app.relay_usage.run_steps(app.ui.own_id, signal, still_clock, nullptr, limits);
    for (FeatureController* controller : app.controllers()) {
      controllers.emplace_back(controller->exit_name(), controller->workers());
      if (controller == &app.account || controller == &app.relay_usage) continue;
      ASSERT_TRUE(controller->workers()->start("jx-test-worker", [](const StopFlag& stop) {
        while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }).ok()) << controller->exit_name();
    }
  }
  ASSERT_TRUE((*gateway)->wait_request("GET /account/devices")) << "the check is under way";
  ASSERT_EQ(shared->app->account.workers()->running(), std::vector<std::string>{"jx-account"});
  ASSERT_EQ(shared->app->relay_usage.workers()->running(), std::vector<std::string>{"jx-relay-usage"});

  // The exit's limit is real time. The sanitizer build runs every thread several times slower, so
  // there the limit grows by the suite's waiting factor; it stays far below the account call's own
  // limit (12 s), so a worker that only ended when its request did is still caught.
  static_assert(testing::scaled_wait_ms(kExitJoinLimitMs) < kGatewayCallLimitMs / 2);
  EXPECT_TRUE(shut_down_runtime(runtime, testing::scaled_wait_ms(kExitJoinLimitMs)).empty());
  for (const auto& [name, workers] : controllers) EXPECT_TRUE(workers->running().empty()) << name;
  for (const std::string& name : testing::threads_still_listed({"jx-account", "jx-relay-usage", "jx-test-worker"})) {
    ADD_FAILURE() << name << " still runs";
  }
}

// A file send still waiting for its peer's acknowledgement when the program exits is ended by
// the exit's last stage, within the limit, as a failed send: its thread is joined, its record
// shows it failed and the audit says so.
TEST_F(ProgramExit, AFileSendStillWaitingForItsPeerEndsAsFailed) {
  Result<testing::LoopbackTransports> link = testing::sealed_loopback_transports();
  ASSERT_TRUE(link.ok()) << link.error().text;
  FileTransferHub& hub = runtime.facilities->file_transfer_hub();
  hub.set_link(link->viewer.sender());
  testing::TempDir files;
  std::ofstream(files.path() / "说明.txt") << "unanswered";
  const SendFileOutcome outcome = hub.send_file(files.path() / "说明.txt");
  ASSERT_TRUE(outcome.started) << outcome.toast;
  ASSERT_EQ(hub.sends_in_progress(), 1u) << "the peer never acknowledges";

  EXPECT_TRUE(shut_down_runtime(runtime, testing::kGenerousWaitMs).empty());
  EXPECT_EQ(hub.sends_in_progress(), 0u);
  const std::vector<TransferRecord> records = hub.records().snapshot();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].finished);
  EXPECT_TRUE(records[0].failed);
  EXPECT_NE(audit_text().find("文件发送失败  说明.txt (0/10 字节)"), std::string::npos) << audit_text();
  EXPECT_TRUE(testing::threads_still_listed({"jx-file-send"}).empty());
}

TEST_F(ProgramExit, AHungTrayIsAbandonedWithinItsLimitAndLogged) {
  ThreadTray* tray = nullptr;
  start_tray(runtime, icons.path(), [&tray](TrayConfig) {
    auto made = std::make_unique<ThreadTray>(true);
    tray = made.get();
    return made;
  });
  ASSERT_TRUE(start_window_wake(runtime).ok());
  const std::vector<std::string> abandoned = shut_down_runtime(runtime, testing::kGenerousWaitMs);
  EXPECT_EQ(abandoned, std::vector<std::string>{"jx-tray"});
  EXPECT_TRUE(runtime.shell.threads.running().empty()) << "the wake thread still ended";
  Result<std::string> log = read_file(startup_log_dir() / "启动日志.txt");
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log.value().find(kTrayStopLate), std::string::npos);
  tray->release();
}

// The last step of the exit joins the background threads within what is left of the limit since
// the request: one still running is left to run and logged; once it has ended it is joined.
TEST_F(ProgramExit, TheBackgroundThreadsAreJoinedLastAndOneStillRunningIsLogged) {
  testing::HeldBackgroundThread held("jx-exit-held");
  ASSERT_TRUE(held.started());
  ASSERT_TRUE(held.named());
  request_exit(runtime, ExitSource::kTray);
  EXPECT_TRUE(shut_down_runtime(runtime, testing::kGenerousWaitMs).empty());
  join_background_at_exit(runtime, 0);
  Result<std::string> log = read_file(startup_log_dir() / "启动日志.txt");
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log.value().find("退出时未等到结束：jx-exit-held"), std::string::npos) << log.value();
  EXPECT_EQ(testing::thread_names().count("jx-exit-held"), 1u);

  held.release();
  join_background_at_exit(runtime, testing::kGenerousWaitMs);
  EXPECT_TRUE(testing::threads_still_listed({"jx-exit-held"}).empty());
}

TEST(ProgramExitDeath, ASecondRequestEndsTheProcessAtOnceWithCodeZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The child ends without destructors: its data folder lies in this process's own.
        testing::ScopedLocalAppData data(testing::process_private_root());
        Runtime runtime;
        request_exit(runtime, ExitSource::kTray);
        request_exit(runtime, ExitSource::kWindow);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

// A bundled engine whose owner never ends it (the exit's step for it was cut short or never
// came) still ends with the process on each of the program's own ways of ending it.
TEST(ProgramExitDeath, EveryEndOfTheProcessTakesTheBundledEngineWithIt) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes where this process reads
  struct Case {
    const char* name;
    void (*end)(Runtime&);
  };
  const Case cases[] = {
      {"the watchdog cuts off an exit that stalls",
       [](Runtime& runtime) {
         spawn_hard_exit_thread(runtime);
         request_exit(runtime, ExitSource::kWindow);
         for (;;) ::pause();
       }},
      {"a second request",
       [](Runtime& runtime) {
         request_exit(runtime, ExitSource::kTray);
         request_exit(runtime, ExitSource::kWindow);
       }},
      {"the exit's own end", [](Runtime&) { end_process_now(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir engine;
    EXPECT_EXIT(
        {
          testing::ScopedLocalAppData data(testing::process_private_root());
          Runtime runtime;
          auto launched = launch_process({"/bin/sh", {"-c", testing::kGroupWithChildScript}, engine.path().string()});
          if (!launched.ok()) std::_Exit(4);
          // Never dropped: every way out of this block ends the process without destructors.
          const auto bundle = std::make_shared<SunshineBundleProcess>(std::move(launched).value());
          if (!testing::eventually([&] { return testing::written_group_ids(engine.path()).child > 0; })) std::_Exit(5);
          c.end(runtime);
          std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    const testing::GroupIds ids = testing::written_group_ids(engine.path());
    ASSERT_GT(ids.child, 0);
    const bool ended = testing::eventually(
        [&] { return testing::process_ended(ids.leader) && testing::process_ended(ids.child); });
    EXPECT_TRUE(ended) << "the engine outlived the process";
    if (!ended) ::kill(-ids.leader, SIGKILL);
  }
}

TEST(ProgramExitFetch, ShutdownEndsARunningDirectoryFetch) {
  auto server = testing::require(testing::NginxServer::start(), "nginx");
  testing::TempDir data;
  const testing::SigningKey signer(3);
  // "/slow" sends one byte a second: the fetch is still running when the exit comes.
  std::ofstream(data.path() / std::string(kDirectorySourceFileName))
      << testing::source_text(server->url("slow"), signer.public_hex());
  Runtime runtime;
  NodeDirectoryOptions options;
  options.https.ca_file = server->ca_file();
  options.https.time_limit_ms = 600'000;
  options.program_stop = runtime.stop;
  options.fetches = runtime.facilities->directory_fetches();
  std::shared_ptr<NodeDirectoryState> state = testing::require(open_node_directory(data.path(), options), "directory");
  ASSERT_NE(state, nullptr);
  refresh_node_directory_if_due(*state);
  ASSERT_TRUE(state->schedule().fetch_running);

  EXPECT_TRUE(shut_down_runtime(runtime, testing::kGenerousWaitMs).empty());
  EXPECT_TRUE(runtime.stop->load());
  EXPECT_FALSE(state->schedule().fetch_running);
  ASSERT_TRUE(state->last_fetch_status().has_value());
  EXPECT_EQ(state->last_fetch_status()->error().kind, ErrorKind::kClosed);
  EXPECT_TRUE(runtime.facilities->directory_fetches()->wait_idle(0));
}

}  // namespace
}  // namespace jx::exit_test
