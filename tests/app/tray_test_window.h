#pragma once
// Shared by the shell's headless-frame tests: a window that records what the frame update did
// to it, and one frame of the application in the shared headless context
// (support/headless_imgui.h).

#include <imgui.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "support/headless_imgui.h"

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

// One frame of `app` on `window`, in the current (headless) ImGui context.
inline void app_frame(App& app, WindowPort& window, GuiContext& gui) {
  ImGui::NewFrame();
  app.update(window, gui);
  ImGui::Render();
}

}  // namespace jx::testing
