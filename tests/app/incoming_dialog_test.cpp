// Headless frames of the incoming-request dialog: clicks on its buttons, rights and trust row
// go through the toolkit's input exactly as a user's would (no GL: the atlas is built only).

#include "app/incoming_dialog.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include "base/log.h"
#include "base/files.h"
#include "connect/services.h"
#include "store/trust.h"
#include "support/test_env.h"
#include "views/theme.h"

namespace jx {
namespace {

const ImVec2 kAccept(634, 451);
const ImVec2 kReject(366, 451);
const ImVec2 kTrustRow(500, 387);
const ImVec2 kFirstRight(333, 323);  // the "键鼠" box, first of the six

class IncomingDialogFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1000, 660);
    io.DeltaTime = 1.0f / 60;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    ui.pending_request = PendingRequest{"123456789", "书房电脑", "局域网", 0, 77, false, true};
  }
  void TearDown() override { ImGui::DestroyContext(); }

  // One frame with the mouse at `pos`, the left button down or up; returns the dialog's answer.
  DialogAnswer frame(ImVec2 pos, bool down) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = pos;
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    const DialogAnswer answer = draw_incoming_request_dialog(ui, palette(false), 1000);
    ImGui::Render();
    return answer;
  }

  // Moves to `pos`, presses and releases; returns the first answer seen.
  DialogAnswer click(ImVec2 pos) {
    DialogAnswer seen = DialogAnswer::kNone;
    for (bool down : {false, true, false, false}) {
      const DialogAnswer answer = frame(pos, down);
      if (seen == DialogAnswer::kNone) seen = answer;
    }
    return seen;
  }

  testing::ScopedLocalAppData data;
  UiState ui;
};

TEST_F(IncomingDialogFrames, AcceptWithInputRightRecordsDecisionAndRights) {
  frame(ImVec2(0, 0), false);
  EXPECT_EQ(click(kFirstRight), DialogAnswer::kNone);
  ASSERT_TRUE(ui.incoming_permissions.input);
  EXPECT_FALSE(ui.incoming_permissions.clipboard);
  ASSERT_EQ(click(kAccept), DialogAnswer::kAccept);
  answer_incoming_request(ui, true);
  EXPECT_EQ(ui.decision, HostDecision::kAccept);
  EXPECT_EQ(ui.decision_request_id, 77u);
  EXPECT_FALSE(ui.pending_request.has_value());
  EXPECT_TRUE(ui.incoming_permissions.input);
}

TEST_F(IncomingDialogFrames, RejectRecordsDecisionAndAuditLine) {
  frame(ImVec2(0, 0), false);
  ASSERT_EQ(click(kReject), DialogAnswer::kReject);
  answer_incoming_request(ui, false);
  EXPECT_EQ(ui.decision, HostDecision::kReject);
  EXPECT_EQ(ui.decision_request_id, 77u);
  Result<std::string> audit = read_file(data_dir() / "audit.log");
  ASSERT_TRUE(audit.ok());
  EXPECT_NE(audit.value().find("拒绝连接请求  书房电脑 (123456789)"), std::string::npos) << audit.value();
}

TEST_F(IncomingDialogFrames, TrustRowOnlyForKeyOfferedRequests) {
  // Without an offered key the row is not there: a click at its place changes nothing.
  frame(ImVec2(0, 0), false);
  click(kTrustRow);
  EXPECT_FALSE(ui.trust_toggle);

  ui.pending_request->may_be_trusted = true;
  click(kTrustRow);
  EXPECT_TRUE(ui.trust_toggle);
  click(kTrustRow);
  EXPECT_FALSE(ui.trust_toggle);
  click(kTrustRow);
  ASSERT_TRUE(ui.trust_toggle);
  click(kFirstRight);
  ASSERT_EQ(click(kAccept), DialogAnswer::kAccept);
  answer_incoming_request(ui, true);
  std::optional<HostPermissions> stored = trusted_device_permissions("123456789");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->input);
}

TEST(RequestCountdown, RoundsUpAndStopsAtZero) {
  const struct {
    int64_t elapsed_ms;
    int64_t shown;
  } cases[] = {{0, 180}, {1, 180}, {999, 180}, {1000, 179}, {1001, 179}, {179'000, 1},
               {179'999, 1}, {180'000, 0}, {500'000, 0}};
  for (const auto& c : cases) EXPECT_EQ(request_countdown_seconds(c.elapsed_ms), c.shown) << c.elapsed_ms;
}

}  // namespace
}  // namespace jx
