#pragma once
// Headless frames of the real frame update (no GL) with a fake window, for tests of the shell:
// a fresh data folder, a fake clock, a font atlas, and helpers that click noted items, type and
// press keys the way the GLFW backend feeds them.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "app/app.h"
#include "base/thread.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/headless_imgui.h"
#include "support/test_env.h"
#include "views/widgets.h"

namespace jx::testing {

class FakeShellWindow final : public WindowPort {
 public:
  bool close_requested() override { return false; }
  void cancel_close() override {}
  void hide() override {}
  void show_and_focus() override {}
  std::vector<std::string> take_dropped_files() override { return {}; }
  void minimise() override {}
  void toggle_maximise() override {}
  bool maximised() override { return false; }
  bool focused() override { return true; }
  void start_drag() override {}
  bool minimised() override { return is_minimised; }
  void focus() override { ++focus_requests; }

  bool is_minimised = false;
  int focus_requests = 0;
};

class AppFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    imgui.emplace();
    forget_noted_items();
    runtime.clock = &clock.clock();
  }
  void TearDown() override {
    app.reset();
    // Jobs still running when the application went are joined in the background; they may read
    // the runtime's clock as they end.
    EXPECT_TRUE(wait_background_threads(testing::kGenerousWaitMs));
    imgui.reset();
  }

  // Builds the application from the data folder as it is now (a restart when one existed).
  void start() {
    app.reset();
    AppOptions options;
    options.install_fonts = false;
    app = App::create(runtime, options);
  }
  void frame() {
    ImGui::NewFrame();
    app->update(window, gui);
    ImGui::Render();
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  // Presses and releases the left button over a noted item, then lets two frames pass (a card
  // gives the keyboard focus back to its field over them).
  void click(std::string_view item) {
    std::optional<ImRect> rect = item_rect(item);
    ASSERT_TRUE(rect) << item;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = rect->GetCenter();
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frames(3);
  }
  void type(std::string_view text) {
    ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
    frame();
  }
  void press(int glfw_key) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[glfw_key] = true;
    frame();
    io.KeysDown[glfw_key] = false;
    frame();
  }
  // Names of the windows drawn in the last frame (the toolkit's implicit one left out).
  static std::set<std::string> drawn_windows() {
    std::set<std::string> names;
    for (ImGuiWindow* w : GImGui->Windows) {
      if (w->WasActive && !std::string_view(w->Name).starts_with("Debug##")) names.insert(w->Name);
    }
    return names;
  }

  ScopedLocalAppData data;
  std::optional<HeadlessImGui> imgui;
  LastingFakeClock clock;
  Runtime runtime;
  NullGuiContext gui;
  FakeShellWindow window;
  std::unique_ptr<App> app;
};

}  // namespace jx::testing
