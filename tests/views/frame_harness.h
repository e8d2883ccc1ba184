#pragma once

#include <variant>

#include "views/view_state.h"
#include "views/widgets.h"
// Headless ImGui frames for view tests, on the shared headless context (support/headless_imgui.h).
// Input is driven through the 1.86 io fields; clicks take a press frame and a release frame.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "support/headless_imgui.h"

namespace jx::testing {

class FrameHarness {
 public:
  explicit FrameHarness(ImVec2 display = ImVec2(1280, 800));
  ~FrameHarness();
  FrameHarness(const FrameHarness&) = delete;
  FrameHarness& operator=(const FrameHarness&) = delete;

  // One frame: `draw` runs inside a full-screen window "main".
  void frame(const std::function<void()>& draw);
  // Moves the pointer, presses and releases the left button over `name` (an item noted by the
  // views), running `draw` for each of the three frames. False when the item was never drawn.
  bool click(std::string_view name, const std::function<void()>& draw);
  void click_at(ImVec2 point, const std::function<void()>& draw);
  void type(std::string_view text, const std::function<void()>& draw);
  void press_key(ImGuiKey key, const std::function<void()>& draw);

 private:
  HeadlessImGui imgui_;
};

// The texts drawn in the last frame, in drawing order (the harness records them).
std::vector<std::string> drawn();
// Whether the last frame drew exactly `text`.
bool drew(std::string_view text);
// The first text of the last frame that equals `text`, with its rectangle and colour.
std::optional<DrawnText> find_drawn(std::string_view text);
// Position of `text` in the last frame's drawing order; none when it was not drawn.
std::optional<size_t> drawn_index(std::string_view text);

// The last action of type `A` the views appended, or null.
template <typename A>
const A* last_action(const ViewState& vs) {
  for (auto it = vs.actions.rbegin(); it != vs.actions.rend(); ++it) {
    if (const A* found = std::get_if<A>(&*it)) return found;
  }
  return nullptr;
}

// The page the views last asked to show; none when they asked for none.
inline std::optional<MainPage> asked_page(const ViewState& vs) {
  const action::ShowPage* page = last_action<action::ShowPage>(vs);
  return page ? std::optional<MainPage>(page->page) : std::nullopt;
}

// The text of the last toast the views asked for; none when they asked for none.
inline std::optional<std::string> asked_toast(const ViewState& vs) {
  const action::Toast* toast = last_action<action::Toast>(vs);
  return toast ? std::optional<std::string>(toast->text) : std::nullopt;
}

// The connect target the views last picked (for the password dialog); none when they picked none.
inline std::optional<ConnectRequest> asked_connect(const ViewState& vs) {
  const action::RequestConnect* connect = last_action<action::RequestConnect>(vs);
  return connect ? std::optional<ConnectRequest>(connect->request) : std::nullopt;
}

// Whether the views asked for the window command `command`.
inline bool asked_window(const ViewState& vs, action::WindowCommand command) {
  for (const UiAction& a : vs.actions) {
    if (const auto* w = std::get_if<action::Window>(&a); w && w->command == command) return true;
  }
  return false;
}

}  // namespace jx::testing
