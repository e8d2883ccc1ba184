/*
 * Draws the panel for stored node profiles and turns what the user does there into a profile to
 * apply or into actions for other parts of the program. Each frame it first takes in the
 * background jobs' notices, then draws the card, the import row, the open preview and the share
 * row. A typed text, an import result or the active profile enters the form through one loader,
 * which fills the editor texts. While a preview is drawn, its address lists are rebuilt from those
 * texts, so the texts and not the lists hold the edited state. A profile chosen or applied during
 * the frame is held back and emitted once, after the drawing.
 */
#include "views/node_profile_panel.h"

#include <algorithm>
#include <utility>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "base/text.h"
#include "base/ui_thread.h"
#include "proto/endpoint.h"
#include "views/theme.h"
#include "views/view_state.h"
#include "views/widgets.h"

namespace jx {
namespace {

// The separator goes only between items, so an empty list gives an empty string and {"a", "b"}
// with "\n" gives "a\nb" without a trailing line break. `editor_lines` splits such a text back
// into the same lines, as long as these are trimmed and not empty.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Text that is not valid UTF-8 comes back untrimmed, so `trim_unicode` is only ever given valid
// input here.
std::string_view trimmed_view(std::string_view text) {
  return is_valid_utf8(text) ? trim_unicode(text) : text;
}

// The non-empty trimmed lines of an editor text.
std::vector<std::string> editor_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (true) {
    const size_t end = text.find('\n');
    const std::string_view line = trimmed_view(text.substr(0, end));
    if (!line.empty()) lines.emplace_back(line);
    // The last line has no '\n': `end` is npos and `substr` has taken the whole rest. The break
    // must come before `remove_prefix`, since npos + 1 wraps to 0 and the loop would never end.
    // "a\n\n b" gives "a" and "b".
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The two kinds that are chosen together with a signal or relay address; the preview shows
// `policy.address` only for these.
bool has_address(WirePolicyKind kind) {
  return kind == WirePolicyKind::kLockedSignal || kind == WirePolicyKind::kForcedRelay;
}

// Call it right before the next item. It first joins the current row, because only then does the
// available width tell what is left of that row, and breaks to a new one if `next_width` does not
// fit.
void same_line_wrapping(float next_width) {
  ImGui::SameLine();
  if (ImGui::GetContentRegionAvail().x < next_width) ImGui::NewLine();
}

// Text width, the frame padding on both sides and one item spacing as a margin. The end pointer is
// passed because a string_view need not be null-terminated.
float button_width(std::string_view label) {
  return ImGui::CalcTextSize(label.data(), label.data() + label.size()).x + ImGui::GetStyle().FramePadding.x * 2 +
         ImGui::GetStyle().ItemSpacing.x;
}

// Card: label, the drop-down of stored profiles, the policy's kind name and, compact, the way
// to the settings page. Returns the profile chosen in this frame, if any.
std::optional<NodeProfile> active_profile_card(const UiState& ui, ViewState& vs, const Palette& p, bool compact) {
  std::optional<NodeProfile> chosen;
  // `ui.node_profiles` must not be empty here; `node_profile_panel` checks that before calling.
  // The first stored profile is the active one.
  const NodeProfile& active = ui.node_profiles.front();
  ImGui::AlignTextToFramePadding();
  sized_text("节点配置", 13, p.text);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(std::min(220.0f, std::max(80.0f, ImGui::GetContentRegionAvail().x)));
  if (ImGui::BeginCombo("##active-profile", active.name.c_str())) {
    for (size_t i = 0; i < ui.node_profiles.size(); ++i) {
      const NodeProfile& stored = ui.node_profiles[i];
      const bool is_active = stored == active;
      // The index as ID keeps entries apart even if two profiles have the same name.
      ImGui::PushID(static_cast<int>(i));
      // Picking the entry that is already active leaves `chosen` empty, so no needless apply
      // follows.
      if (ImGui::Selectable(stored.name.c_str(), is_active) && !is_active) chosen = stored;
      note_last_item("profile-choice-" + stored.name);
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  note_last_item("active-profile");
  same_line_wrapping(60);
  sized_text(policy_kind_name(active.policy.kind), 11.5f, p.text_tertiary);
  if (compact) {
    same_line_wrapping(button_width("管理配置"));
    if (noted_button("管理配置")) emit(vs, action::ShowPage{MainPage::kSettings});
  }
  return chosen;
}

void import_row(ViewState& vs, const ProfileJobsRow& jobs) {
  NodeProfilePanel& panel = vs.profile_panel;
  ImGui::SetNextItemWidth(220);
  ImGui::InputTextWithHint("##profile-import", "信令地址或邀请链接", &panel.import_text);
  note_last_item("profile-import");
  const bool idle = !jobs.import_running;
  same_line_wrapping(button_width("预览配置"));
  // This button stays outside the disabled block: it works on the typed text at once and needs no
  // job, so it can be used while an import runs. A text that cannot be read closes an open preview
  // and shows the error.
  if (noted_button("预览配置")) load_profile_into_form(panel, preview_from_typed_text(panel.import_text));
  // One import at a time: the four buttons below are greyed out while a job runs, and `idle` is
  // tested again before the action is emitted.
  ImGui::BeginDisabled(!idle);
  using Source = action::ProfileImportSource;
  static constexpr std::pair<const char*, Source> kButtons[] = {
      {"粘贴链接", Source::kClipboard},
      {"扫屏幕二维码", Source::kScreen},
      {"扫描二维码图片", Source::kPictureFile},
      {"导入文件", Source::kJsonFile},
  };
  for (const auto& [label, source] : kButtons) {
    same_line_wrapping(button_width(label));
    if (noted_button(label) && idle) emit(vs, action::ImportProfile{source});
    // The hover test refers to the button just drawn, so it has to follow it directly. The flag
    // lets the tooltip appear even while the button is disabled.
    if (source == Source::kScreen && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
      ImGui::SetTooltip("读取当前屏幕中的节点二维码，预览后应用");
    }
  }
  ImGui::EndDisabled();
}

// The preview and its editor; returns the profile to apply when "应用此配置" was clicked.
std::optional<NodeProfile> preview_section(const UiState& ui, ViewState& vs, const Palette& p) {
  NodeProfilePanel& panel = vs.profile_panel;
  // The caller must have checked that `panel.preview` holds a profile. The reference is valid
  // until the preview is reset.
  NodeProfile& preview = *panel.preview;
  ImGui::AlignTextToFramePadding();
  sized_text("配置名称", 13, p.text);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(std::min(260.0f, std::max(80.0f, ImGui::GetContentRegionAvail().x)));
  ImGui::InputText("##profile-name", &preview.name);
  note_last_item("profile-name");
  // These two summary lines show the lists as they were last rebuilt; an edit made below in this
  // frame appears here in the next one.
  sized_text_wrapped("信令：" + join(preview.signals, "、"), 12.5f, p.text);
  if (!preview.relays.empty()) sized_text_wrapped("中继：" + join(preview.relays, "、"), 12.5f, p.text);
  if (ImGui::CollapsingHeader("编辑节点地址")) {
    const float width = std::max(120.0f, ImGui::GetContentRegionAvail().x);
    sized_text("信令地址（每行一个）", 12, p.text_secondary);
    ImGui::InputTextMultiline("##profile-signals", &panel.signals_text, ImVec2(width, 64));
    note_last_item("profile-signals");
    sized_text("中继地址（含端口）", 12, p.text_secondary);
    ImGui::InputTextMultiline("##profile-relays", &panel.relays_text, ImVec2(width, 48));
    note_last_item("profile-relays");
    sized_text("Sunshine 候选地址（同一主机，每行一个）", 12, p.text_secondary);
    ImGui::InputTextMultiline("##profile-sunshine", &panel.sunshine_text, ImVec2(width, 48));
    note_last_item("profile-sunshine");
  }
  // Runs after the editors and before the policy choices and the apply button, so both work with
  // what was typed in this frame. It also runs while the editor is folded, where the unchanged
  // texts give the same lists again.
  rebuild_preview_lists(panel);

  ImGui::AlignTextToFramePadding();
  sized_text("连接策略", 13, p.text);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(std::min(260.0f, std::max(80.0f, ImGui::GetContentRegionAvail().x)));
  // Copied into a std::string because `BeginCombo` needs a null-terminated text.
  const std::string face(policy_kind_name(preview.policy.kind));
  if (ImGui::BeginCombo("##profile-policy", face.c_str())) {
    auto choice = [&](const std::string& label, WirePolicy policy) {
      if (ImGui::Selectable(label.c_str(), preview.policy == policy)) preview.policy = policy;
    };
    choice("自动", {WirePolicyKind::kAutomatic, {}});
    choice("按顺序", {WirePolicyKind::kOrdered, {}});
    // One entry for each address in the rebuilt lists: with two signals and one relay the
    // drop-down has 2 + 2 + 1 = 5 entries.
    for (const std::string& signal : preview.signals) choice("锁定信令 " + signal, {WirePolicyKind::kLockedSignal, signal});
    for (const std::string& relay : preview.relays) choice("强制中继 " + relay, {WirePolicyKind::kForcedRelay, relay});
    ImGui::EndCombo();
  }
  note_last_item("profile-policy");
  if (has_address(preview.policy.kind)) sized_text(preview.policy.address, 12, p.text_secondary);
  // The notice appears when a stored profile has the same name but differs in content; an
  // identical one needs no warning. The break keeps it to one line however many match.
  for (const NodeProfile& stored : ui.node_profiles) {
    if (stored.name == preview.name && !(stored == preview)) {
      sized_text(kSameNameNotice, 11.5f, p.text_tertiary);
      break;
    }
  }
  // Returns a copy and leaves the preview open; closing it is not done here.
  if (noted_button("应用此配置")) return preview;
  ImGui::SameLine();
  // This destroys the profile that `preview` refers to, so nothing after this line may use that
  // reference. The editor texts stay until the next load or reset.
  if (ImGui::SmallButton("取消预览")) panel.preview.reset();
  note_last_item("取消预览");
  return std::nullopt;
}

// The link, QR and export actions carry the active profile, not the one in the preview. Editing
// loads the active profile into the form; as the preview is drawn before this row, it shows in the
// next frame.
void share_row(ViewState& vs, const NodeProfile& active, const ProfileJobsRow& jobs) {
  NodeProfilePanel& panel = vs.profile_panel;
  if (noted_button("编辑当前配置")) load_profile_into_form(panel, active);
  same_line_wrapping(button_width("复制邀请链接"));
  if (noted_button("复制邀请链接")) emit(vs, action::CopyProfileLink{active});
  same_line_wrapping(button_width("分享二维码"));
  if (noted_button("分享二维码")) emit(vs, action::ToggleProfileQr{active});
  same_line_wrapping(button_width("导出文件"));
  ImGui::BeginDisabled(jobs.export_running);
  if (noted_button("导出文件") && !jobs.export_running) emit(vs, action::ExportProfile{active});
  ImGui::EndDisabled();
}

}  // namespace

std::string_view policy_kind_name(WirePolicyKind kind) {
  switch (kind) {
    case WirePolicyKind::kAutomatic: return "自动";
    case WirePolicyKind::kOrdered: return "按顺序";
    case WirePolicyKind::kLockedSignal: return "锁定信令";
    case WirePolicyKind::kForcedRelay: return "强制中继";
  }
  // Reached only by a value outside the enumerators; it is then named like the automatic kind.
  return "自动";
}

Result<NodeProfile> preview_from_typed_text(std::string_view text) {
  const std::string_view t = trimmed_view(text);
  // The prefixes are tested on the trimmed text, so leading blanks before "{" do not matter. An
  // empty text falls through to the address check.
  if (!t.empty() && (t.starts_with("{") || t.starts_with("chenglan://"))) return parse_profile_text(t);
  std::optional<std::string> address = normalize_server_addr(t);
  if (!address) return Error(kTypedImportInvalid);
  return prepare_signal_settings(*address, SignalSelection{{*address}, false});
}

void load_profile_into_form(NodeProfilePanel& panel, Result<NodeProfile> result) {
  // The old preview goes first, so after an error none is open. The error path leaves the editor
  // texts as they were, which does no harm since they are read only while a preview exists.
  panel.preview.reset();
  if (!result.ok()) {
    panel.message = result.error().text;
    return;
  }
  NodeProfile profile = std::move(result.value());
  // The texts have to be filled before `profile` is moved into the panel, because its lists are
  // not usable afterwards.
  panel.signals_text = join(profile.signals, "\n");
  panel.relays_text = join(profile.relays, "\n");
  panel.sunshine_text = join(profile.sunshine_hosts, "\n");
  panel.preview = std::move(profile);
  panel.message.clear();
}

void rebuild_preview_lists(NodeProfilePanel& panel) {
  if (!panel.preview) return;
  NodeProfile& preview = *panel.preview;
  preview.signals = editor_lines(panel.signals_text);
  // A line that cannot be normalised yet stays as typed, so a half-finished address does not
  // vanish. Only the list changes; the editor text is never rewritten under the user's cursor.
  // Relay lines are just trimmed.
  for (std::string& line : preview.signals) {
    if (std::optional<std::string> address = normalize_server_addr(line)) line = std::move(*address);
  }
  preview.relays = editor_lines(panel.relays_text);
  preview.sunshine_hosts = editor_lines(panel.sunshine_text);
  for (std::string& line : preview.sunshine_hosts) {
    // A line "host" without a port becomes "host:47989" in the list, through the default port
    // given here.
    if (std::optional<Endpoint> endpoint = parse_endpoint(line, kSunshineDefaultPort)) {
      line = endpoint->host + ":" + std::to_string(endpoint->port);
    }
  }
}

void reset_node_profile_panel(NodeProfilePanel& panel) {
  std::string message = std::move(panel.message);
  // If this fell back to 0, notices still present in the jobs' report would be taken in again at
  // the next draw, and an old import could reopen its preview.
  const uint64_t notices_taken = panel.notices_taken;
  panel = NodeProfilePanel{};
  panel.message = std::move(message);
  panel.notices_taken = notices_taken;
}

void take_profile_job_notices(const ProfileJobsRow& jobs, NodeProfilePanel& panel) {
  for (const ProfileJobNotice& notice : jobs.notices) {
    // The report is read-only and may hold the same notices frame after frame; the serial is what
    // keeps each from being handled twice. With 3 taken and serials 2, 3, 4, 5 in the list, only 4
    // and 5 are handled, and the later one decides the message line. Serials have to rise along
    // the list, as a lower one after a higher one is skipped.
    if (notice.serial <= panel.notices_taken) continue;
    panel.notices_taken = notice.serial;
    switch (notice.kind) {
      case ProfileJobNotice::Kind::kMessage: panel.message = notice.message; break;
      case ProfileJobNotice::Kind::kImported: load_profile_into_form(panel, notice.profile); break;
      // Going through the loader also closes an open preview, whereas a plain message leaves it
      // alone.
      case ProfileJobNotice::Kind::kImportFailed: load_profile_into_form(panel, Error(notice.message)); break;
    }
  }
}

void node_profile_panel(const UiState& ui, ViewState& vs, bool compact) {
  JX_ASSERT_UI_THREAD();
  const Palette& p = palette(vs.dark_theme);
  NodeProfilePanel& panel = vs.profile_panel;
  const ProfileJobsRow& jobs = ui.services.profile_jobs;
  // Before any drawing, so an import that has just finished is shown in this same frame.
  take_profile_job_notices(jobs, panel);
  std::optional<NodeProfile> pending;
  ImGui::PushID("node-profile-panel");
  if (ui.node_profiles.empty()) {
    sized_text("添加节点配置", 14, p.text);
    sized_text_wrapped("输入一个服务器地址即可开始。局域网可直接使用对方 IP 连接。", 11.5f, p.text_tertiary);
  } else if (std::optional<NodeProfile> chosen = active_profile_card(ui, vs, p, compact)) {
    pending = std::move(chosen);
  }
  // In compact form with a profile stored, an open preview is not drawn but stays in the panel
  // state.
  if (!compact || ui.node_profiles.empty()) {
    if (jobs.scan_running) {
      ImDrawList* painter = ImGui::GetWindowDrawList();
      const ImVec2 at = ImGui::GetCursorScreenPos();
      loading_spinner(painter, at.x + 8, at.y + 8, 6, p.accent, ImGui::GetTime());
      ImGui::Dummy(ImVec2(16, 16));
      // Keeps the spinner moving by asking for a repaint within 50 ms without delaying an earlier
      // request: unset gives 50, 200 gives 50, 16 stays 16.
      vs.repaint_after_ms = std::min(vs.repaint_after_ms.value_or(50), 50);
    }
    import_row(vs, jobs);
    if (panel.preview) {
      // Assigned after the card's choice, so an applied preview wins if both happen in one frame.
      if (std::optional<NodeProfile> applied = preview_section(ui, vs, p)) pending = std::move(applied);
    }
    if (!compact && !ui.node_profiles.empty()) {
      share_row(vs, ui.node_profiles.front(), jobs);
      if (panel.qr_texture) {
        // The code is square and fits the column: 500 available gives 320, 200 gives 200, and the
        // side never drops below 1.
        const float side = std::min(320.0f, std::max(1.0f, ImGui::GetContentRegionAvail().x));
        ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(*panel.qr_texture)), ImVec2(side, side));
        note_last_item("node-profile-qr");
      }
    }
  }
  if (!panel.message.empty()) sized_text_wrapped(panel.message, 12, p.text_secondary);
  // Emitted after all rows are drawn, so at most one apply leaves the panel per frame.
  if (pending) emit(vs, action::ApplyProfile{std::move(*pending)});
  ImGui::PopID();
}

}  // namespace jx
