// Headless frames of the account panel and the devices page's account tab: which pages take
// the worker's events in, the sign-in states, the device cards and the tailnet directory.

#include <gtest/gtest.h>

#include "frame_harness.h"
#include "views/account_panel.h"
#include "views/devices_account.h"
#include "views/home_page.h"
#include "views/widgets.h"

namespace jx::account_panel_test {
namespace {

// Plays both the application loop and the account worker around the real views. A test changes
// `ui` or sends events, frame() takes them in and draws, and the requests left by the views are
// carried out afterwards. The effect of a click is therefore seen in the following frame.
class AccountPanelFrames : public ::testing::Test {
 protected:
  // Stands in for the frame update: a request the views asked for "runs" with a channel whose
  // sending end the test holds, and the events are taken in before the drawing.
  void start_requested() {
    // Taking the whole list out leaves `vs.actions` empty, so no request is handled twice. Kinds
    // not matched below are dropped.
    for (UiAction& action : std::exchange(vs.actions, {})) {
      if (auto* account = std::get_if<action::Account>(&action)) {
        started.push_back(account->request);
        origins.push_back(account->origin);
        // Each account request gets a fresh channel that replaces the former one, so send()
        // reaches the latest request.
        auto [tx, rx] = make_channel<AccountEvent>(0);
        worker = std::move(tx);
        events = std::move(rx);
        ui.services.account.status.clear();
        // Nothing else in the fixture marks a request as running; the views read this flag to
        // disable their buttons.
        ui.services.account.running = true;
      } else if (auto* link = std::get_if<action::OpenLink>(&action)) {
        opened.push_back(link->url);
      } else if (std::holds_alternative<action::CancelAccountLogin>(action)) {
        ++cancels;
      }
    }
  }
  void take_events() {
    // A true result means the channel has nothing more to give, so the receiver is dropped and
    // later frames skip it.
    if (events && take_account_events(ui.services.account, *events)) events.reset();
  }
  void tab() {
    // Clears the names noted by the previous drawing, so shown() cannot find an item that has
    // since disappeared.
    forget_noted_items();
    devices_account_tab(ui, vs);
  }
  // The order matters: events first, so this drawing shows them, and requests last, because the
  // drawing may have produced some.
  void frame() {
    take_events();
    harness.frame([&] { tab(); });
    start_requested();
  }
  bool shown(std::string_view name) { return item_rect(name).has_value(); }
  void send(AccountEvent event) { ASSERT_EQ(worker.try_send(std::move(event)), SendStatus::kOk); }
  // This is more than a query: when the button works, its request is really started, with a new
  // channel and `running` set. Tests use that to open the channel they then send on. It counts
  // account requests only, so it cannot judge the link or cancel buttons.
  bool enabled(std::string_view name) {
    // A disabled button does not react: a click leaves no request behind.
    const size_t before = started.size();
    harness.click(name, [&] { tab(); });
    start_requested();
    return started.size() > before;
  }

