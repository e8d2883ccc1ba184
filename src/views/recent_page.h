#pragma once
// The recent records page ("最近记录"): every recent connection in the groups "今天" and "更早",
// a click reconnects through `request_connect`, and the two-click "清空记录". Main thread only;
// the list's file is deleted by the frame update (`action::ClearRecent`).

#include <string_view>
#include <vector>

#include "model/ui_state.h"
#include "views/view_state.h"

namespace jx {

inline constexpr std::string_view kClearRecentHintToast = "再点一次「确认清空」将删除全部记录";

// The recent list split into its two groups, each in list order. "今天" takes the entries whose
// time text is exactly "刚刚", "今天" or "2 小时前"; every other one (every HH:MM the store
// writes) goes to "更早".
struct RecentGroups {
  std::vector<RecentConnection> today;
  std::vector<RecentConnection> earlier;
};
RecentGroups split_recent_groups(const std::vector<RecentConnection>& entries);

void recent_page(const UiState& ui, ViewState& vs);

}  // namespace jx
