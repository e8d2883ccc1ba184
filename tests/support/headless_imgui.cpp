/*
 * Sets up an ImGui context that can run frames with no window behind it. The constructor remembers
 * the context that was current and the destructor puts it back, so nested instances must go away
 * in reverse order of creation.
 */
#include "support/headless_imgui.h"

#include <cfloat>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace jx::testing {

HeadlessImGui::HeadlessImGui(ImVec2 display, Fonts fonts)
    : previous_(ImGui::GetCurrentContext()), context_(ImGui::CreateContext()) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = display;
  io.DeltaTime = 1.0f / 60.0f;
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  // Listed in the order of ImGuiKey_, because the loop below pairs the entries by position.
  const int glfw_keys[ImGuiKey_COUNT] = {
      GLFW_KEY_TAB,       GLFW_KEY_LEFT,  GLFW_KEY_RIGHT,  GLFW_KEY_UP,       GLFW_KEY_DOWN,   GLFW_KEY_PAGE_UP,
      GLFW_KEY_PAGE_DOWN, GLFW_KEY_HOME,  GLFW_KEY_END,    GLFW_KEY_INSERT,   GLFW_KEY_DELETE, GLFW_KEY_BACKSPACE,
      GLFW_KEY_SPACE,     GLFW_KEY_ENTER, GLFW_KEY_ESCAPE, GLFW_KEY_KP_ENTER, GLFW_KEY_A,      GLFW_KEY_C,
      GLFW_KEY_V,         GLFW_KEY_X,     GLFW_KEY_Y,      GLFW_KEY_Z};
  for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = glfw_keys[k];
  if (fonts == Fonts::kNone) return;
  io.Fonts->AddFontDefault();
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  // A made-up id: nothing here uploads the pixels to a texture.
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
}

HeadlessImGui::~HeadlessImGui() {
  ImGui::DestroyContext(context_);
  ImGui::SetCurrentContext(previous_);
}

}  // namespace jx::testing
