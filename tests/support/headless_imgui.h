#pragma once
// An ImGui context for frames without a window or GL, shared by every headless-frame test:
// no settings file, a steady 60 frames a second, the pointer outside the screen, keys indexed
// by GLFW key codes as under the program's GLFW backend, and (unless asked otherwise) the
// default font's atlas built, so that frames can be drawn at once. The context becomes the
// current one; going away, it is destroyed and the context current before it comes back.

#include <imgui.h>

namespace jx::testing {

class HeadlessImGui {
 public:
  enum class Fonts {
    kBuilt,  // the default font, its atlas built
    kNone,   // an empty atlas, for tests that install their own fonts
  };

  explicit HeadlessImGui(ImVec2 display = ImVec2(1000, 660), Fonts fonts = Fonts::kBuilt);
  ~HeadlessImGui();
  HeadlessImGui(const HeadlessImGui&) = delete;
  HeadlessImGui& operator=(const HeadlessImGui&) = delete;

  ImGuiContext* context() const { return context_; }

 private:
  ImGuiContext* previous_ = nullptr;
  ImGuiContext* context_ = nullptr;
};

}  // namespace jx::testing
