// The account panel inside the application object's frame update, headless, against the test
// gateway with the in-memory token store and a scripted `xdg-open` first on PATH: the request
// a view asks for starts after the drawing, each event asks for a repaint, and the pages take
// the events in.

#include <gtest/gtest.h>
#include <imgui.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "app_frames.h"
#include "tray_test_window.h"
#include "app/app.h"
#include "base/files.h"
#include "services/account_gateway_fixture.h"
#include "support/eventually.h"
#include "support/test_env.h"
#include "views/account_panel.h"

namespace jx::account_frame_test {
namespace {

// Takes sign-in, sign-out and the check of a stored token through whole application frames. A test
// queues a request or marks a check as due, runs frames, and reads the outcome from the account
// report. The report moves on only while frames run, so each wait for it is a loop that keeps
// drawing. The gateway's request log and the shared token store then show what was really sent and
// kept.
class CountingRepaint final : public RepaintHandle {
 public:
  void request_repaint_after(int) override { ++count; }
  // Atomic, so a request made on a worker thread can be counted while the test thread reads.
  std::atomic<int> count{0};
};

class HeadlessGui final : public GuiContext {
 public:
  std::shared_ptr<RepaintHandle> repaint() override { return repaint_; }
  uint32_t max_texture_side() override { return 4096; }
  TextureId load_texture(std::string_view, const CapturedFrame&) override { return 1; }
  void replace_texture(TextureId, const CapturedFrame&) override {}
  void release_texture(TextureId) override {}
  std::shared_ptr<CountingRepaint> repaint_ = std::make_shared<CountingRepaint>();
};

class AccountFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::AccountGateway::start();
    ASSERT_TRUE(started.ok());
    gateway = std::move(started).value();
    // A scripted browser opener first on PATH: it notes the address and exits with $XDG_CODE.
    bin = data.root() / "bin";
    std::filesystem::create_directories(bin);
    opened_file = data.root() / "opened.txt";
    {
      std::ofstream script(bin / "xdg-open");
      // Appends, so a second opening would add a line and break the exact comparison in the login
      // test.
      script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_file.string() << "'\nexit \"${XDG_CODE:-0}\"\n";
    }
    ::chmod((bin / "xdg-open").c_str(), 0755);
    // Copied before setenv runs, because changing the environment may invalidate the pointer
    // getenv returned.
    old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    ::unsetenv("XDG_CODE");

