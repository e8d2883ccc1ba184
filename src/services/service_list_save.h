#pragma once
// The services list's "保存选择与顺序": writes "service_list.json" and makes the enabled signal
// nodes, in list order and with the dialling choice, the active profile's signal list.

#include <string_view>

#include "model/ui_state.h"

namespace jx {

inline constexpr std::string_view kServiceListSaved = "服务配置已保存";
inline constexpr std::string_view kDefaultProfileName = "我的配置";

// Saves `list` (the list as edited); every outcome is one toast in `ui`. A change of the
// signal selection sets `profiles_reload_requested` for the frame update. UI thread.
void save_service_list(ServiceListState& list, UiState& ui);

}  // namespace jx
