#pragma once
// The services list editor: the ordered rows of built-in outside services and signal nodes with
// their check boxes, drag handles and bodies, the address field, the dialling choice and the
// save button. Drawn by the settings section "服务器与第三方服务"; edits `ViewState::service_list`
// in memory, and only the save (an action) writes files. UI thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/ui_state.h"

namespace jx {

struct ViewState;

inline constexpr std::string_view kServiceAddressInvalid = "请输入有效的澄岚信令主机名或 IP，可带端口";

// "添加节点": the typed address normalised and lower-cased is enabled in place or appended; a
// text that does not parse leaves everything as typed and gives the toast.
void add_service_node(ViewState& vs);

// The index the dragged row belongs at for the pointer's height `pointer_y`.
size_t drag_target_index(const ServiceDrag& drag, float pointer_y);

// One frame of the editor.
void service_list_editor(const UiState& ui, ViewState& vs);

}  // namespace jx
