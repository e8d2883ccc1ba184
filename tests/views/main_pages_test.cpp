// The recent records, file transfer, usage and devices pages and the status cards above the
// pages in headless frames, read through the drawn-text recorder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connect/host_start.h"
#include "frame_harness.h"
#include "support/fake_clock.h"
#include "views/chrome.h"
#include "views/devices_lan.h"
#include "views/recent_page.h"
#include "views/session_view.h"
#include "views/transfer_page.h"
#include "views/usage_page.h"
#include "views/widgets.h"

namespace jx::main_pages_test {
namespace {

using testing::drawn_index;
using testing::drew;

// The latency is fixed at 12, which is where the "12ms" in the expected row text comes from. The
// time text alone decides the group of an entry.
RecentConnection recent(std::string id, std::string name, std::string time, std::string route = "P2P") {
  return RecentConnection{std::move(id), std::move(name), std::move(time), std::move(route), 12, true};
}

std::vector<std::string> ids(const std::vector<RecentConnection>& entries) {
  std::vector<std::string> out;
  for (const RecentConnection& r : entries) out.push_back(r.device_id);
  return out;
}

TEST(RecentPage, GroupsTakeOnlyTheThreeRelativeTimeTextsAsToday) {
  const std::vector<RecentConnection> list = {recent("1", "a", "09:15"),   recent("2", "b", "刚刚"),
                                              recent("3", "c", "今天"),    recent("4", "d", "2 小时前"),
                                              recent("5", "e", "3 小时前"), recent("6", "f", "00:00")};
  // The match is on the whole text: "3 小时前" has the same ending as "2 小时前" but falls into the
  // earlier group, as clock times do, even "00:00". Within each group the order of the list is
  // kept.
  RecentGroups groups = split_recent_groups(list);
  EXPECT_EQ(ids(groups.today), (std::vector<std::string>{"2", "3", "4"}));
  EXPECT_EQ(ids(groups.earlier), (std::vector<std::string>{"1", "5", "6"}));

  testing::FrameHarness harness;
  UiState ui;
  ViewState vs;
  auto d = [&] { recent_page(ui, vs); };
  // The store writes HH:MM only, so a real list shows just "更早".
  ui.recent_connections = {recent("123456789", "书房电脑", "09:15"), recent("223456789", "客厅", "21:40")};
  harness.frame(d);
  EXPECT_FALSE(drew("今天"));
  EXPECT_TRUE(drew("更早"));
  EXPECT_TRUE(drew("2"));  // its count
  EXPECT_TRUE(drew("123 456 789  ·  09:15  ·  12ms"));

  // The new entry is appended at the end of the list but must be drawn first, since the group of
  // today comes before the earlier one whatever the list order.
  ui.recent_connections.push_back(recent("323456789", "刚连的", "刚刚"));
  harness.frame(d);
  // drawn_index gives an optional that is dereferenced below, so both headings have to be present
  // before their positions are compared.
  ASSERT_TRUE(drew("今天") && drew("更早"));
  EXPECT_LT(*drawn_index("今天"), *drawn_index("更早"));
  EXPECT_LT(*drawn_index("刚连的"), *drawn_index("书房电脑"));
}

TEST(RecentPage, ARowReconnectsWithItsIdAndName) {
  testing::FrameHarness harness;
  UiState ui;
  ViewState vs;
  auto d = [&] { recent_page(ui, vs); };
  ui.recent_connections = {recent("123456789", "书房电脑", "刚刚"), recent("223456789", "客厅", "08:00", "中继")};
  harness.frame(d);
  // The item id is the group heading and the index within that group. "客厅" is entry 1 of the list
  // but entry 0 of "更早", so an index into the wrong list would reconnect to "书房电脑".
  ASSERT_TRUE(harness.click("更早:0", d));
  ASSERT_TRUE(testing::asked_connect(vs).has_value());
  EXPECT_EQ(testing::asked_connect(vs)->target, "223456789");
  EXPECT_EQ(testing::asked_connect(vs)->label, "客厅");
}

TEST(RecentPage, ClearArmsOnTheFirstClickAndAsksOnTheSecond) {
  testing::FrameHarness harness;
  UiState ui;
  ViewState vs;
  auto d = [&] { recent_page(ui, vs); };
  ui.recent_connections = {recent("123456789", "书房电脑", "09:15")};
  harness.frame(d);
  EXPECT_TRUE(drew("清空记录"));
  ASSERT_TRUE(harness.click("清空记录", d));
  // The first click only changes the view state and asks for a toast. The ClearRecent action must
  // be absent here, as the page would otherwise clear the records without the confirmation.
  EXPECT_TRUE(vs.clear_recent_armed);
  EXPECT_EQ(testing::asked_toast(vs), kClearRecentHintToast);
  EXPECT_EQ(testing::last_action<action::ClearRecent>(vs), nullptr);
  // The label follows the armed flag, so a new frame is needed before the second click can find
  // the button under its confirming text.
  harness.frame(d);
  EXPECT_TRUE(drew("确认清空？"));
  EXPECT_FALSE(drew("清空记录"));

  // The arming has no time limit: other pages and frames in between keep it.
  for (int i = 0; i < 3; ++i) harness.frame([] {});
  harness.frame(d);
  ASSERT_TRUE(harness.click("确认清空？", d));
  EXPECT_NE(testing::last_action<action::ClearRecent>(vs), nullptr);
  // The second click also disarms the button, so clearing again later takes two clicks once more.
  EXPECT_FALSE(vs.clear_recent_armed);
}

TEST(RecentPage, EmptyListShowsItsPlaceholderWithoutAClearButton) {
  testing::FrameHarness harness;
  UiState ui;
  ViewState vs;
  harness.frame([&] { recent_page(ui, vs); });
  EXPECT_TRUE(drew("还没有连接记录"));
  EXPECT_TRUE(drew("连过一台设备后，这里会留下痕迹"));
  EXPECT_FALSE(drew("清空记录"));
}

TEST(TransferPage, RowsShowTheirStateProgressAndBar) {
  struct Case {
    TransferRow row;
    std::string_view badge;
  };
  // The last two flags are done and failed. "c.bin" has both set and must read as failed, so
  // failure is tested before completion.
  const Case cases[] = {
      {{"a.bin", "0.5 / 2.0 MB · 发送", 0.25f, false, false}, "传输中"},
      {{"b.bin", "2.0 / 2.0 MB · 接收", 1.0f, true, false}, "已完成"},
      {{"c.bin", "2.0 / 2.0 MB · 发送", 1.0f, true, true}, "传输失败"},
      {{"d.bin", "0.0 / 900.0 MB · 发送", 0.001f, false, false}, "传输中"},
  };
  testing::FrameHarness harness;
  UiState ui;
  ViewState vs;
  for (const Case& c : cases) ui.transfer_rows.push_back(c.row);
  harness.frame([&] { file_transfer_page(ui, vs); });
  std::vector<std::string> texts = testing::drawn();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].row.name);
    // A row draws its badge, its name and its progress text, in that order.
    auto name = std::find(texts.begin(), texts.end(), cases[i].row.name);
    ASSERT_NE(name, texts.end());
    ASSERT_NE(name, texts.begin());
    ASSERT_NE(name + 1, texts.end());
    EXPECT_EQ(*(name - 1), cases[i].badge);
    EXPECT_EQ(*(name + 1), cases[i].row.progress_text);
    std::optional<ImRect> bar = item_rect("transfer-bar:" + std::to_string(i));
    ASSERT_TRUE(bar.has_value());
    EXPECT_GE(bar->GetWidth(), 3.0f);
  }
  EXPECT_FALSE(drew("还没有传输记录。拖一个文件进来试试。"));
}

