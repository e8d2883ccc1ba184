// Headless frames of the account panel and the devices page's account tab: the session check
// at start, event intake only on host pages, the sign-in states, the device cards and the
// tailnet directory.

#include <gtest/gtest.h>

#include "frame_harness.h"
#include "views/account_panel.h"
#include "views/devices_account.h"
#include "views/home_page.h"
#include "views/widgets.h"

namespace jx::account_panel_test {
namespace {

class AccountPanelFrames : public ::testing::Test {
 protected:
  // Stands in for the frame update: a request the views asked for "runs" with a channel whose
  // sending end the test holds.
  void start_requested() {
    std::optional<AccountRequest> request = std::exchange(vs.account.requested, std::nullopt);
    if (!request) return;
    started.push_back(*request);
    auto [tx, rx] = make_channel<AccountEvent>(0);
    worker = std::move(tx);
    vs.account.account_worker = std::move(rx);
    vs.account.account_status.clear();
    vs.account.account_cancel = make_stop_flag();
  }
  void tab() {
    forget_noted_items();
    devices_account_tab(ui, vs);
  }
  void frame() {
    harness.frame([&] { tab(); });
    start_requested();
  }
  bool shown(std::string_view name) { return item_rect(name).has_value(); }
  void send(AccountEvent event) { ASSERT_EQ(worker.try_send(std::move(event)), SendStatus::kOk); }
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
  Sender<AccountEvent> worker;
  std::vector<AccountRequest> started;
};

DeviceList two_devices() {
  return DeviceList{"张三", {{"123456789", "办公室", "Windows", true, 1}, {"987654321", "家里", "Linux", false, 2}}};
}

TEST_F(AccountPanelFrames, StoredOriginStartsExactlyOneCheck) {
  vs.account.account_origin = "https://gw.example.com";
  vs.account.has_account_origin = true;
  frame();
  frame();
  frame();
  EXPECT_EQ(started, (std::vector<AccountRequest>{AccountRequest::kCheckSession}));
  EXPECT_TRUE(shown("正在等待账号服务…"));
}

TEST_F(AccountPanelFrames, EventsAreTakenOnlyWhileAHostPageIsDrawn) {
  vs.account.has_account_origin = true;
  frame();
  send(account_event::LoggedIn{true});
  send(two_devices());
  send(account_event::Finished{});
  // Another page: nothing taken.
  harness.frame([] {});
  EXPECT_FALSE(vs.account.account_logged_in);
  EXPECT_TRUE(vs.account.account_worker.has_value());
  // The remote-control page takes them in and shows the count.
  harness.frame([&] { home_page(ui, vs); });
  EXPECT_TRUE(vs.account.account_logged_in);
  EXPECT_FALSE(vs.account.account_worker.has_value());
  EXPECT_EQ(account_home_subtitle(vs.account), "2 台已授权设备");
}

TEST_F(AccountPanelFrames, HomeSubtitleFollowsTheState) {
  EXPECT_EQ(account_home_subtitle(vs.account), "登录并查看授权设备");
  vs.account.account_logged_in = true;
  EXPECT_EQ(account_home_subtitle(vs.account), "查看已授权设备");
  auto [tx, rx] = make_channel<AccountEvent>(0);
  vs.account.account_worker = std::move(rx);
  EXPECT_EQ(account_home_subtitle(vs.account), "正在读取账号状态");
  vs.account.account_devices = DeviceList{"a", {}};
  EXPECT_EQ(account_home_subtitle(vs.account), "0 台已授权设备");
}

TEST_F(AccountPanelFrames, LoggedOutClearsBothListsAndLostWorkerIsReported) {
  vs.account.account_logged_in = true;
  vs.account.account_devices = two_devices();
  vs.account.account_tailnet = TailscaleList{true, {}};
  vs.account.requested = AccountRequest::kRefreshDevices;
  start_requested();
  send(account_event::LoggedIn{false});
  frame();
  EXPECT_FALSE(vs.account.account_devices.has_value());
  EXPECT_FALSE(vs.account.account_tailnet.has_value());
  worker = Sender<AccountEvent>();  // the worker's end goes without `Finished`
  frame();
  EXPECT_EQ(vs.account.account_status, "账号请求意外结束，请重试");
  EXPECT_FALSE(vs.account.account_worker.has_value());
  EXPECT_TRUE(shown("账号请求意外结束，请重试"));
}

TEST_F(AccountPanelFrames, SignInNeedsAnOriginAndCancelShowsTheButtonAgain) {
  vs.account.account_origin = "   ";
  frame();
  EXPECT_FALSE(enabled("登录澄岚账号"));
  vs.account.account_origin = " http://127.0.0.1:5000 ";
  frame();
  ASSERT_TRUE(enabled("登录澄岚账号"));
  EXPECT_EQ(started.back(), AccountRequest::kLogin);
  send(LoginPrompt{"WDJB-MJHT", "http://127.0.0.1:5000/account/activate"});
  frame();
  EXPECT_TRUE(shown("WDJB-MJHT"));
  EXPECT_TRUE(shown("正在等待浏览器授权…"));
  EXPECT_FALSE(shown("登录澄岚账号"));
  ASSERT_TRUE(harness.click("打开授权页", [&] { tab(); }));
  EXPECT_EQ(vs.account.open_requests, (std::vector<std::string>{"http://127.0.0.1:5000/account/activate"}));
  ASSERT_TRUE(harness.click("取消登录", [&] { tab(); }));
  EXPECT_TRUE(vs.account.account_cancel->load());
  send(account_event::Finished{"已取消授权"});
  frame();
  EXPECT_EQ(vs.account.account_status, "已取消授权");
  EXPECT_FALSE(vs.account.account_prompt.has_value());
  EXPECT_FALSE(shown("WDJB-MJHT"));
  EXPECT_TRUE(shown("登录澄岚账号"));
  EXPECT_TRUE(shown("已取消授权"));
}

TEST_F(AccountPanelFrames, DeviceCardsConnectOnlineDevicesButNotThisOne) {
  ui.own_id = "987654321";
  vs.account.account_logged_in = true;
  vs.account.account_devices = DeviceList{"张三",
                                          {{"123456789", "办公室", "Windows", true, 1},
                                           {"555666777", "仓库", "Linux", false, 2},
                                           {"987654321", "这台", "Linux", true, 3}}};
  frame();
  EXPECT_TRUE(shown("张三"));
  EXPECT_TRUE(shown("在线"));
  EXPECT_TRUE(shown("离线"));
  EXPECT_TRUE(shown("本机"));
  EXPECT_FALSE(shown("连接 987654321"));
  harness.click("连接 555666777", [&] { tab(); });
  EXPECT_FALSE(ui.connect_request.has_value());
  ASSERT_TRUE(harness.click("连接 123456789", [&] { tab(); }));
  ASSERT_TRUE(ui.connect_request.has_value());
  EXPECT_EQ(ui.connect_request->target, "123456789");
  EXPECT_EQ(ui.connect_request->label, "办公室");

  vs.account.account_devices = DeviceList{"张三", {}};
  frame();
  EXPECT_TRUE(shown("此账号暂无设备"));
}

TEST_F(AccountPanelFrames, TailnetDirectoryTexts) {
  vs.account.account_logged_in = true;
  frame();
  EXPECT_TRUE(shown("管理员配置的 Tailscale 只读目录"));
  EXPECT_TRUE(enabled("读取 Tailscale 设备"));
  EXPECT_EQ(started.back(), AccountRequest::kLoadTailscaleDevices);
  // Disabled while that request runs.
  EXPECT_FALSE(enabled("读取 Tailscale 设备"));
  send(account_event::Finished{});
  frame();

  vs.account.account_tailnet = TailscaleList{false, {}};
  frame();
  EXPECT_TRUE(shown("管理员尚未配置只读来源"));
  vs.account.account_tailnet = TailscaleList{true, {}};
  frame();
  EXPECT_TRUE(shown("暂无 Tailscale 设备"));
  vs.account.account_tailnet = TailscaleList{true, {{"n1", "nas", {"100.64.0.1", "fd7a::1"}, "linux"}}};
  frame();
  EXPECT_TRUE(shown("nas · linux"));
  EXPECT_TRUE(shown("100.64.0.1、fd7a::1"));

  // Signed out: no directory, the sign-in instead.
  vs.account.account_logged_in = false;
  frame();
  EXPECT_FALSE(shown("管理员配置的 Tailscale 只读目录"));
  EXPECT_TRUE(shown("登录澄岚账号"));
}

TEST_F(AccountPanelFrames, SettingsSectionRowOpensTheAccountTab) {
  vs.account.account_logged_in = true;
  vs.account.account_devices = two_devices();
  auto settings = [&] {
    forget_noted_items();
    account_settings_section(ui, vs);
  };
  harness.frame(settings);
  EXPECT_TRUE(shown("张三"));
  ASSERT_TRUE(harness.click("查看账号设备", settings));
  EXPECT_EQ(ui.page, MainPage::kDevices);
  EXPECT_EQ(vs.devices_tab, 1);
  ASSERT_TRUE(harness.click("退出登录", settings));
  EXPECT_EQ(vs.account.requested, AccountRequest::kLogout);
}

}  // namespace
}  // namespace jx::account_panel_test
