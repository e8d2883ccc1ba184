#include "frame_harness.h"

#include "views/widgets.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace jx::testing {

FrameHarness::FrameHarness(ImVec2 display) {
  forget_noted_items();
  forget_drawn_texts();
  record_drawn_texts(true);
  context_ = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = display;
  io.DeltaTime = 1.0f / 60.0f;
  io.Fonts->AddFontDefault();
  unsigned char* pixels = nullptr;
  int w = 0;
  int h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
  // Key indices as the GLFW backend stores them: GLFW key codes.
  const int glfw_keys[ImGuiKey_COUNT] = {
      GLFW_KEY_TAB,       GLFW_KEY_LEFT,  GLFW_KEY_RIGHT,  GLFW_KEY_UP,       GLFW_KEY_DOWN,   GLFW_KEY_PAGE_UP,
      GLFW_KEY_PAGE_DOWN, GLFW_KEY_HOME,  GLFW_KEY_END,    GLFW_KEY_INSERT,   GLFW_KEY_DELETE, GLFW_KEY_BACKSPACE,
      GLFW_KEY_SPACE,     GLFW_KEY_ENTER, GLFW_KEY_ESCAPE, GLFW_KEY_KP_ENTER, GLFW_KEY_A,      GLFW_KEY_C,
      GLFW_KEY_V,         GLFW_KEY_X,     GLFW_KEY_Y,      GLFW_KEY_Z};
  for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = glfw_keys[k];
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
}

FrameHarness::~FrameHarness() {
  record_drawn_texts(false);
  forget_drawn_texts();
  ImGui::DestroyContext(context_);
}

void FrameHarness::frame(const std::function<void()>& draw) {
  ImGui::SetCurrentContext(context_);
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
    if (texts[i].text == text) return i;
  }
  return std::nullopt;
}

}  // namespace jx::testing
