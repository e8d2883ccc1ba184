// The settings page's effects as the frame update carries them out, in headless frames with a
// private data folder and autostart folder: files written, toasts, audits, and what a restart
// reads back; the diagnostics snapshot's exact text.

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>

#include "app_frames.h"
#include "tray_test_window.h"
#include "app/app.h"
#include "app/app_settings.h"
#include "views/widgets.h"
#include "base/files.h"
#include "base/thread.h"
#include "store/autostart.h"
#include "store/security.h"
#include "store/settings.h"
#include "store/trust.h"
#include "support/fake_clock.h"
#include "support/eventually.h"
#include "support/fake_portal.h"
#include "support/test_env.h"
#include "store/node_profiles.h"
#include "support/connect_fixture.h"
#include "support/connection_manager_access.h"

namespace jx::settings_glue_test {
namespace {

// XDG_CONFIG_HOME pointed at a private folder for the test's lifetime.
class ScopedConfigHome {
 public:
  ScopedConfigHome() {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  }
  ~ScopedConfigHome() {
    if (old_) {
      setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  std::optional<std::string> old_;
};

std::string file_text(const std::filesystem::path& path) {
  Result<std::string> text = read_file(path);
  return text.ok() ? text.value() : std::string("<missing>");
}

using testing::ScopedEnv;

class SettingsGlue : public ::testing::Test {
 protected:
  void SetUp() override {
    app = make_app();
    app->ui.page = MainPage::kSettings;
  }
  void TearDown() override {
    app.reset();
    node.close();
    // Jobs still running when the application went may read the runtime's clock as they end.
    EXPECT_TRUE(wait_background_threads(testing::kGenerousWaitMs));
  }
  std::unique_ptr<App> make_app() {
    AppOptions options;
    options.install_fonts = false;
    return App::create(runtime, options);
  }
  // One frame in which the page asked for `request`.
  void ask(SettingsRequest request) {
    app->views.actions.push_back(action::Settings{std::move(request)});
    ImGui::NewFrame();
    app->update(window, gui);
    ImGui::Render();
  }
  void frame() { ask(settings_request::ReadDiagnostics{}); }
  std::string toast() const { return app->ui.toast ? app->ui.toast->text : std::string(); }
  std::string audit() const { return file_text(data_dir() / "audit.log"); }
  // Device `device_id` asks through a (fake) signal node with the one-time password, as session
  // `session_id`; frames run until the host accepted it (a trusted device's record decides).
  void trusted_device_asks(uint64_t session_id, const std::string& device_id) {
    if (!app->connection.status().signal.online) {
      NodeProfile profile;
      profile.name = "家里";
      profile.signals = {"node-a:21116"};
      ASSERT_TRUE(save_node_profile(profile).ok());
      node.serve(app->connection);
      app->steps.signal_reload = true;
      ASSERT_TRUE(testing::eventually([&] {
        frame();
        return app->connection.status().signal.online;
      }));
    }
    ASSERT_TRUE(node.asks(session_id, app->connection.status().one_time_password, device_id));
    ASSERT_TRUE(testing::eventually([&] {
      frame();
      const std::optional<AcceptedRequest>& accepted = app->connection.status().accepted_request;
      return accepted && accepted->session_id == session_id;
    }));
  }

  testing::ScopedLocalAppData data;
  ScopedConfigHome config;
  Runtime runtime;
  NullGuiContext gui;
  testing::FakeShellWindow window;
  testing::HeadlessImGui imgui;  // before `app`: the context outlives it
  std::unique_ptr<App> app;
  testing::FakeNode node;
};

TEST_F(SettingsGlue, AutostartOnOffAndOffWhenMissing) {
  ask(settings_request::SetAutostart{true});
  EXPECT_EQ(toast(), kAutostartOnText);
  EXPECT_TRUE(app->shell.autostart_enabled);
  EXPECT_TRUE(autostart_enabled());
  EXPECT_NE(file_text(autostart_entry_path()).find("--tray"), std::string::npos);
  ask(settings_request::ReadDiagnostics{});  // a further frame fills the page from the state
  EXPECT_TRUE(app->views.settings.autostart_enabled) << "the page shows the stored state";

  ask(settings_request::SetAutostart{false});
  EXPECT_EQ(toast(), kAutostartOffText);
  EXPECT_FALSE(std::filesystem::exists(autostart_entry_path()));
  app->ui.toast.reset();
  ask(settings_request::SetAutostart{false});
  EXPECT_EQ(toast(), kAutostartOffText) << "an entry already gone counts as removed";
  EXPECT_NE(audit().find("开启开机自启"), std::string::npos);
  EXPECT_NE(audit().find("关闭开机自启"), std::string::npos);

  // A write that fails leaves the switch as it was and names the failure.
  std::filesystem::create_directories(config.path());
  std::filesystem::remove_all(config.path() / "autostart");
  ASSERT_TRUE(write_file_plain(config.path() / "autostart", std::string_view("not a folder")).ok());
  ask(settings_request::SetAutostart{true});
  EXPECT_EQ(toast().rfind("设置失败：", 0), 0u) << toast();
  EXPECT_FALSE(app->shell.autostart_enabled);
}

TEST_F(SettingsGlue, FlagsAndScaleAreWrittenAndReadBackAfterRestart) {
  ask(settings_request::SetFlag{SettingFlag::kMinimizeToTray, true});
  EXPECT_EQ(toast(), kTrayNotReadyToast);
  EXPECT_EQ(file_text(data_dir() / "minimize_to_tray.txt"), "1");
  ask(settings_request::SetFlag{SettingFlag::kLockOnRemote, false});
  ask(settings_request::SetFlag{SettingFlag::kLockOnMin, true});
  ask(settings_request::SetFlag{SettingFlag::kPrivacyMode, true});
  EXPECT_NE(audit().find("切换隐私模式  开"), std::string::npos);

  const std::pair<float, std::string> scales[] = {{0.8f, "0.80"}, {2.0f, "2.00"}, {1.25f, "1.25"}};
  for (const auto& [scale, text] : scales) {
    ask(settings_request::SetUiScale{scale});
    EXPECT_EQ(file_text(ui_scale_path()), text);
    EXPECT_FLOAT_EQ(app->shell.ui_scale, scale);
  }

  app = make_app();
  EXPECT_TRUE(app->shell.minimize_to_tray);
  EXPECT_FALSE(app->client_lock.state().lock_on_remote);
  EXPECT_TRUE(app->client_lock.state().lock_on_min);
  EXPECT_FLOAT_EQ(app->shell.ui_scale, 1.25f);
  EXPECT_FALSE(app->views.privacy_mode) << "privacy mode is not stored";
}

// The lock switch: on without a password it opens the set-up card; off it releases an engaged
// lock and closes the card. "锁定" locks through the next frame's lock step.
TEST_F(SettingsGlue, LockSwitchOpensTheSetUpOrReleasesTheLock) {
  ask(settings_request::SetFlag{SettingFlag::kLockOn, true});
  EXPECT_TRUE(app->client_lock.state().lock_on);
  EXPECT_TRUE(app->client_lock.state().lock_setup_open) << "no password yet";
  EXPECT_FALSE(app->client_lock.state().client_locked);

  ask(settings_request::SetFlag{SettingFlag::kLockOn, false});
  EXPECT_FALSE(app->client_lock.state().lock_setup_open);
  ASSERT_TRUE(app->client_lock.store_password("abcd", machine_clock()).ok());
  ask(settings_request::SetFlag{SettingFlag::kLockOn, true});
  EXPECT_FALSE(app->client_lock.state().lock_setup_open) << "a password is stored";
  app->views.actions.push_back(action::LockNow{});
  frame();  // taken after the drawing
  frame();  // the lock step of the next frame
  EXPECT_TRUE(app->client_lock.state().client_locked);
  ask(settings_request::SetFlag{SettingFlag::kLockOn, false});
  EXPECT_FALSE(app->client_lock.state().client_locked);
  EXPECT_EQ(file_text(data_dir() / "lock_on.txt"), "0");
}

TEST_F(SettingsGlue, SecurityPasswordRulesAndClear) {
  struct Case {
    std::string password;
    std::string confirmation;
    std::string toast;
    std::string accepted;  // what unlocks afterwards; empty: nothing stored
  };
  const Case cases[] = {
      {"abc", "abc", std::string(kPasswordTooShortToast), ""},
      {"abcd", "abce", std::string(kPasswordMismatchToast), ""},
      {"密码", "密码", std::string(kPasswordSavedToast), "密码"},
      {"  spaced  ", " spaced", std::string(kPasswordSavedToast), "spaced"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(app->client_lock.clear_password(machine_clock()).ok());
    app->views.settings.new_password_text = c.password;
    ask(settings_request::SavePassword{c.password, c.confirmation});
    EXPECT_EQ(toast(), c.toast) << c.password;
    EXPECT_EQ(app->client_lock.state().security_password_set, !c.accepted.empty()) << c.password;
    EXPECT_EQ(security_password_is_set(), !c.accepted.empty()) << c.password;
    if (!c.accepted.empty()) {
      EXPECT_TRUE(verify_security_password(c.accepted)) << c.password;
      EXPECT_TRUE(app->views.settings.new_password_text.empty());
    } else {
      EXPECT_EQ(app->views.settings.new_password_text, c.password) << "a refusal keeps the fields";
    }
  }
  const std::string log = testing::startup_log_text();
  EXPECT_NE(log.find("设置页：密码少于 4 位被拒"), std::string::npos);
  EXPECT_NE(log.find("设置页：两次密码不一致被拒"), std::string::npos);

  ask(settings_request::SetFlag{SettingFlag::kLockOn, true});
  EXPECT_EQ(file_text(flag_file_path(kFlagLockOn)), "1");
  ClientLockState locked = app->client_lock.state();
  locked.client_locked = true;
  app->client_lock = ClientLock(locked);
  ask(settings_request::ClearPassword{});
  EXPECT_EQ(toast(), kPasswordClearedToast);
  EXPECT_FALSE(security_password_is_set());
  EXPECT_FALSE(app->client_lock.state().lock_on);
  EXPECT_FALSE(app->client_lock.state().client_locked);
  EXPECT_EQ(file_text(flag_file_path(kFlagLockOn)), "0");
  EXPECT_NE(audit().find("清除固定密码  设置页"), std::string::npos);
}

TEST_F(SettingsGlue, TrustedDevicesAscendingRightsAndRevokeEndTheDevicesWait) {
  HostPermissions files;
  files.files = true;
  ASSERT_TRUE(save_trusted_device("900000001", TrustRecord{files, std::nullopt}).ok());
  ASSERT_TRUE(save_trusted_device("100000009", TrustRecord{HostPermissions{}, Key32{}}).ok());
  ask(settings_request::ReadDiagnostics{});  // any frame: the page is drawn and filled
  ASSERT_EQ(app->views.settings.trusted.size(), 2u);
  EXPECT_EQ(app->views.settings.trusted[0].device_id, "100000009");
  EXPECT_TRUE(app->views.settings.trusted[0].key_bound);
  EXPECT_EQ(app->views.settings.trusted[1].device_id, "900000001");

  // The device with the bound key asks and its record accepts it: the host waits for the
  // proof of its key.
  trusted_device_asks(1, "100000009");
  HostPermissions input;
  input.input = true;
  ask(settings_request::SetTrustedRights{"100000009", input});
  EXPECT_EQ(toast(), kRightsSavedToast);
  ASSERT_TRUE(app->connection.status().accepted_request);
  EXPECT_TRUE(app->connection.status().accepted_request->revoked);
  // The stop flag a host session for the request would share is no part of what the manager
  // shows: it is read where it is kept.
  EXPECT_TRUE(ConnectionManagerAccess::state(app->connection).host_request.stop()->get()->load());
  EXPECT_EQ(trusted_device_permissions("100000009"), input);
  EXPECT_TRUE(find_trusted_device("100000009").has_value()) << "the bound key is kept";

  ask(settings_request::RevokeTrust{"900000001"});
  EXPECT_EQ(toast(), kTrustRevokedToast);
  EXPECT_FALSE(trusted_device_permissions("900000001").has_value());
  EXPECT_NE(audit().find("撤销设备信任  900000001"), std::string::npos);
  ask(settings_request::ReadDiagnostics{});
  EXPECT_EQ(app->views.settings.trusted.size(), 1u);

  // A write that fails still ends the device's session, and says so. The revoked request is
  // dropped first, as the views ask, and the device asks again; its record accepts it.
  app->views.actions.push_back(action::DropAcceptedRequest{});
  frame();
  ASSERT_FALSE(app->connection.status().accepted_request);
  trusted_device_asks(2, "100000009");
  std::filesystem::remove(whitelist_path());
  std::filesystem::create_directories(whitelist_path() / "blocked");
  ask(settings_request::SetTrustedRights{"100000009", HostPermissions{}});
  EXPECT_EQ(toast(), kRightsFailedToast);
  ASSERT_TRUE(app->connection.status().accepted_request);
  EXPECT_TRUE(app->connection.status().accepted_request->revoked);
  ask(settings_request::RevokeTrust{"100000009"});
  EXPECT_EQ(toast(), kTrustRevokeFailedToast);
}

TEST_F(SettingsGlue, FollowingTheSystemTakesThePortalsScheme) {
  testing::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  testing::FakeSettingsPortal portal(bus.address(), 1);
  ASSERT_TRUE(testing::eventually([&] { return portal.ok(); }));
  ScopedEnv session_bus("DBUS_SESSION_BUS_ADDRESS", bus.address());

  frame();
  EXPECT_FALSE(app->views.dark_theme) << "the preference is not read while the theme does not follow it";
  app->views.theme_follow_system = true;
  ASSERT_TRUE(testing::eventually([&] {
    frame();
    return app->views.dark_theme;
  }));
  EXPECT_EQ(app->views.theme_index, 1);
  portal.set_scheme(2);
  ASSERT_TRUE(testing::eventually([&] {
    frame();
    return !app->views.dark_theme;
  }));
  EXPECT_EQ(app->views.theme_index, 0);

  // Once the user picked a theme, a change of the desktop no longer applies.
  app->views.theme_follow_system = false;
  portal.set_scheme(1);
  ASSERT_TRUE(testing::eventually([&] { return app->colour_scheme->dark(); }));
  frame();
  EXPECT_FALSE(app->views.dark_theme);
}

TEST(UiZoom, ScalesTheDisplayThePointerAndTheFonts) {
  testing::HeadlessImGui imgui(ImVec2(1000, 800), testing::HeadlessImGui::Fonts::kNone);
  ImGuiIO& io = ImGui::GetIO();
  const std::pair<float, float> zooms[] = {{1.25f, 1.25f}, {3.0f, 2.0f}, {0.5f, 0.8f}, {1.0f, 1.0f}};
  for (auto [asked, zoom] : zooms) {
    set_ui_zoom(asked);
    EXPECT_FLOAT_EQ(ui_zoom(), zoom);
    io.DisplaySize = ImVec2(1000, 800);
    io.DisplayFramebufferScale = ImVec2(1, 1);
    io.MousePos = ImVec2(500, 400);
    apply_ui_zoom_to_frame_input();
    EXPECT_FLOAT_EQ(io.DisplaySize.x, 1000 / zoom);
    EXPECT_FLOAT_EQ(io.DisplaySize.y, 800 / zoom);
    EXPECT_FLOAT_EQ(io.DisplayFramebufferScale.x, zoom);
    EXPECT_FLOAT_EQ(io.MousePos.x, 500 / zoom);
  }
  set_ui_zoom(1.5f);
  EXPECT_TRUE(rebuild_fonts_for_zoom());
  EXPECT_FALSE(rebuild_fonts_for_zoom()) << "built once per change";
  EXPECT_FLOAT_EQ(io.Fonts->Fonts[0]->FontSize, kBaseFontPx * 1.5f);
  EXPECT_FLOAT_EQ(io.FontGlobalScale, 1.0f / 1.5f);
  set_ui_zoom(1.0f);
  EXPECT_TRUE(rebuild_fonts_for_zoom());
  set_view_fonts(nullptr, nullptr);  // the atlas goes with the context
}

TEST(RouteDiagnosticsJson, CompactSortedAndWithoutDeviceIds) {
  RouteDiagnostics route;
  EXPECT_EQ(route_diagnostics_json(route), R"({"history":[],"last_failure":null,"stage":""})");
  route.stage = "中继配对";
  route.history = {{"中继", "1.2.3.4:21116", "5.6.7.8:21117", std::string(64, 'a')},
                   {"P2P", "", "", std::nullopt}};
  route.last_failure = RouteFailure{"5.6.7.8:21117", "1.2.3.4:21116", "打洞"};
  EXPECT_EQ(route_diagnostics_json(route),
            R"({"history":[{"path":"中继","relay":"5.6.7.8:21117","signal":"1.2.3.4:21116"},)"
            R"({"path":"P2P","relay":null,"signal":null}],)"
            R"("last_failure":{"relay":"5.6.7.8:21117","signal":"1.2.3.4:21116","stage":"打洞"},"stage":"中继配对"})");
}

// The lines of "连接诊断" are made of what the JSON holds, device IDs left out as well.
TEST(RouteDiagnosticsSnapshot, StageFailureAndRoutesInTheirOrder) {
  RouteDiagnostics route;
  EXPECT_EQ(route_diagnostics_snapshot(route), DiagnosticsSnapshot{});
  route.stage = "中继配对";
  route.history = {{"中继", "1.2.3.4:21116", "5.6.7.8:21117", std::string(64, 'a')},
                   {"P2P", "", "", std::nullopt}};
  route.last_failure = RouteFailure{"5.6.7.8:21117", "1.2.3.4:21116", "打洞"};
  EXPECT_EQ(route_diagnostics_snapshot(route),
            (DiagnosticsSnapshot{"中继配对",
                                 DiagnosticsSnapshot::Failure{"打洞", "1.2.3.4:21116", "5.6.7.8:21117"},
                                 {DiagnosticsSnapshot::Route{"中继", "1.2.3.4:21116", "5.6.7.8:21117"},
                                  DiagnosticsSnapshot::Route{"P2P", "", ""}}}));
}

TEST_F(SettingsGlue, DiagnosticsReadFillsTheShownText) {
  // A connect by address gives the route something to show (nobody listens there).
  app->connection.dispatch_connect_request(ConnectRequest{"127.0.0.1:1", "书房", std::string("pw")});
  ASSERT_FALSE(app->connection.route().stage.empty());
  ask(settings_request::ReadDiagnostics{});
  EXPECT_EQ(app->views.settings.route_diagnostics_text, route_diagnostics_json(app->connection.route()));
  EXPECT_EQ(app->views.settings.route_diagnostics, route_diagnostics_snapshot(app->connection.route()));
  ask(settings_request::CopyText{app->views.settings.route_diagnostics_text});
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), app->views.settings.route_diagnostics_text);
}

}  // namespace
}  // namespace jx::settings_glue_test
