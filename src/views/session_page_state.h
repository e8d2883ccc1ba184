#pragma once
// What the session page keeps from frame to frame for the session it shows: the buttons and keys
// the host holds from us, the last pointer position sent, and the cursor pictures of the
// overlay. It is replaced whole when another session is shown.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <imgui.h>

#include "model/remote_frame.h"
#include "views/key_map.h"

namespace jx {

// Held buttons (wire numbers, press order) and the last position sent.
struct PointerState {
  std::vector<uint32_t> held;
  int32_t last_x = 0;
  int32_t last_y = 0;
  std::optional<ImVec2> last_local;  // the local pointer position last seen over the window
  KeyForwarder keys;                 // keys the host holds from us
};

// The cursor picture last uploaded for one overlay slot.
struct CursorCache {
  bool inverting = false;
  uint64_t version = 0;
  int64_t x = 0;
  int64_t y = 0;
  const RemoteCursorShape* shape = nullptr;
  std::shared_ptr<const RemoteCursorShape> keep;
  ImTextureID texture = nullptr;
};

struct SessionPageState {
  ImGuiID session_id = 0;  // the ImGui id of the session the state belongs to
  PointerState pointer;
  std::map<ImGuiID, CursorCache> cursors;
};

}  // namespace jx