TEST(TransferPage, FillWidthClampsAndKeepsThreePointsForAnyProgress) {
  struct Case {
    float fraction;
    float width;
    float fill;
  };
  // The fraction is clamped to 0..1 and a started transfer keeps a visible sliver: 0.001 * 500 =
  // 0.5 becomes 3, and 0.25 * 8 = 2 becomes 3. A fraction of zero or less stays at 0, so a
  // transfer that has not begun shows no fill.
  const Case cases[] = {{0.001f, 500, 3}, {0.0f, 500, 0}, {-1.0f, 500, 0}, {0.5f, 500, 250},
                        {1.0f, 500, 500}, {1.7f, 500, 500}, {0.25f, 8, 3}};
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(progress_fill_width(c.fraction, c.width), c.fill) << c.fraction << " of " << c.width;
  }
}

TEST(TransferPage, EmptyListAndThePickButton) {
  testing::FrameHarness harness;
  UiState ui;
  ViewState vs;
  auto d = [&] { file_transfer_page(ui, vs); };
  harness.frame(d);
  EXPECT_TRUE(drew("还没有传输记录。拖一个文件进来试试。"));
  EXPECT_TRUE(drew("把文件拖到这里"));
  ASSERT_TRUE(harness.click("选择文件", d));
  EXPECT_NE(testing::last_action<action::PickSendFile>(vs), nullptr);

  // While the dialog is up the button does nothing.
  vs.actions.clear();
  ui.services.file_send.picking = true;
  // The click has to succeed even while picking is set: the button stays on the page and can be
  // hit, it just adds no action.
  ASSERT_TRUE(harness.click("选择文件", d));
  EXPECT_EQ(testing::last_action<action::PickSendFile>(vs), nullptr);
}

