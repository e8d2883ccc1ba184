#pragma once
// Shared by the shell's headless-frame tests: a window that records what the frame update did
// to it, and an ImGui context with a built font atlas for frames without GL.

#include <imgui.h>

#include <string>
#include <vector>

#include "app/app.h"

namespace jx::testing {

class RecordingWindowPort final : public WindowPort {
 public:
  bool close_requested() override { return close; }
  void cancel_close() override {
    close = false;
    ++cancels;
  }
  void hide() override { ++hides; }
  void show_and_focus() override { ++shows; }
  std::vector<std::string> take_dropped_files() override { return {}; }
  void minimise() override {}
  void toggle_maximise() override {}
  bool maximised() override { return false; }
  bool focused() override { return true; }
  void start_drag() override {}

  bool close = false;  // a close request waits for the next frame
  int cancels = 0;
  int hides = 0;
  int shows = 0;
};

// An ImGui context of 1000 × 660 with its font atlas built; destroyed with the object.
class HeadlessImGui {
 public:
  HeadlessImGui() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1000, 660);
    io.DeltaTime = 1.0f / 60;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  ~HeadlessImGui() { ImGui::DestroyContext(); }
  HeadlessImGui(const HeadlessImGui&) = delete;
  HeadlessImGui& operator=(const HeadlessImGui&) = delete;

  // One frame of `app` on `window`.
  static void frame(App& app, WindowPort& window, GuiContext& gui) {
    ImGui::NewFrame();
    app.update(window, gui);
    ImGui::Render();
  }
};

}  // namespace jx::testing
