#pragma once
// The remote control page ("远程控制"): the banner, the connect card, the allow-incoming card
// with this device's ID and codes, the shortcuts to the devices page, the three newest recent
// connections and the node-profile card. Main thread only; connects only through
// `request_connect`.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/ui_state.h"
#include "views/theme.h"
#include "views/view_state.h"

namespace jx {

inline constexpr uint16_t kDirectPort = 21118;

// `parse_endpoint` with the default port 21118, joined back as "{host}:{port}".
std::optional<std::string> normalize_direct_address(std::string_view text);
// Number of rows of the first group keyed "lan"; 0 without one.
size_t find_lan_entry(const std::vector<DeviceGroup>& groups);

// What a confirmed connect text asks for.
struct ConnectInputOutcome {
  enum class Kind { kNothing, kInvalidAddress, kConnect };
  Kind kind = Kind::kNothing;
  std::string target;  // kConnect: target and label
};
ConnectInputOutcome interpret_connect_input(std::string_view input);
// The "连接" button's accent (clickable) state for the typed text.
bool connect_button_enabled(std::string_view input);
// The avatar colour slot (0..3) of a name and the character drawn in it ("?" for empty names).
size_t avatar_colour_index(std::string_view name);
std::string avatar_text(std::string_view name);
// The route line under the connect field for the first node profile (none: no profile).
std::string_view route_policy_line(const std::vector<NodeProfile>& profiles);

void home_page(const UiState& ui, ViewState& vs);
void workspace_header(const UiState& ui, bool wide);
void connect_card(const UiState& ui, ViewState& vs, bool which);
bool icon_title_row(const Palette& p, const char* id, uint8_t icon, std::string_view title, std::string_view subtitle);
void recent_records_card(const UiState& ui, ViewState& vs);
// One recent connection's row content (avatar, name, "ID  ·  time  ·  ms" in `detail_font`,
// route badge) in a row starting at `row`, `w` wide, centred on `cy`; the caller draws the
// hover fill and takes the click.
void recent_row_content(ImDrawList* dl, const Palette& p, const RecentConnection& r, ImVec2 row, float w, float cy,
                        ImFont* detail_font);

// Seams for what later modules draw on this page; empty until they exist.
std::string account_subtitle(const AccountView& account);

}  // namespace jx