    AppOptions options;
    options.install_fonts = false;
    app = App::create(runtime, options);
    store = std::make_shared<MemoryCredentialStore>();
    // Replaced before the first frame, so a request started by a frame finds this store. The test
    // keeps a share to look inside.
    app->account.env().store = store;
  }
  void TearDown() override {
    // Null when an assertion in SetUp failed before the application was made.
    if (app) {
      // Stop comes before join: a login still waiting for approval would otherwise hold up the
      // join.
      app->account.workers()->stop_all();
      app->account.workers()->join_all(60'000);
    }
    app.reset();
    ::setenv("PATH", old_path.c_str(), 1);
  }
  void frame() {
    ImGui::NewFrame();
    app->update(window, gui);
    ImGui::Render();
  }
  const AccountView& account() { return app->account.report(); }
  // What the account panel's buttons ask for, as they ask for it.
  void ask(AccountRequest request) { emit(app->views, action::Account{request, app->views.account_origin}); }
  // Frames until no request runs.
  bool settle() {
    // The frame runs before the check. A request just asked for is not running yet, so checking
    // first would end the wait at once.
    return testing::eventually([&] {
      frame();
      return !account().running;
    });
  }
  std::string opened() {
    // A missing file reads as empty, which is also the answer when the opener never ran.
    Result<std::string> text = read_file(opened_file);
    return text.ok() ? text.value() : std::string();
  }

  testing::ScopedLocalAppData data;
  std::unique_ptr<testing::AccountGateway> gateway;
  std::filesystem::path bin;
  std::filesystem::path opened_file;
  std::string old_path;
  Runtime runtime;
  HeadlessGui gui;
  testing::FakeShellWindow window;
  testing::HeadlessImGui imgui;  // before `app`: the context outlives it
  std::unique_ptr<App> app;
  std::shared_ptr<MemoryCredentialStore> store;
};

TEST_F(AccountFrames, LoginListsTheDevicesAndLogoutRevokes) {
  app->views.account_origin = gateway->origin();
  ask(AccountRequest::kLogin);
  frame();
  ASSERT_TRUE(account().running) << "started after the drawing";
  ASSERT_TRUE(testing::eventually([&] {
    frame();
    return account().prompt.has_value();
  }));
  EXPECT_EQ(account().prompt->user_code, "WDJB-MJHT");
  EXPECT_EQ(opened(), gateway->origin() + "/account/activate\n");
  // Until this command the login keeps waiting, so settle() may only follow it.
  ASSERT_TRUE(gateway->command("approve"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(account().status, "");
  EXPECT_TRUE(account().logged_in);
  EXPECT_EQ(account_home_subtitle(account()), "2 台已授权设备");
  EXPECT_GE(gui.repaint_->count.load(), 4) << "one repaint per event";
  EXPECT_EQ(store->get("ChenglanRemote/account/" + gateway->origin()), "tok-A1b2");
  Result<std::string> saved = read_file(data_dir() / "account-origin.txt");
  EXPECT_EQ(saved.value_or(""), gateway->origin());

  ask(AccountRequest::kLogout);
  ASSERT_TRUE(settle());
  EXPECT_FALSE(account().logged_in);
  EXPECT_FALSE(account().devices.has_value());
  // The logout carries the token as its bearer, and only afterwards must the stored copy be gone.
  EXPECT_EQ(gateway->requests("POST /account/logout bearer=tok-A1b2").size(), 1u);
  EXPECT_FALSE(store->get("ChenglanRemote/account/" + gateway->origin()).has_value());
}

TEST_F(AccountFrames, BrowserThatCannotStartEndsTheLogin) {
  ::setenv("XDG_CODE", "3", 1);
  app->views.account_origin = gateway->origin();
  ask(AccountRequest::kLogin);
  ASSERT_TRUE(settle());
  EXPECT_EQ(account().status, "无法打开系统默认浏览器");
  EXPECT_FALSE(account().prompt.has_value());
  // The login ended at the opener's exit status 3, before it asked for a token even once.
  EXPECT_TRUE(gateway->requests("/account/device/token").empty());
}

TEST_F(AccountFrames, DevicesPageTakesEventsOnlyOnItsAccountTab) {
  // The token is both stored here and made valid at the gateway, so the check can succeed.
  store->put("ChenglanRemote/account/" + gateway->origin(), "tok-A1b2");
  ASSERT_TRUE(gateway->command("valid tok-A1b2"));
  app->views.account_origin = gateway->origin();
  app->account.set_check_due(true);
  app->ui.page = MainPage::kDevices;
  app->views.devices_tab = 0;
  frame();  // the LAN tab does not poll: no check starts
  EXPECT_FALSE(account().running);
  app->views.devices_tab = 1;
  frame();
  ASSERT_TRUE(account().running);
  // Makes sure the request is out before the tab changes, so the frames below run with a check
  // under way.
  ASSERT_TRUE(gateway->wait_request("GET /account/devices"));
  app->views.devices_tab = 0;
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_TRUE(account().running) << "not taken in on the LAN tab";
  app->views.devices_tab = 1;
  ASSERT_TRUE(settle());
  ASSERT_TRUE(account().devices.has_value());
  EXPECT_EQ(account().devices->devices.size(), 2u);
  // Leaving the tab and coming back resumed the same check and did not send a second one.
  EXPECT_EQ(gateway->requests("/account/devices").size(), 1u);
}

}  // namespace
}  // namespace jx::account_frame_test
