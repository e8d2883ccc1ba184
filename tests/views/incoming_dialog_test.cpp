// The incoming-request dialog in headless frames: accept and reject with rights, the trust
// toggle and its absence for requests without a device key.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/peer_text.h"
#include "frame_harness.h"
#include "shell_actions.h"
#include "store/node_profiles.h"
#include "support/connect_fixture.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "views/dialogs.h"
#include "views/widgets.h"

namespace jx::incoming_dialog_test {
namespace {

class IncomingDialog : public ::testing::Test {
 protected:
  IncomingDialog() { ui.clock = &clock.clock(); }

  // A request the dialog only shows (nothing answers it): 书房电脑 (987654321) on the LAN.
  void show_request() {
    PendingRequest request;
    request.device_id = "987654321";
    request.device_name = "书房电脑";
    request.kind_label = "局域网";
    request.arrived_at_ms = clock->monotonic_ms();
    request.session_id = 77;
    ui.connection.pending_request = request;
  }
  // A request the dialog answers: 书房电脑 (987654321) asks the host through a (fake) signal node
  // with the current one-time password, from `platform` (a web viewer offers no device key), and
  // the host's pass shows it.
  void request_arrives(uint64_t session_id = 77, Platform platform = Platform::kWeb) {
    if (!connection.status().signal.online) {
      connection.regenerate_temp_codes();
      ASSERT_TRUE(node.bring_online(connection, repaint, "家里"));
    }
    Incoming incoming;
    incoming.session_id = session_id;
    incoming.requester_id = "987654321";
    incoming.requester_name = "书房电脑";
    incoming.platform = platform;
    incoming.password = connection.status().one_time_password;
    ASSERT_TRUE(node.delivers(std::move(incoming)));
    ASSERT_TRUE(testing::eventually([&] {
      connection.poll(repaint, false);
      const std::optional<PendingRequest>& pending = connection.status().pending_request;
      return pending && pending->session_id == session_id;
    }));
    ui.connection = connection.status();
  }

  // A frame of the dialog answered by the host's connection manager.
  void draw() {
    incoming_request_dialog(ui, vs);
    testing::carry_out_shell_actions(ui, vs, &connection);
  }
  // A frame of the dialog showing the test's own request.
  void draw_shown() {
    incoming_request_dialog(ui, vs);
    testing::carry_out_shell_actions(ui, vs);
  }

