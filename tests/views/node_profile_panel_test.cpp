// The node-profile panel in headless frames: heading and import without a profile, preview and
// editor, switching, the share row's actions, and the typed-text import rules.
#include <gtest/gtest.h>

#include "frame_harness.h"
#include "views/node_profile_panel.h"
#include "views/widgets.h"

namespace jx::node_profile_panel_test {
namespace {

NodeProfile stored(std::string name, std::string signal) {
  NodeProfile p;
  p.name = std::move(name);
  p.signals = {std::move(signal)};
  p.policy.kind = WirePolicyKind::kOrdered;
  return p;
}

// The view state lives in the fixture, so edits, previews and queued actions carry over from one
// frame to the next. The function from panel captures the fixture by pointer and may only be used
// while the test runs.
class ProfilePanel : public ::testing::Test {
 protected:
  std::function<void()> panel(bool compact) {
    return [this, compact] { node_profile_panel(ui, vs, compact); };
  }
  testing::FrameHarness harness;
  UiState ui;
  ViewState vs;
};

TEST(ProfileTypedImport, TableOfTexts) {
  struct Case {
    std::string text;
    std::string error;  // empty: a profile
    std::string name;
  };
  const std::string link = profile_share_link(stored("甲", "a.example:1")).value();
  // The error depends on how far the text gets. A capital C in the scheme means it isn't taken as
  // a link at all, so the general error appears. An added "=" passes the prefix but fails the
  // decoding, and text in braces is judged as JSON. A bare host becomes a profile named after its
  // address, with port 21116 added.
  const Case cases[] = {
      {"", std::string(kTypedImportInvalid), ""},
      {"   ", std::string(kTypedImportInvalid), ""},
      {"bad host name:99999", std::string(kTypedImportInvalid), ""},
      {"10.0.0.5", "", "10.0.0.5:21116"},
      {"  " + link + " ", "", "甲"},
      {"Chenglan://profile/v1/" + link.substr(22), std::string(kTypedImportInvalid), ""},
      {link + "=", std::string(kProfileLinkEncodingInvalid), ""},
      {"{\"version\":1}", std::string(kProfileJsonInvalid), ""},
  };
  for (const Case& c : cases) {
    Result<NodeProfile> got = preview_from_typed_text(c.text);
    if (!c.error.empty()) {
      // error() is only asked for when there is one; an unexpected success shows up as "<ok>" in
      // the failure text.
      EXPECT_EQ(got.ok() ? "<ok>" : got.error().text, c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text;
    EXPECT_EQ(got->name, c.name);
  }
  const NodeProfile bare = preview_from_typed_text("10.0.0.5").value();
  EXPECT_EQ(bare.signals, std::vector<std::string>{"10.0.0.5:21116"});
  EXPECT_EQ(bare.policy.kind, WirePolicyKind::kOrdered);
  EXPECT_TRUE(bare.relays.empty());
}

TEST_F(ProfilePanel, WithoutProfileTheCompactPanelImportsPreviewsAndApplies) {
  const auto draw = panel(true);
  harness.frame(draw);
  ASSERT_TRUE(item_rect("profile-import").has_value());
  ASSERT_TRUE(harness.click("profile-import", draw));
  // The typed text goes to the field that the click before it has focused.
  harness.type("10.0.0.5", draw);
  ASSERT_TRUE(harness.click("预览配置", draw));
  ASSERT_TRUE(vs.profile_panel.preview.has_value());
  // Previewing also fills the editor, so its text holds the completed address with the port and
  // not what was typed.
  EXPECT_EQ(vs.profile_panel.signals_text, "10.0.0.5:21116");
  vs.actions.clear();
  ASSERT_TRUE(harness.click("应用此配置", draw));
  const auto* applied = testing::last_action<action::ApplyProfile>(vs);
  ASSERT_NE(applied, nullptr);
  EXPECT_EQ(applied->profile.name, "10.0.0.5:21116");

  // A failed import closes the preview and keeps the editor texts.
  load_profile_into_form(vs.profile_panel, Error("坏了"));
  EXPECT_FALSE(vs.profile_panel.preview.has_value());
  EXPECT_EQ(vs.profile_panel.message, "坏了");
  EXPECT_EQ(vs.profile_panel.signals_text, "10.0.0.5:21116");
}

TEST_F(ProfilePanel, EditorRebuildsListsAndShowsTheSameNameNotice) {
  ui.node_profiles = {stored("家", "home.example:21116")};
  NodeProfile preview = stored("家", "home.example:21116");
  preview.policy = {WirePolicyKind::kLockedSignal, "home.example:21116"};
  load_profile_into_form(vs.profile_panel, preview);
  // The texts are replaced after loading, because loading a profile writes them itself. The next
  // frame rebuilds the lists of the preview from them: lines are trimmed, blank ones dropped and a
  // missing port added, 21116 here and 47989 for Sunshine. A line that is no valid address is kept
  // as typed instead of vanishing.
  vs.profile_panel.signals_text = "home.example:21116\n  other.example  \n\nnot a host:x";
  vs.profile_panel.sunshine_text = "10.0.0.9";
  const auto draw = panel(false);
  harness.frame(draw);
  const NodeProfile& shown = *vs.profile_panel.preview;
  EXPECT_EQ(shown.signals, (std::vector<std::string>{"home.example:21116", "other.example:21116", "not a host:x"}));
  EXPECT_EQ(shown.sunshine_hosts, std::vector<std::string>{"10.0.0.9:47989"});
  // Dropping the locked address keeps the policy pointing at it (the apply then fails).
  vs.profile_panel.signals_text = "other.example";
  harness.frame(draw);
  EXPECT_EQ(vs.profile_panel.preview->policy.address, "home.example:21116");
  // The editor doesn't repair the policy. The lock still names an address that is no longer in the
  // list, and the validation is what reports it.
  EXPECT_EQ(validate_node_profile(*vs.profile_panel.preview).error().text, kProfileLockedAddressMissing);
}

TEST_F(ProfilePanel, ShareRowAndSwitching) {
  ui.node_profiles = {stored("甲", "a.example:1"), stored("乙", "b.example:2")};
  const auto full = panel(false);
  harness.frame(full);
  ASSERT_TRUE(harness.click("复制邀请链接", full));
  ASSERT_NE(testing::last_action<action::CopyProfileLink>(vs), nullptr);
  // The share row works on the first profile of the list, "甲".
  EXPECT_EQ(testing::last_action<action::CopyProfileLink>(vs)->profile.name, "甲");
  ASSERT_TRUE(harness.click("分享二维码", full));
  ASSERT_NE(testing::last_action<action::ToggleProfileQr>(vs), nullptr);
  ASSERT_TRUE(harness.click("导出文件", full));
  ASSERT_NE(testing::last_action<action::ExportProfile>(vs), nullptr);
  EXPECT_EQ(testing::last_action<action::ExportProfile>(vs)->profile.name, "甲");
  ASSERT_TRUE(harness.click("编辑当前配置", full));
  ASSERT_TRUE(vs.profile_panel.preview.has_value());
  EXPECT_EQ(vs.profile_panel.preview->name, "甲");
  // A nonzero texture is what makes the panel draw the code; the click above only asked for it to
  // be toggled.
  vs.profile_panel.qr_texture = 7;
  harness.frame(full);
  EXPECT_TRUE(item_rect("node-profile-qr").has_value());

  // Compact: the card only, with the way to the settings page; choosing "乙" applies it.
  vs.actions.clear();
  const auto compact = panel(true);
  // Item positions stay noted after the frame that drew them. Without forgetting them, the share
  // button of the full panel would still be found and the check below would fail.
  forget_noted_items();
  harness.frame(compact);
  EXPECT_FALSE(item_rect("复制邀请链接").has_value());
  ASSERT_TRUE(harness.click("active-profile", compact));
  // The click on the active profile opens the choices, and they can be found only after a frame
  // has drawn them.
  harness.frame(compact);
  ASSERT_TRUE(item_rect("profile-choice-乙").has_value());
  ASSERT_TRUE(harness.click("profile-choice-乙", compact));
  const auto* chosen = testing::last_action<action::ApplyProfile>(vs);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->profile.name, "乙");
  ASSERT_TRUE(harness.click("管理配置", compact));
  EXPECT_EQ(testing::asked_page(vs), MainPage::kSettings);
}

ProfileJobNotice notice(uint64_t serial, ProfileJobNotice::Kind kind, std::string text) {
  ProfileJobNotice n;
  n.serial = serial;
  n.kind = kind;
  // The text serves two purposes: for an import it is the name of the profile, for the other kinds
  // it is the message.
  if (kind == ProfileJobNotice::Kind::kImported) {
    n.profile = stored(std::move(text), "b.example:2");
  } else {
    n.message = std::move(text);
  }
  return n;
}

// The jobs' report as the panel draws it: while an import runs its buttons ask for nothing, nor
// does "导出文件" while the save dialog is up; the notices are taken in once each, in order.
TEST_F(ProfilePanel, DrawsTheJobsReportAndTakesEachNoticeOnce) {
  ui.node_profiles = {stored("甲", "a.example:1")};
  const auto full = panel(false);
  ui.services.profile_jobs.import_running = true;
  ui.services.profile_jobs.export_running = true;
  harness.frame(full);
  for (const char* label : {"粘贴链接", "扫屏幕二维码", "扫描二维码图片", "导入文件", "导出文件"}) {
    // The buttons must still be found and take the click; the empty action list afterwards is what
    // shows that they ask for nothing.
    EXPECT_TRUE(harness.click(label, full)) << label;
  }
  EXPECT_TRUE(vs.actions.empty());
  ui.services.profile_jobs = {};

  using Kind = ProfileJobNotice::Kind;
  const struct {
    const char* what;
    std::vector<ProfileJobNotice> notices;
    std::string message;
    const char* preview;  // the previewed profile's name; none when null
  } cases[] = {
      {"an imported profile opens the preview", {notice(1, Kind::kImported, "乙")}, "", "乙"},
      {"a failed import then closes it",
       {notice(1, Kind::kImported, "乙"), notice(2, Kind::kImportFailed, "坏了")}, "坏了", nullptr},
      {"a message keeps the preview",
       {notice(1, Kind::kImported, "乙"), notice(2, Kind::kMessage, std::string(kProfileExported))},
       std::string(kProfileExported), "乙"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts its serials at 1 again. A new panel has taken no notices yet; with the old
    // one they would count as already seen.
    vs.profile_panel = NodeProfilePanel{};
    // An old message makes the first case meaningful, since a successful import has to clear it.
    vs.profile_panel.message = "之前的消息";
    ui.services.profile_jobs.notices = c.notices;
    harness.frame(full);
    EXPECT_EQ(vs.profile_panel.message, c.message);
    ASSERT_EQ(vs.profile_panel.preview.has_value(), c.preview != nullptr);
    if (c.preview != nullptr) {
      EXPECT_EQ(vs.profile_panel.preview->name, c.preview);
    }
    EXPECT_TRUE(c.message.empty() || testing::drew(c.message));

    // Taken once: what the user changes afterwards stays, and a reset keeps the notices taken.
    vs.profile_panel.message = "用户之后的消息";
    // The notices are still in the report when the next frame runs. The reset closes the preview
    // but must remember the last serial taken; otherwise they would be applied again, overwriting
    // the message and reopening the preview.
    reset_node_profile_panel(vs.profile_panel);
    harness.frame(full);
    EXPECT_EQ(vs.profile_panel.message, "用户之后的消息");
    EXPECT_FALSE(vs.profile_panel.preview.has_value());
  }
}

}  // namespace
}  // namespace jx::node_profile_panel_test