TEST(UsagePage, RelayLineInDecimalGigabytesOnceAReportArrived) {
  RelayUsageReport report;
  // Until a report has arrived the line says so, because "0.00 GB" would look like a measured
  // value.
  EXPECT_EQ(relay_usage_line(report), kRelayUsageWaiting);
  report.received = true;
  EXPECT_EQ(relay_usage_line(report), "已记录的中继流量：0.00 GB");
  report.trial_used = 1'234'567'890;
  // A gigabyte is 10^9 bytes here; with 2^30 the same count would read 1.15. In the last case
  // 999.999999999 rounds up to 1000.00, with no change to a larger unit.
  EXPECT_EQ(relay_usage_line(report), "已记录的中继流量：1.23 GB");
  report.trial_used = 999'999'999'999;
  EXPECT_EQ(relay_usage_line(report), "已记录的中继流量：1000.00 GB");
}

TEST(UsagePage, DonationPictureFitsTheWidthUpTo300) {
  struct Case {
    float available;
    float side;
  };
  for (const Case c : {Case{250, 250}, Case{800, 300}, Case{299, 299}, Case{300, 300}}) {
    SCOPED_TRACE(c.available);
    testing::FrameHarness harness(ImVec2(1000, 900));
    UiState ui;
    ViewState vs;
    // The picture is larger than each expected side, so the side comes from min(available width,
    // 300): 299 stays 299, and 800 is cut to 300.
    vs.donation = DonationPicture{reinterpret_cast<ImTextureID>(7), 370, 370, false};
    harness.frame([&] {
      // The scope moves the right edge to a given distance from the cursor, so the window can keep
      // one size while the page sees each width of the table. It has to be alive while the page is
      // drawn.
      RightEdgeScope edge(ImGui::GetCursorScreenPos().x + c.available);
      usage_page(ui, vs);
    });
    std::optional<ImRect> picture = item_rect("donation-qr");
    ASSERT_TRUE(picture.has_value());
    EXPECT_FLOAT_EQ(picture->GetWidth(), c.side);
    EXPECT_FLOAT_EQ(picture->GetHeight(), c.side);
    EXPECT_FALSE(drew(kDonationLoadFailed));
    EXPECT_TRUE(drew(kRelayUsageWaiting));
  }
}

TEST(UsagePage, FailedPictureShowsItsText) {
  testing::FrameHarness harness;
  UiState ui;
  ViewState vs;
  ui.services.relay_usage.received = true;
  ui.services.relay_usage.trial_used = 1'234'567'890;
  vs.donation.failed = true;
  // A failed picture replaces only itself: the usage line and the donation heading are still
  // expected on the page.
  harness.frame([&] { usage_page(ui, vs); });
  EXPECT_TRUE(drew(kDonationLoadFailed));
  EXPECT_TRUE(drew("已记录的中继流量：1.23 GB"));
  EXPECT_TRUE(drew("自愿捐赠"));
}