  testing::FrameHarness harness{ImVec2(900, 1400)};
  UiState ui;
  ViewState vs;
  // Has no channel until start_requested() handles an account request, so a test must start one
  // before calling send().
  Sender<AccountEvent> worker;
  std::optional<Receiver<AccountEvent>> events;
  std::vector<AccountRequest> started;
  std::vector<std::string> origins;
  std::vector<std::string> opened;
  int cancels = 0;
};

DeviceList two_devices() {
  return DeviceList{"张三", {{"123456789", "办公室", "Windows", true, 1}, {"987654321", "家里", "Linux", false, 2}}};
}

// The frame update takes the worker's events in only before drawing a page that shows the
// account.
TEST(AccountPages, WhichPagesShowTheAccount) {
  struct Case {
    MainPage page;
    uint8_t devices_tab;
    bool shows;
  };
  // The tab number counts only on the devices page: kDevices shows the account with tab 1 but not
  // with tab 0, and kRecent does not show it even with tab 1.
  const Case cases[] = {
      {MainPage::kRemoteControl, 0, true}, {MainPage::kSettings, 0, true}, {MainPage::kDevices, 1, true},
      {MainPage::kDevices, 0, false},      {MainPage::kRecent, 1, false},  {MainPage::kFileTransfer, 0, false},
      {MainPage::kUsage, 0, false},
  };
  for (const Case& c : cases) {
    UiState ui;
    ViewState vs;
    ui.page = c.page;
    vs.devices_tab = c.devices_tab;
    EXPECT_EQ(page_shows_account(ui, vs), c.shows) << static_cast<int>(c.page) << " tab " << int{c.devices_tab};
  }
}

TEST_F(AccountPanelFrames, EventsTakenInShowOnTheHomePage) {
  vs.account_origin = "https://gw.example.com";
  ui.own_id = "1";
  frame();
  // Called for its side effect too: the click opens the channel that the sends below use.
  ASSERT_TRUE(enabled("登录澄岚账号"));
  frame();
  EXPECT_TRUE(shown("正在等待账号服务…"));
  send(account_event::LoggedIn{true});
  send(two_devices());
  send(account_event::Finished{});
  // Taken in by hand because the next drawing is the home page, not the tab that frame() draws.
  take_events();
  harness.frame([&] { home_page(ui, vs); });
  EXPECT_TRUE(ui.services.account.logged_in);
  EXPECT_FALSE(ui.services.account.running);
  // The subtitle counts authorised devices, online or not: one of these two is offline and the
  // text still says 2.
  EXPECT_EQ(account_home_subtitle(ui.services.account), "2 台已授权设备");
}

// State builds up from step to step without a reset, which shows the precedence: running wins over
// logged in, and a device list wins over both. An empty list counts as 0 devices, unlike no list
// at all.
TEST_F(AccountPanelFrames, HomeSubtitleFollowsTheState) {
  EXPECT_EQ(account_home_subtitle(ui.services.account), "登录并查看授权设备");
  ui.services.account.logged_in = true;
  EXPECT_EQ(account_home_subtitle(ui.services.account), "查看已授权设备");
  ui.services.account.running = true;
  EXPECT_EQ(account_home_subtitle(ui.services.account), "正在读取账号状态");
  ui.services.account.devices = DeviceList{"a", {}};
  EXPECT_EQ(account_home_subtitle(ui.services.account), "0 台已授权设备");
}

TEST_F(AccountPanelFrames, LoggedOutClearsBothListsAndLostWorkerIsReported) {
  ui.services.account.logged_in = true;
  ui.services.account.devices = two_devices();
  ui.services.account.tailnet = TailscaleList{true, {}};
  frame();
  ASSERT_TRUE(enabled("刷新设备"));
  EXPECT_EQ(started.back(), AccountRequest::kRefreshDevices);
  // The sign-out arrives while the request is still open, so the lists must go on this event
  // alone, without waiting for the end of the run.
  send(account_event::LoggedIn{false});
  frame();
  EXPECT_FALSE(ui.services.account.devices.has_value());
  EXPECT_FALSE(ui.services.account.tailnet.has_value());
  worker = Sender<AccountEvent>();  // the worker's end goes without `Finished`
  frame();
  EXPECT_EQ(ui.services.account.status, "账号请求意外结束，请重试");
  EXPECT_FALSE(ui.services.account.running);
  EXPECT_TRUE(shown("账号请求意外结束，请重试"));
}

TEST_F(AccountPanelFrames, SignInNeedsAnOriginAndCancelShowsTheButtonAgain) {
  // An origin of blanks only counts as none, so the click must leave no request.
  vs.account_origin = "   ";
  frame();
  EXPECT_FALSE(enabled("登录澄岚账号"));
  vs.account_origin = " http://127.0.0.1:5000 ";
  frame();
  ASSERT_TRUE(enabled("登录澄岚账号"));
  EXPECT_EQ(started.back(), AccountRequest::kLogin);
  EXPECT_EQ(origins.back(), " http://127.0.0.1:5000 ") << "trimmed where the request starts";
  // Plays the worker's reply to the login: the code and the address where the user enters it. The
  // panel then shows these in place of the sign-in button.
  send(LoginPrompt{"WDJB-MJHT", "http://127.0.0.1:5000/account/activate"});
  frame();
  EXPECT_TRUE(shown("WDJB-MJHT"));
  EXPECT_TRUE(shown("正在等待浏览器授权…"));
  EXPECT_FALSE(shown("登录澄岚账号"));
  ASSERT_TRUE(harness.click("打开授权页", [&] { tab(); }));
  // Moves the link request from the view into `opened`; the click itself opens nothing.
  start_requested();
  EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1:5000/account/activate"}));
  ASSERT_TRUE(harness.click("取消登录", [&] { tab(); }));
  start_requested();
  EXPECT_EQ(cancels, 1);
  // The cancel click only files a request. The test answers as the worker would, and the text
  // carried by Finished becomes the status line.
  send(account_event::Finished{"已取消授权"});
  frame();
  EXPECT_EQ(ui.services.account.status, "已取消授权");
  EXPECT_FALSE(ui.services.account.prompt.has_value());
  EXPECT_FALSE(shown("WDJB-MJHT"));
  EXPECT_TRUE(shown("登录澄岚账号"));
  EXPECT_TRUE(shown("已取消授权"));
}

TEST_F(AccountPanelFrames, DeviceCardsConnectOnlineDevicesButNotThisOne) {
  // Matches the third device below, which is online, so a missing connect button there can only
  // come from being this machine.
  ui.own_id = "987654321";
  ui.services.account.logged_in = true;
  ui.services.account.devices = DeviceList{"张三",
                                          {{"123456789", "办公室", "Windows", true, 1},
                                           {"555666777", "仓库", "Linux", false, 2},
                                           {"987654321", "这台", "Linux", true, 3}}};
  frame();
  EXPECT_TRUE(shown("张三"));
  EXPECT_TRUE(shown("在线"));
  EXPECT_TRUE(shown("离线"));
  EXPECT_TRUE(shown("本机"));
  EXPECT_FALSE(shown("连接 987654321"));
  // The click's result is left unchecked on purpose: what counts is that an offline device yields
  // no connect request.
  harness.click("连接 555666777", [&] { tab(); });
  EXPECT_FALSE(testing::asked_connect(vs).has_value());
  ASSERT_TRUE(harness.click("连接 123456789", [&] { tab(); }));
  ASSERT_TRUE(testing::asked_connect(vs).has_value());
  EXPECT_EQ(testing::asked_connect(vs)->target, "123456789");
  EXPECT_EQ(testing::asked_connect(vs)->label, "办公室");

  // A list that is present but empty gets its own text.
  ui.services.account.devices = DeviceList{"张三", {}};
  frame();
  EXPECT_TRUE(shown("此账号暂无设备"));
}

TEST_F(AccountPanelFrames, TailnetDirectoryTexts) {
  ui.services.account.logged_in = true;
  frame();
  EXPECT_TRUE(shown("管理员配置的 Tailscale 只读目录"));
  // The first call starts the request and sets `running`, which is why the same call right after
  // it must return false.
  EXPECT_TRUE(enabled("读取 Tailscale 设备"));
  EXPECT_EQ(started.back(), AccountRequest::kLoadTailscaleDevices);
  // Disabled while that request runs.
  EXPECT_FALSE(enabled("读取 Tailscale 设备"));
  // Ends the run, so the remaining steps can set the directory directly without a request in
  // progress.
  send(account_event::Finished{});
  frame();

  // The first field separates an unconfigured source from a configured one: false gives the "not
  // configured" text, true with no entries the "no devices" text.
  ui.services.account.tailnet = TailscaleList{false, {}};
  frame();
  EXPECT_TRUE(shown("管理员尚未配置只读来源"));
  ui.services.account.tailnet = TailscaleList{true, {}};
  frame();
  EXPECT_TRUE(shown("暂无 Tailscale 设备"));
  ui.services.account.tailnet = TailscaleList{true, {{"n1", "nas", {"100.64.0.1", "fd7a::1"}, "linux"}}};
  frame();
  EXPECT_TRUE(shown("nas · linux"));
  // A device's addresses are joined into one line with "、" between them.
  EXPECT_TRUE(shown("100.64.0.1、fd7a::1"));

  // Signed out: no directory, the sign-in instead.
  ui.services.account.logged_in = false;
  // The tailnet list from the step above is still set, so it is the sign-in state that hides the
  // directory, not a lack of data.
  frame();
  EXPECT_FALSE(shown("管理员配置的 Tailscale 只读目录"));
  EXPECT_TRUE(shown("登录澄岚账号"));
}

TEST_F(AccountPanelFrames, SettingsSectionRowOpensTheAccountTab) {
  ui.services.account.logged_in = true;
  ui.services.account.devices = two_devices();
  // Draws the settings section instead of the tab, so it has to clear the noted names itself.
  auto settings = [&] {
    forget_noted_items();
    account_settings_section(ui.services.account, vs);
  };
  harness.frame(settings);
  EXPECT_TRUE(shown("张三"));
  ASSERT_TRUE(harness.click("查看账号设备", settings));
  EXPECT_EQ(testing::asked_page(vs), MainPage::kDevices);
  // The row sets the tab directly, while the page change is only asked for; both are needed to
  // land on the account view.
  EXPECT_EQ(vs.devices_tab, 1);
  ASSERT_TRUE(harness.click("退出登录", settings));
  start_requested();
  // Both clicks' requests are handled in one go here, and the exact comparison also proves that
  // opening the device view started no account request.
  EXPECT_EQ(started, (std::vector<AccountRequest>{AccountRequest::kLogout}));
}

}  // namespace
}  // namespace jx::account_panel_test
