/*
 * Runs view code in whole ImGui frames without a real window and lets tests ask what was drawn.
 * The input helpers change the io state first and then run a frame, so the views meet the input in
 * that frame. A click by name relies on a rectangle noted by an earlier frame.
 */
#include "frame_harness.h"

#include "views/widgets.h"

namespace jx::testing {

FrameHarness::FrameHarness(ImVec2 display) : imgui_(display) {
  // Both records live outside the harness, so leftovers of an earlier test would otherwise pass
  // for items and texts of this one.
  forget_noted_items();
  forget_drawn_texts();
  record_drawn_texts(true);
}

FrameHarness::~FrameHarness() {
  record_drawn_texts(false);
  forget_drawn_texts();
}

void FrameHarness::frame(const std::function<void()>& draw) {
  ImGui::SetCurrentContext(imgui_.context());
  forget_drawn_texts();
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings |
                                    ImGuiWindowFlags_NoBringToFrontOnFocus);
  draw();
  ImGui::End();
  ImGui::Render();
}

void FrameHarness::click_at(ImVec2 point, const std::function<void()>& draw) {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = point;
  frame(draw);
  // Press and release need separate frames: ImGui compares the button with its state in the
  // previous frame.
  io.MouseDown[0] = true;
  frame(draw);
  io.MouseDown[0] = false;
  frame(draw);
}

bool FrameHarness::click(std::string_view name, const std::function<void()>& draw) {
  std::optional<ImRect> rect = item_rect(name);
  if (!rect) return false;
  click_at(rect->GetCenter(), draw);
  return true;
}

void FrameHarness::type(std::string_view text, const std::function<void()>& draw) {
  ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
  frame(draw);
}

void FrameHarness::press_key(ImGuiKey key, const std::function<void()>& draw) {
  ImGuiIO& io = ImGui::GetIO();
  // KeysDown is indexed by the backend's key number, which KeyMap supplies.
  io.KeysDown[io.KeyMap[key]] = true;
  frame(draw);
  io.KeysDown[io.KeyMap[key]] = false;
  frame(draw);
}

std::vector<std::string> drawn() {
  std::vector<std::string> texts;
  for (const DrawnText& t : drawn_texts()) texts.push_back(t.text);
  return texts;
}

bool drew(std::string_view text) { return drawn_index(text).has_value(); }

std::optional<DrawnText> find_drawn(std::string_view text) {
  std::optional<size_t> index = drawn_index(text);
  if (!index) return std::nullopt;
  return drawn_texts()[*index];
}

std::optional<size_t> drawn_index(std::string_view text) {
  const std::vector<DrawnText>& texts = drawn_texts();
  for (size_t i = 0; i < texts.size(); ++i) {
    // Whole strings are compared, and the first match wins.
    if (texts[i].text == text) return i;
  }
  return std::nullopt;
}

}  // namespace jx::testing
