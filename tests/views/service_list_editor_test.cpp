// The services list editor and its row bodies in headless frames: adding nodes, built-in and
// node rows, drag reordering, the Tailscale, RustDesk and provider bodies, the save action.
#include "views/service_list_editor.h"

#include <gtest/gtest.h>

#include "frame_harness.h"
#include "views/service_rows.h"
#include "views/widgets.h"

namespace jx::service_list_editor_test {
namespace {

using action::ServiceCommand;

// The literal has to parse, because value() is taken without a check.
IpAddress ip(std::string_view text) { return parse_ip_address(text).value(); }

// Keeps the editor's state between frames: ui holds what the app would report, vs holds the rows
// and the requests left by clicks. Nothing here carries out those requests, so a test plays the
// frame update itself by setting ui fields such as running. Rows start enabled and closed, and
// some tests address them by position, so the order matters.
class ServiceEditor : public ::testing::Test {
 protected:
  ServiceEditor() {
    vs.service_list.entries = {{"Tailscale", true, false}, {"RustDesk", true, false}, {"Osmium", true, false},
                               {"CrossDesk", true, false}};
  }
  // The closure reads ui and vs when it runs, so a change made between two frames shows in the
  // next one.
  std::function<void()> editor() {
    return [this] { service_list_editor(ui, vs); };
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& e : vs.service_list.entries) out.push_back(e.key);
    return out;
  }
  // An unknown key changes nothing; the mistake shows up later, when a click cannot find a button
  // in that row's body.
  void open(std::string_view key) {
    for (auto& e : vs.service_list.entries) {
      if (e.key == key) e.open = true;
    }
  }
  // Requests pile up in vs.actions over the frames, in click order, so a test that counts them
  // afresh has to clear the list first.
  std::vector<action::Service> services() const {
    std::vector<action::Service> out;
    for (const UiAction& a : vs.actions) {
      if (const auto* s = std::get_if<action::Service>(&a)) out.push_back(*s);
    }
    return out;
  }
  // Draws a frame first, so the named item's place is this list's.
  bool click(std::string_view name, const std::function<void()>& draw) {
    harness.frame(draw);
    return harness.click(name, draw);
  }
  // Puts the text straight into the field's string instead of typing it. A failed ASSERT here
  // leaves this helper but not the calling test.
  void add(std::string_view typed) {
    vs.service_list.new_address = std::string(typed);
    ASSERT_TRUE(click("添加节点", editor()));
  }
  testing::FrameHarness harness;
  UiState ui;
  ViewState vs;
};

TEST_F(ServiceEditor, AddingNodes) {
  add("1.2.3.4");
  // The missing port is filled in as 21116, so the spelling with the port, added below, yields the
  // same key.
  EXPECT_EQ(keys().back(), "1.2.3.4:21116");
  EXPECT_TRUE(vs.service_list.new_address.empty());
  // Disabled and open, so the repeated add has one flag to restore and one to leave as it is.
  vs.service_list.entries.back().enabled = false;
  vs.service_list.entries.back().open = true;
  add(" 1.2.3.4:21116 ");
  // Four built-in rows and one node; the blanks around the second spelling are dropped before the
  // keys are compared.
  EXPECT_EQ(keys().size(), 5u);  // no duplicate: re-enabled in place
  EXPECT_TRUE(vs.service_list.entries.back().enabled);
  EXPECT_TRUE(vs.service_list.entries.back().open);
  add("Signal.EXAMPLE:9000");
  EXPECT_EQ(keys().back(), "signal.example:9000");
  EXPECT_FALSE(testing::asked_toast(vs));
  // 99999 is above the largest port, 65535. A refused text stays in the field for correction,
  // while an accepted one empties it, and the count stays at 6.
  add("bad host:99999");
  EXPECT_EQ(testing::asked_toast(vs), kServiceAddressInvalid);
  EXPECT_EQ(vs.service_list.new_address, "bad host:99999");
  EXPECT_EQ(keys().size(), 6u);
}

TEST_F(ServiceEditor, LookAlikeNamesAreSignalNodesWithARemoveButton) {
  // A built-in name must match exactly: a lower-case letter or a trailing blank makes it an
  // ordinary node, which can be removed.
  vs.service_list.entries = {{"Tailscale", true, true}, {"tailscale", true, true}, {"Tailscale ", true, true},
                             {"a.example:21116", true, true}};
  harness.frame(editor());
  EXPECT_FALSE(item_rect("移除节点 Tailscale"));
  EXPECT_TRUE(item_rect("登录 Tailscale"));
  EXPECT_TRUE(item_rect("移除节点 tailscale"));
  EXPECT_TRUE(item_rect("移除节点 Tailscale "));
  ASSERT_TRUE(click("移除节点 tailscale", editor()));
  EXPECT_EQ(keys(), (std::vector<std::string>{"Tailscale", "Tailscale ", "a.example:21116"}));
  // Closing a row hides its body.
  ASSERT_TRUE(click("row-Tailscale", editor()));
  EXPECT_FALSE(vs.service_list.entries[0].open);
}

TEST(ServiceDragTarget, Table) {
  ServiceDrag drag;
  // Rows are 24 high and 30 apart, so their centres lie at 112, 142, 172 and 202.
  for (int i = 0; i < 4; ++i) drag.row_rects.push_back({0, 100.0f + 30 * i, 200, 24});
  struct Case {
    size_t from;
    float press_y, pointer_y;
    size_t want;
  };
  // The dragged row's centre moves by pointer_y - press_y and takes a neighbour's place on
  // reaching its centre. Row 3 pressed at 200 with the pointer at 170 has its centre at 202 - 30 =
  // 172, exactly that of row 2, so the target is 2; at 171 it is 173 and the row stays at 3.
  const Case cases[] = {
      {2, 170, 170, 2},  // released where it started
      {2, 170, 20, 0},   // above the first row
      {0, 110, 900, 3},  // below the last row
      {3, 200, 170, 2},  // reaches the centre of the row above
      {3, 200, 171, 3},  // not yet
      {0, 110, 140, 1},
  };
  for (const Case& c : cases) {
    drag.from_index = c.from;
    drag.press_y = c.press_y;
    EXPECT_EQ(drag_target_index(drag, c.pointer_y), c.want) << c.from << " " << c.pointer_y;
  }
}

TEST_F(ServiceEditor, DraggingTheHandleReordersLiveAndEndsOnRelease) {
  harness.frame(editor());
  const ImRect handle = *item_rect("drag-CrossDesk");
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = handle.GetCenter();
  // A frame with the pointer resting on the handle comes before the press, so the handle is
  // already hovered when the button goes down.
  harness.frame(editor());
  io.MouseDown[0] = true;
  harness.frame(editor());
  // Moves up 20 at a time to beyond the window's top edge; the button stays down, so the drag must
  // survive leaving the list.
  for (float y = handle.GetCenter().y; y > -40; y -= 20) {
    io.MousePos.y = y;
    harness.frame(editor());
  }
  ASSERT_TRUE(vs.service_list.drag);
  EXPECT_EQ(keys(), (std::vector<std::string>{"CrossDesk", "Tailscale", "RustDesk", "Osmium"}));
  // A single frame carries the row from first to last, so a move may pass several rows at once.
  io.MousePos.y = handle.GetCenter().y + 500;
  harness.frame(editor());
  EXPECT_EQ(keys(), (std::vector<std::string>{"Tailscale", "RustDesk", "Osmium", "CrossDesk"}));
  io.MouseDown[0] = false;
  harness.frame(editor());
  EXPECT_FALSE(vs.service_list.drag);
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
}

TEST_F(ServiceEditor, TailscaleBodyRunsOnceAndPeersBecomeTargets) {
  open("Tailscale");
  // One IPv6 and one IPv4 peer, because the two are written differently once a port is added.
  ui.services.tailscale.peers = {{"laptop.tail5.ts.net", ip("fd7a:115c:a1e0::9")}, {"office-pc", ip("100.64.0.7")}};
  ASSERT_TRUE(click("登录 Tailscale", editor()));
  EXPECT_EQ(vs.repaint_after_ms, 0);  // another frame draws the buttons greyed
  // The frame update starts the run; the buttons stay off until it reports its end.
  ui.services.tailscale.running = true;
  // click() succeeds on a greyed button too, as the item is still drawn. That the button is off
  // shows in the count below, which stays at the one login.
  ASSERT_TRUE(click("刷新设备", editor()));
  ASSERT_EQ(services().size(), 1u);
  EXPECT_EQ(services()[0].command, ServiceCommand::kTailscaleLogin);

  // The peer buttons keep working during a run. The target is built from the peer's address and
  // port 21118, while its name becomes the label.
  ASSERT_TRUE(click("连接澄岚设备 office-pc", editor()));
  ASSERT_TRUE(testing::asked_connect(vs));
  EXPECT_EQ(testing::asked_connect(vs)->target, "100.64.0.7:21118");
  EXPECT_EQ(testing::asked_connect(vs)->label, "office-pc");
  ASSERT_TRUE(click("用作澄岚信令 laptop.tail5.ts.net", editor()));
  // This fills the address field without adding a node; an IPv6 address gets brackets to keep its
  // colons apart from the port.
  EXPECT_EQ(vs.service_list.new_address, "[fd7a:115c:a1e0::9]:21116");

  ui.services.tailscale.running = false;
  vs.actions.clear();
  ASSERT_TRUE(click("刷新设备", editor()));
  EXPECT_EQ(services().at(0).command, ServiceCommand::kTailscaleRefresh);
}

TEST_F(ServiceEditor, RustDeskIdField) {
  open("RustDesk");
  struct Case {
    std::string typed;
    const char* button;
    bool enabled;
    std::string id;
  };
  // Blanks are removed anywhere in the text, including the ideographic (U+3000) and no-break
  // (U+00A0) ones. If nothing is left, the button starts the local program instead; a letter keeps
  // the connect label but turns the button off.
  const Case cases[] = {
      {" 123 456 ", "通过 RustDesk 连接", true, "123456"},
      {"\t1\u30002\u00a03", "通过 RustDesk 连接", true, "123"},
      {"", "打开本机 RustDesk", true, ""},
      {"   ", "打开本机 RustDesk", true, ""},
      {"12a", "通过 RustDesk 连接", false, ""},
  };
  for (const Case& c : cases) {
    vs.actions.clear();
    vs.rustdesk_id_input = c.typed;
    ASSERT_TRUE(click(c.button, editor())) << c.typed;
    EXPECT_EQ(services().size(), c.enabled ? 1u : 0u) << c.typed;
    // An accepted click asks for another frame at once, a refused one for none; the reset below
    // keeps one case's answer out of the next.
    EXPECT_EQ(vs.repaint_after_ms, c.enabled ? std::optional<int>(0) : std::nullopt) << c.typed;
    vs.repaint_after_ms.reset();
    if (c.enabled) {
      EXPECT_EQ(services()[0].command, ServiceCommand::kRustDeskLaunch);
      EXPECT_EQ(services()[0].text, c.id);
    }
    EXPECT_EQ(rustdesk_id_valid(clean_rustdesk_id(c.typed)), c.enabled || c.typed != "12a") << c.typed;
    // While a start runs (the frame update marks it), the button stays off.
    ui.services.rustdesk.running = true;
    vs.actions.clear();
    ASSERT_TRUE(click(c.button, editor()));
    EXPECT_TRUE(services().empty());
    ui.services.rustdesk.running = false;
  }
}

TEST_F(ServiceEditor, DisabledRowsAreInertAndProvidersOpenWindows) {
  open("RustDesk");
  open("Osmium");
  open("CrossDesk");
  // The row stays open, so its button is still drawn and can be clicked, but must send nothing.
  vs.service_list.entries[1].enabled = false;  // RustDesk
  ASSERT_TRUE(click("打开本机 RustDesk", editor()));
  ASSERT_TRUE(click("打开 CrossDesk 节点", editor()));
  ASSERT_TRUE(click("打开 Osmium 节点", editor()));
  ASSERT_TRUE(click("保存选择与顺序", editor()));
  std::vector<std::pair<ServiceCommand, std::string>> got;
  for (const auto& s : services()) got.emplace_back(s.command, s.text);
  // The requests follow the order of the clicks, not of the rows, and the RustDesk click is
  // missing from them.
  EXPECT_EQ(got, (std::vector<std::pair<ServiceCommand, std::string>>{{ServiceCommand::kOpenProvider, "crossdesk"},
                                                                       {ServiceCommand::kOpenProvider, "osmium"},
                                                                       {ServiceCommand::kSaveList, ""}}));
}

}  // namespace
}  // namespace jx::service_list_editor_test