// Holds one accepted request and two waits on a fixed clock at 50,000 ms. The direct wait began at
// 40,000 and the resume wait at 45,000, which gives the 10 and 5 seconds expected below. The clock
// is declared before the UiState that points to it, so it is destroyed after it. Tests choose the
// wait to show by copying it into host_wait and then call draw.
class StatusCards : public ::testing::Test {
 protected:
  StatusCards() {
    ui.clock = &clock.clock();
    ui.connection.accepted_request = AcceptedRequest{"123456789", 40'000, 7, {}, false};
    direct = HostWait{HostWait::Kind::kDirect, "123456789", "书房电脑", "正在建立直连", std::nullopt, 40'000};
    resume = HostWait{HostWait::Kind::kResume, "123456789", "书房电脑", std::string(kHostWaitResume), std::nullopt,
                      45'000};
  }
  void draw() { harness.frame([&] { connection_status_panel(ui, vs); }); }

  testing::LastingFakeClock clock{50'000};
  testing::FrameHarness harness;
  UiState ui;
  ViewState vs;
  HostWait direct;
  HostWait resume;
};

TEST_F(StatusCards, BothCardsShowDuringAResumeTheResumeCardFirst) {
  ui.connection.host_wait = direct;
  // This frame has to come before the resume. host_wait holds one wait at a time, and the view
  // state keeps the accepted wait (accepted_wait) from frame to frame, so the second card can
  // still be shown once the resume wait takes that place.
  draw();
  EXPECT_TRUE(drew("正在等待对方接入"));
  EXPECT_TRUE(drew("书房电脑 · 123 456 789"));
  EXPECT_TRUE(drew("正在建立直连"));
  EXPECT_TRUE(drew("已等待 10 秒"));
  EXPECT_FALSE(drew("会话中断"));

  // The session ran and broke off: the host keeps the request for its resume window.
  ui.connection.host_wait = resume;
  // The seconds until the reconnect come from this deadline, 60,000 - 50,000 = 10 s, while the
  // time already waited comes from the start of the wait. The two texts therefore move in opposite
  // directions.
  vs.resume_deadline_ms = 60'000;
  draw();
  ASSERT_TRUE(drew("会话中断") && drew("正在等待对方接入"));
  EXPECT_LT(*drawn_index("会话中断"), *drawn_index("正在等待对方接入"));
  EXPECT_TRUE(drew(std::string(kHostWaitResume) + " · 10 秒后重新连接"));
  EXPECT_TRUE(drew("书房电脑 · 123 456 789"));
  EXPECT_TRUE(drew("已等待 5 秒"));  // counted from the interruption

  // A deadline in the past counts 0 until the wait ends.
  vs.resume_deadline_ms = 10'000;
  // The deadline is now 40 seconds behind the clock; the difference must stop at 0 instead of
  // wrapping or turning negative.
  draw();
  EXPECT_TRUE(drew(std::string(kHostWaitResume) + " · 0 秒后重新连接"));

  // "取消重连" ends the resume wait only.
  ASSERT_TRUE(harness.click("取消重连", [&] { connection_status_panel(ui, vs); }));
  EXPECT_NE(testing::last_action<action::CancelHostResume>(vs), nullptr);
  // Both cards are on screen, so the button must touch its own wait only: the request stays
  // accepted and the host can still be waited for.
  EXPECT_EQ(testing::last_action<action::DropAcceptedRequest>(vs), nullptr);
}

TEST_F(StatusCards, CloseOfAFailedWaitDropsTheRequest) {
  // Setting the detail is enough to turn the card into its failed form; the kind is still kDirect.
  // The elapsed time then disappears, as nothing is being waited for.
  direct.detail = "对方未在时限内接入";
  ui.connection.host_wait = direct;
  draw();
  EXPECT_TRUE(drew("对方接入失败"));
  EXPECT_TRUE(drew("对方未在时限内接入"));
  EXPECT_FALSE(drew("已等待 10 秒"));
  ASSERT_TRUE(harness.click("关闭", [&] { connection_status_panel(ui, vs); }));
  EXPECT_NE(testing::last_action<action::DropAcceptedRequest>(vs), nullptr);
  // The frame update drops the request and its wait.
  ui.connection.accepted_request.reset();
  // The panel only queues an action, so the test does the removal itself. With both the request
  // and the wait gone, the next frame must not bring the card back from the view state.
  ui.connection.host_wait.reset();
  draw();
  EXPECT_FALSE(drew("对方接入失败"));
}

TEST_F(StatusCards, NoAcceptedCardWhileTheSessionRunsOrWithoutARequest) {
  ui.connection.host_wait = direct;
  // Drawing the wait once first makes the next frame meaningful: a running session has to hide a
  // card that was already on screen.
  draw();
  ui.connection.host_wait.reset();  // the session started
  ui.connection.session_info = SessionInfo{};
  draw();
  EXPECT_FALSE(drew("正在等待对方接入"));
  EXPECT_FALSE(has_connection_status(ui, vs));

  ui.connection.session_info.reset();
  ui.connection.accepted_request.reset();
  draw();
  // Without an accepted request the panel also forgets the wait it kept, so an old one can't
  // reappear under a later request.
  EXPECT_FALSE(vs.accepted_wait.has_value());
  EXPECT_FALSE(drew("正在等待对方接入"));
}

TEST(MainPages, EachPageIsDrawnByTheDispatch) {
  struct Case {
    MainPage page;
    std::string_view header;
  };
  const Case cases[] = {{MainPage::kRecent, "最近记录"},
                        {MainPage::kDevices, "选择一台设备以发起连接。"},
                        {MainPage::kFileTransfer, "将文件拖入已连接的会话进行传输"},
                        {MainPage::kUsage, "你可以自愿扫码支持澄岚的开发与维护。"}};
  testing::FrameHarness harness(ImVec2(1000, 700));
  for (const Case& c : cases) {
    UiState ui;
    ViewState vs;
    vs.screen_width = 1000;
    ui.page = c.page;
    harness.frame([&] { main_pages_frame(ui, vs); });
    EXPECT_TRUE(drew(c.header)) << c.header;
  }
}

// "连接选项" opens the settings page at its "连接" section, wherever the page was last scrolled.
TEST(MainPages, ConnectionOptionsOpenTheSettingsAtTheConnectionSection) {
  testing::FrameHarness harness(ImVec2(1000, 700));
  UiState ui;
  ViewState vs;
  vs.screen_width = 1000;
  auto d = [&] { main_pages_frame(ui, vs); };
  // The settings page, scrolled to its end by the wheel.
  ui.page = MainPage::kSettings;
  harness.frame(d);
  ImGuiIO& io = ImGui::GetIO();
  // ImGui sends wheel input to the window under the mouse, so the pointer must rest on the page
  // for it to scroll.
  io.MousePos = ImVec2(500, 400);
  for (int i = 0; i < 20; ++i) {
    // ImGui clears the wheel value at the end of a frame, so it is set again for each of the 20
    // steps.
    io.MouseWheel = -10;
    harness.frame(d);
  }
  io.MouseWheel = 0;
  harness.frame(d);
  const std::optional<DrawnText> away = testing::find_drawn("连接");
  ASSERT_TRUE(away.has_value());
  // A negative position means the heading lies above the window. Without this check the test could
  // pass on a page that had never been scrolled, where the heading is at the top anyway.
  ASSERT_LT(away->rect.Min.y, 0) << "the page was not scrolled past the section";

  ui.page = MainPage::kRemoteControl;
  harness.frame(d);
  ASSERT_TRUE(harness.click("连接选项", d));
  EXPECT_EQ(testing::asked_page(vs), MainPage::kSettings);
  ui.page = MainPage::kSettings;  // as the frame update switches it
  harness.frame(d);
  // ImGui applies a requested scroll when the window next begins, so the heading is only read
  // after a second frame.
  harness.frame(d);
  const std::optional<DrawnText> heading = testing::find_drawn("连接");
  ASSERT_TRUE(heading.has_value());
  // The page starts under the title bar (52 points); the heading is the first thing on it.
  EXPECT_GE(heading->rect.Min.y, 52);
  EXPECT_LT(heading->rect.Min.y, 52 + 40) << "the section is not at the top";
}

TEST(MainPages, SessionCardLeadsBackToTheSession) {
  testing::FrameHarness harness(ImVec2(1000, 700));
  UiState ui;
  ViewState vs;
  vs.screen_width = 1000;
  SessionInfo info;
  info.peer_name = "书房电脑";
  info.peer_id = "987654321";
  ui.connection.session_info = info;
  // A session is active but the main pages are shown over it. The page stays as chosen, so the
  // file drop area is drawn together with the session card.
  vs.main_pages_in_session = true;
  ui.page = MainPage::kFileTransfer;
  auto d = [&] { main_pages_frame(ui, vs); };
  harness.frame(d);
  EXPECT_TRUE(drew("会话进行中"));
  EXPECT_TRUE(drew("书房电脑 · 987 654 321"));
  EXPECT_TRUE(drew("把文件拖到这里"));
  ASSERT_TRUE(harness.click("返回会话", d));
  // Returning is a change of view state alone; the flag flips within the click and no page switch
  // is needed.
  EXPECT_FALSE(vs.main_pages_in_session);
}

TEST(MainPages, SessionToolsBarShowsTheMainPagesWithoutEndingTheSession) {
  testing::FrameHarness harness(ImVec2(1000, 700));
  UiState ui;
  ViewState vs;
  SessionInfo info;
  info.peer_name = "书房电脑";
  info.peer_id = "987654321";
  ui.connection.session_info = info;
  SessionPort port;
  port.role = SessionPort::Role::kHost;
  auto d = [&] { session_view(ui, vs, port); };
  harness.frame(d);
  ASSERT_TRUE(harness.click("主界面", d));
  // The counterpart of the session card: the same flag is set, and session_info must survive with
  // no Disconnect queued, since leaving the view is not leaving the session.
  EXPECT_TRUE(vs.main_pages_in_session);
  EXPECT_EQ(testing::last_action<action::Disconnect>(vs), nullptr);
  EXPECT_TRUE(ui.connection.session_info.has_value());
}

// This machine's group as the application builds it at the start (its row built `online`).
DeviceGroup this_machine_group(uint8_t online = 0) {
  DeviceGroup group;
  group.key = "computer";
  group.label = "本机设备";
  group.icon = 21;
  // The id has nine digits, so it is drawn in groups of three. The row state defaults to 0, which
  // would read as offline if the page took it from here.
  group.rows.push_back(DeviceRow{"123456789", "我的电脑", "这台设备", std::nullopt, "", online, 1});
  return group;
}

TEST(DevicesPage, ThisMachineRowHasItsBadgeAndSpacedIdAndNoConnect) {
  testing::FrameHarness harness;
  UiState ui;
  ViewState vs;
  ui.lan_groups.push_back(this_machine_group());
  // The row was built with state 0, so the missing "离线" below shows that the registration is used
  // instead.
  ui.connection.signal.online = true;
  auto d = [&] { devices_lan_panel(ui, vs); };
  harness.frame(d);
  EXPECT_TRUE(drew("本机设备"));
  EXPECT_TRUE(drew("1"));
  EXPECT_TRUE(drew("本机"));
  EXPECT_TRUE(drew("123 456 789  ·  这台设备"));
  EXPECT_FALSE(drew("离线"));
  std::optional<DrawnText> name = testing::find_drawn("我的电脑");
  ASSERT_TRUE(name.has_value());
  // The row offers no connect item to click by name, so the click goes to the middle of its drawn
  // name; a device must not connect to itself.
  harness.click_at(name->rect.GetCenter(), d);
  EXPECT_FALSE(testing::asked_connect(vs).has_value());
  // The group is not the LAN: the card "尚未发现局域网设备" stays.
  EXPECT_TRUE(drew("尚未发现局域网设备"));
}

// This device's row is online exactly while a signal node has it registered, whatever the row
// was built with; a LAN row keeps its own state.
TEST(DevicesPage, ThisDeviceIsOfflineOnlyWhileNoSignalNodeHasItRegistered) {
  struct Case {
    const char* what;
    bool registered;
    uint8_t row_online;
    bool offline_shown;
  };
  // The third case is the telling one: the row claims to be online, yet without a registration it
  // must show as offline.
  const Case cases[] = {
      {"registered", true, 0, false},
      {"not registered", false, 0, true},
      {"not registered, row built online", false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FrameHarness harness;
    UiState ui;
    ViewState vs;
    ui.lan_groups.push_back(this_machine_group(c.row_online));
    ui.connection.signal.online = c.registered;
    harness.frame([&] { devices_lan_panel(ui, vs); });
    EXPECT_EQ(drew("离线"), c.offline_shown);
  }
  // A LAN device shows its own state, not this device's registration.
  testing::FrameHarness harness;
  UiState ui;
  ViewState vs;
  DeviceGroup lan;
  lan.key = "lan";
  lan.label = "局域网设备";
  lan.icon = 2;
  lan.rows.push_back(DeviceRow{"192.168.1.20:21118", "书房电脑", "Windows", std::nullopt, "局域网", 0, 0});
  ui.lan_groups.push_back(lan);
  // The reverse of the case above: this device is registered while the LAN row has state 0, and
  // the row must still show "离线".
  ui.connection.signal.online = true;
  harness.frame([&] { devices_lan_panel(ui, vs); });
  EXPECT_TRUE(drew("离线"));
}

}  // namespace
}  // namespace jx::main_pages_test