  testing::ScopedLocalAppData data;
  testing::LastingFakeClock clock{100'000};
  testing::FrameHarness harness;
  UiState ui;
  ViewState vs;
  testing::FakeNode node;
  NullRepaintHandle repaint;
  ConnectionManager connection{*clock};
};

TEST_F(IncomingDialog, AcceptGrantsTheTickedRights) {
  request_arrives();
  auto d = [&] { draw(); };
  harness.frame(d);
  ASSERT_TRUE(harness.click("键鼠", d));
  EXPECT_TRUE(ui.connection.pending_request->permissions.input);
  ASSERT_TRUE(harness.click("接受", d));
  EXPECT_FALSE(ui.connection.pending_request.has_value());
  ASSERT_TRUE(ui.connection.accepted_request.has_value());
  EXPECT_EQ(ui.connection.accepted_request->session_id, 77u);
  EXPECT_TRUE(ui.connection.accepted_request->permissions.input);
  ASSERT_TRUE(ui.toast.has_value());
  EXPECT_EQ(ui.toast->text, "已接受，正在建立画面");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "whitelist.txt"));
}

TEST_F(IncomingDialog, ALongEscapedNameAndIdStayInsideTheCard) {
  // What a requester's 10,000-character name and ID become once escaped: 256 characters each.
  show_request();
  ui.connection.pending_request->device_name = escape_peer_text(std::string(10'000, 'W') + "\n伪造的第二行");
  ui.connection.pending_request->device_id = escape_peer_text(std::string(5'000, '9'));
  ASSERT_EQ(ui.connection.pending_request->device_name.size(), 255u + std::string("…").size());
  auto d = [&] { draw_shown(); };
  harness.frame(d);
  const std::optional<ImRect> accept = item_rect("接受");
  ASSERT_TRUE(accept.has_value());
  int checked = 0;
  for (const std::string& text : testing::drawn()) {
    if (!text.starts_with("WWW") && !text.starts_with("ID 999")) continue;
    const std::optional<DrawnText> line = testing::find_drawn(text);
    ASSERT_TRUE(line.has_value());
    EXPECT_LE(line->rect.Max.x, accept->Max.x) << text;
    EXPECT_TRUE(text.ends_with("…")) << text;
    ++checked;
  }
  EXPECT_EQ(checked, 2);
  // A short name is drawn whole.
  ui.connection.pending_request->device_name = "书房电脑";
  harness.frame(d);
  EXPECT_TRUE(testing::drew("书房电脑 · 局域网"));
}

// The card names the requester by what the user knows: its device ID, or for a LAN request
// (whose viewer sent no ID) its address; never the internal key with the source port.
TEST_F(IncomingDialog, CardNamesTheRequesterNotItsInternalKey) {
  struct Case {
    const char* device_id;
    const char* line;
  };
  const Case cases[] = {
      {"987654321", "ID 987 654 321"},
      {"lan:192.168.77.20:33742", "局域网地址 192.168.77.20"},
      {"lan:[fd00::20]:33742", "局域网地址 fd00::20"},
  };
  show_request();
  auto d = [&] { draw_shown(); };
  for (const Case& c : cases) {
    ui.connection.pending_request->device_id = c.device_id;
    harness.frame(d);
    EXPECT_TRUE(testing::drew(c.line)) << c.device_id;
    EXPECT_TRUE(testing::drew("书房电脑 · 局域网")) << c.device_id;
    for (const std::string& text : testing::drawn()) EXPECT_EQ(text.find("lan:"), std::string::npos) << text;
  }
}

TEST_F(IncomingDialog, RejectRecordsTheDecisionToastAndAudit) {
  request_arrives();
  auto d = [&] { draw(); };
  harness.frame(d);
  ASSERT_TRUE(harness.click("拒绝", d));
  EXPECT_FALSE(ui.connection.pending_request.has_value());
  EXPECT_FALSE(ui.connection.accepted_request.has_value());
  EXPECT_FALSE(ui.connection.host_wait.has_value());
  ASSERT_TRUE(ui.toast.has_value());
  EXPECT_EQ(ui.toast->text, "已拒绝对方的连接请求");
  Result<std::string> audit = read_file(data_dir() / "audit.log");
  ASSERT_TRUE(audit.ok());
  EXPECT_NE(audit.value().find("拒绝连接请求  书房电脑 (987654321)"), std::string::npos);
}

TEST_F(IncomingDialog, TrustToggleOnlyForKeyOfferedRequests) {
  request_arrives(77, Platform::kWeb);
  auto d = [&] { draw(); };
  harness.frame(d);
  EXPECT_FALSE(item_rect("trust-toggle").has_value());

  // The host's user turns the web request down; the device asks again from a program that offers
  // its key.
  connection.answer_incoming(false);
  request_arrives(78, Platform::kWindows);
  ASSERT_TRUE(ui.connection.pending_request->may_be_trusted);
  harness.frame(d);
  ASSERT_TRUE(harness.click("trust-toggle", d));
  EXPECT_TRUE(ui.connection.pending_request->trust);
  ASSERT_TRUE(harness.click("trust-toggle", d));
  EXPECT_FALSE(ui.connection.pending_request->trust);
  ASSERT_TRUE(harness.click("trust-toggle", d));
  ASSERT_TRUE(harness.click("文件", d));
  ASSERT_TRUE(ui.connection.pending_request->permissions.files);
  ASSERT_TRUE(harness.click("接受", d));
  EXPECT_TRUE(ui.connection.accepted_request.has_value());
  Result<std::string> whitelist = read_file(data_dir() / "whitelist.txt");
  ASSERT_TRUE(whitelist.ok());
  EXPECT_NE(whitelist.value().find("987654321"), std::string::npos);
}

TEST_F(IncomingDialog, LateAcceptCountsAsReject) {
  request_arrives();
  auto d = [&] { draw(); };
  harness.frame(d);
  clock->advance_ms(180'000);
  ASSERT_TRUE(harness.click("接受", d));
  EXPECT_FALSE(ui.connection.accepted_request.has_value());
  EXPECT_FALSE(ui.connection.host_wait.has_value());
}

}  // namespace
}  // namespace jx::incoming_dialog_test
