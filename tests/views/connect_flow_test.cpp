// Driving the connect road in headless frames: the remote-id field and its password dialog,
// the LAN address row and the outgoing card.
#include <gtest/gtest.h>

#include "frame_harness.h"
#include "shell_actions.h"
#include "support/test_env.h"
#include "connect/shell_actions.h"
#include "views/devices_lan.h"
#include "views/dialogs.h"
#include "views/home_page.h"
#include "views/widgets.h"

namespace jx::connect_flow_test {
namespace {

// Each draw step runs one view and then carries out the actions it appended, so a test can read
// the outcome in ui as soon as the frame is over. A Connect action can still be found in
// vs.actions afterwards, which is how the tests see a confirmed password.
class ConnectFlow : public ::testing::Test {
 protected:
  void draw_home() {
    home_page(ui, vs);
    testing::carry_out_shell_actions(ui, vs);
  }
  void draw_dialog() {
    connect_password_window(ui, vs);
    testing::carry_out_shell_actions(ui, vs);
  }
  void draw_lan_panel() {
    devices_lan_panel(ui, vs);
    testing::carry_out_shell_actions(ui, vs);
  }

  testing::FrameHarness harness;
  UiState ui;
  ViewState vs;
};

TEST_F(ConnectFlow, TypedIdAndPasswordBecomeTheConnectAction) {
  auto home = [&] { draw_home(); };
  harness.frame(home);
  // The click gives the field the focus; the characters and the Enter that follow go to whichever
  // field holds it.
  ASSERT_TRUE(harness.click("remote-id-input", home));
  harness.type("123 456 789", home);
  EXPECT_EQ(vs.connect_input, "123 456 789");
  harness.press_key(ImGuiKey_Enter, home);
  ASSERT_TRUE(ui.connect_request.has_value());
  // The spaces are taken out for the request, so "123 456 789" becomes "123456789" in both target
  // and label.
  EXPECT_EQ(ui.connect_request->target, "123456789");
  EXPECT_EQ(ui.connect_request->label, "123456789");
  EXPECT_EQ(vs.connect_input, "123 456 789");  // the field keeps its text

  // The dialog takes the focus on its first frame; typing goes to the password field.
  auto dialog = [&] { draw_dialog(); };
  harness.frame(dialog);
  harness.frame(dialog);
  harness.type(" pw 1 ", dialog);
  EXPECT_EQ(vs.connect_password, " pw 1 ");
  harness.press_key(ImGuiKey_Enter, dialog);
  // This points into vs.actions and holds only until the list changes, so no frame may run before
  // its last use below.
  const action::Connect* confirmed = testing::last_action<action::Connect>(vs);
  ASSERT_NE(confirmed, nullptr);
  EXPECT_FALSE(ui.connect_request.has_value());
  EXPECT_EQ(confirmed->request.target, "123456789");
  EXPECT_EQ(confirmed->request.password.value_or(""), " pw 1 ");  // handed over untrimmed
}

TEST_F(ConnectFlow, ButtonIgnoresShortIdsAndInvalidAddressesToast) {
  auto home = [&] { draw_home(); };
  vs.connect_input = "12345";
  harness.frame(home);
  // click() is true for any item that was noted, whether or not it reacts. The assertion proves
  // that the button exists; the checks below prove that it did nothing.
  ASSERT_TRUE(harness.click("连接", home));
  EXPECT_FALSE(ui.connect_request.has_value());
  EXPECT_FALSE(ui.toast.has_value());

  // This has the form of an address, but its port is above 65535, the highest there is. It gets a
  // toast, while the short ID above is passed over in silence.
  vs.connect_input = "192.168.1.20:99999";
  harness.click("连接", home);
  EXPECT_FALSE(ui.connect_request.has_value());
  ASSERT_TRUE(ui.toast.has_value());
  EXPECT_EQ(ui.toast->text, "地址格式无效，请检查 IP 和端口");

  // An address without a port is valid, and 21118 is filled in for it.
  vs.connect_input = "192.168.1.20";
  harness.click("连接", home);
  ASSERT_TRUE(ui.connect_request.has_value());
  EXPECT_EQ(ui.connect_request->target, "192.168.1.20:21118");
}

TEST_F(ConnectFlow, BlankPasswordKeepsTheDialogAndCancelClosesIt) {
  // Puts the request into ui directly, so the dialog can be tested without going through the home
  // page.
  request_connect(ui, "192.168.1.5:21118", "192.168.1.5:21118");
  auto dialog = [&] { draw_dialog(); };
  harness.frame(dialog);
  harness.frame(dialog);
  // Spaces alone count as no password, although spaces around other characters are kept, as " pw 1
  // " shows in the test above.
  harness.type("   ", dialog);
  ASSERT_TRUE(harness.click("连接", dialog));
  EXPECT_TRUE(vs.password_empty);
  // The dialog lives on this request, so keeping it leaves the user in place to type again.
  EXPECT_TRUE(ui.connect_request.has_value());
  EXPECT_FALSE((testing::last_action<action::Connect>(vs) != nullptr));

  // The field takes the focus back on the next frame.
  harness.frame(dialog);
  ASSERT_TRUE(harness.click("取消", dialog));

  EXPECT_FALSE(ui.connect_request.has_value());
  EXPECT_FALSE((testing::last_action<action::Connect>(vs) != nullptr));
}

TEST_F(ConnectFlow, BusyHostDisablesConfirmAndEscapeCloses) {
  // A default-made value is enough: the presence of an accepted request makes the host busy, not
  // its contents.
  ui.connection.accepted_request = AcceptedRequest{};
  request_connect(ui, "123456789", "办公室");
  auto dialog = [&] { draw_dialog(); };
  harness.frame(dialog);
  harness.frame(dialog);
  harness.type("secret", dialog);
  // Both ways of confirming are tried, since blocking the button alone would still let Enter
  // through.
  harness.press_key(ImGuiKey_Enter, dialog);
  harness.click("连接", dialog);
  EXPECT_FALSE((testing::last_action<action::Connect>(vs) != nullptr));
  EXPECT_TRUE(ui.connect_request.has_value());
  // Leaving must still work while confirming is blocked, or the user would be stuck in the dialog.
  harness.press_key(ImGuiKey_Escape, dialog);
  EXPECT_FALSE(ui.connect_request.has_value());
}

TEST_F(ConnectFlow, ModalClosesWhenTheRequestGoesAway) {
  request_connect(ui, "123456789", "123456789");
  auto dialog = [&] { draw_dialog(); };
  harness.frame(dialog);
  bool open = false;
  // The popup is queried inside the frame because ImGui derives a popup's ID from the current
  // window; asked after the frame, the same name would not be looked up in "main".
  harness.frame([&] {
    draw_dialog();
    open = ImGui::IsPopupOpen("connect-password");
  });
  EXPECT_TRUE(open);
  ui.connection.pending_request = PendingRequest{};  // the incoming-request dialog takes precedence
  harness.frame([&] {
    draw_dialog();
    open = ImGui::IsPopupOpen("connect-password");
  });
  EXPECT_FALSE(open);
  // Giving way to the other dialog keeps the request, unlike cancel and Escape, which clear it.
  EXPECT_TRUE(ui.connect_request.has_value());
}

TEST_F(ConnectFlow, LanAddressRowValidatesAndConnects) {
  auto panel = [&] { draw_lan_panel(); };
  harness.frame(panel);
  vs.lan_address = "   ";
  harness.click("连接", panel);  // disabled while blank
  // The blank text is not even validated: a disabled button leaves the message off instead of
  // calling the address wrong.
  EXPECT_FALSE(vs.lan_address_invalid);
  EXPECT_FALSE(ui.connect_request.has_value());

  // Port 0 cannot be connected to, so the address is refused although its form is right.
  vs.lan_address = "10.0.0.5:0";
  harness.click("连接", panel);
  EXPECT_TRUE(vs.lan_address_invalid);
  EXPECT_FALSE(ui.connect_request.has_value());
  // Editing the field hides the message.
  harness.click("lan-address", panel);
  harness.type("1", panel);
  EXPECT_FALSE(vs.lan_address_invalid);

  // ImGui edits an active text field in a buffer of its own, so a value assigned from outside
  // would not take hold while the field has the focus. The point lies in the bottom right corner
  // of the 1280 by 800 display.
  harness.click_at(ImVec2(1270, 790), panel);  // leave the field
  vs.lan_address = "10.0.0.5";
  harness.frame(panel);
  harness.click("连接", panel);
  ASSERT_TRUE(ui.connect_request.has_value());
  EXPECT_EQ(ui.connect_request->target, "10.0.0.5:21118");
}

TEST_F(ConnectFlow, LanRowClickRequestsItsAddress) {
  DeviceGroup lan;
  lan.key = "lan";
  lan.label = "局域网设备";
  lan.icon = 2;
  // The first field becomes the connect target and the second the label, as the checks below show.
  lan.rows.push_back(DeviceRow{"192.168.1.7:21118", "客厅电脑", "Windows", std::nullopt, "局域网", 1, 0});
  ui.lan_groups.push_back(lan);
  auto panel = [&] { draw_lan_panel(); };
  harness.frame(panel);
  ASSERT_TRUE(harness.click("##row", panel));
  ASSERT_TRUE(ui.connect_request.has_value());
  EXPECT_EQ(ui.connect_request->target, "192.168.1.7:21118");
  EXPECT_EQ(ui.connect_request->label, "客厅电脑");
  // Collapsing the group hides its rows.
  ASSERT_TRUE(harness.click("##group-header", panel));
  // push_back copied the group, so the change shows in ui and not in the local lan.
  EXPECT_EQ(ui.lan_groups[0].collapsed, 1);
}

TEST_F(ConnectFlow, HomeShortcutsAndCodeRenewal) {
  testing::ScopedLocalAppData data;
  auto home = [&] { draw_home(); };
  // Known starting values, so that a renewal shows as a difference.
  ui.connection.one_time_password = "aaaaaaaa";
  ui.connection.assist_code = "aaaa-aaaa";
  vs.show_one_time_password = false;
  harness.frame(home);
  ASSERT_TRUE(harness.click("pwd-renew", home));
  EXPECT_TRUE(vs.show_one_time_password);  // a new password is shown even when it was hidden
  EXPECT_NE(ui.connection.one_time_password, "aaaaaaaa");
  EXPECT_NE(ui.connection.assist_code, "aaaa-aaaa");  // both codes change together
  EXPECT_EQ(ui.toast->text, "已生成新的一次性密码");

  ASSERT_TRUE(harness.click("account-devices", home));
  EXPECT_EQ(ui.page, MainPage::kDevices);
  EXPECT_EQ(vs.devices_tab, 1);
  // The first shortcut has left the home page, so the page is set back before the second is tried.
  // devices_tab stays at 1, which makes the 0 below proof that this shortcut picks its own tab.
  ui.page = MainPage::kRemoteControl;
  harness.frame(home);
  ASSERT_TRUE(harness.click("附近设备与地址直连", home));
  EXPECT_EQ(ui.page, MainPage::kDevices);
  EXPECT_EQ(vs.devices_tab, 0);
}

TEST_F(ConnectFlow, OutgoingCardCancelRetryReenterAndBack) {
  auto card = [&] {
    outgoing_workspace(ui, vs, true);
    testing::carry_out_shell_actions(ui, vs);
  };
  // The failed stage further down carries just a message, so the address for entering the password
  // again has to come from this last request.
  ui.last_connect = ConnectRequest{"10.0.0.8:21118", "10.0.0.8:21118", std::string("pw")};
  ui.connection.connect_stage = ConnectStage::make_active("10.0.0.8:21118", "局域网握手", 0);
  harness.frame(card);
  // A running attempt asks for a new frame after 50 ms, so the card moves on without input.
  EXPECT_EQ(vs.repaint_after_ms, 50);
  ASSERT_TRUE(harness.click("取消连接", card));
  EXPECT_NE(testing::last_action<action::CancelAttempt>(vs), nullptr);

  ui.connection.connect_stage = ConnectStage::make_failed("连接超时");
  // The stage was swapped by hand, and its buttons can be clicked once a frame has drawn them.
  harness.frame(card);
  ASSERT_TRUE(harness.click("重试", card));
  EXPECT_NE(testing::last_action<action::RetryAttempt>(vs), nullptr);
  // Retrying only records an action here and the stage stays failed, so the same card still offers
  // its other buttons.
  ASSERT_TRUE(harness.click("重新输入密码", card));
  ASSERT_TRUE(ui.connect_request.has_value());
  EXPECT_EQ(ui.connect_request->target, "10.0.0.8:21118");
  ASSERT_TRUE(harness.click("返回", card));
  EXPECT_NE(testing::last_action<action::CloseConnectCard>(vs), nullptr);
}

TEST_F(ConnectFlow, DisabledOutgoingCardIgnoresClicks) {
  ui.connection.connect_stage = ConnectStage::make_active("x", "正在联系对方", 0);
  // The last argument turns the card's input off. The test above passes true and gets its actions.
  auto card = [&] { outgoing_workspace(ui, vs, false); };
  harness.frame(card);
  harness.click("取消连接", card);
  EXPECT_EQ(testing::last_action<action::CancelAttempt>(vs), nullptr);
}

}  // namespace
}  // namespace jx::connect_flow_test
