#pragma once
// The frame update in headless ImGui frames (no GL): a fake window, a GUI that records repaint
// delays and texture calls, and a fixture holding an App made in a fresh data folder on a fake
// clock.

#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "base/clock.h"
#include "support/fake_clock.h"
#include "support/fake_signal_link.h"
#include "support/headless_imgui.h"
#include "support/test_env.h"
#include "support/connection_manager_access.h"

namespace jx {

class FakeWindow final : public WindowPort {
 public:
  bool close_requested() override { return false; }
  void cancel_close() override {}
  void hide() override { ++hides; }
  void show_and_focus() override { ++shows; }
  std::vector<std::string> take_dropped_files() override { return std::exchange(dropped, {}); }
  void minimise() override {}
  void toggle_maximise() override {}
  bool maximised() override { return false; }
  bool focused() override { return true; }
  void start_drag() override {}

  int hides = 0;
  int shows = 0;
  std::vector<std::string> dropped;
};

// Records every repaint delay and texture call; otherwise a GUI without a window.
class RecordingRepaint final : public RepaintHandle {
 public:
  void request_repaint_after(int delay_ms) override { delays.push_back(delay_ms); }
  std::vector<int> delays;
};

class RecordingGui final : public GuiContext {
 public:
  std::shared_ptr<RepaintHandle> repaint() override { return repaint_; }
  uint32_t max_texture_side() override { return 16384; }
  TextureId load_texture(std::string_view name, const CapturedFrame& picture) override {
    loads.emplace_back(std::string(name), picture);
    return loads.size();
  }
  void replace_texture(TextureId texture, const CapturedFrame& picture) override {
    replaces.emplace_back(texture, picture);
  }
  void release_texture(TextureId) override { ++releases; }
  // The delays asked for since the last call.
  std::vector<int> take_delays() { return std::exchange(repaint_->delays, {}); }

  std::vector<std::pair<std::string, CapturedFrame>> loads;
  std::vector<std::pair<TextureId, CapturedFrame>> replaces;
  size_t releases = 0;

 private:
  std::shared_ptr<RecordingRepaint> repaint_ = std::make_shared<RecordingRepaint>();
};

class FrameUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime.clock = &clock;
    imgui.emplace();
    AppOptions options;
    options.install_fonts = false;
    app = App::create(runtime, options);
  }
  void TearDown() override {
    app.reset();
    imgui.reset();
  }

  // Every registration succeeds at once on a fake signal link of `latency_ms`, counted in
  // `registrations`; the links stay up until the test ends.
  void fake_registrations(std::atomic<int>& registrations, uint32_t latency_ms) {
    auto links = fake_links;
    auto links_mutex = fake_links_mutex;
    ConnectionManagerAccess::state(app->connection).signal.register_body = [&registrations, links, links_mutex, latency_ms](
                                        const SignalRegistrationInputs& inputs, const StopFlag&) -> RegistrationOutcome {
      test::FakeSignalLink link = test::make_fake_signal_link(inputs.selection.addresses.front(), 21116, latency_ms);
      SignalPoolSetup setup;
      setup.selection = inputs.selection;
      setup.clock = inputs.clock;
      auto pool = std::make_unique<SignalPool>(std::move(link.connection), std::move(setup));
      std::lock_guard lock(*links_mutex);
      links->push_back(std::move(link));
      ++registrations;
      return pool;
    };
  }

  void frame() {
    ImGui::NewFrame();
    app->update(window, gui);
    ImGui::Render();
  }

  testing::ScopedLocalAppData data;
  std::optional<testing::HeadlessImGui> imgui;
  FakeClock clock{1'000'000};
  Runtime runtime;
  RecordingGui gui;
  FakeWindow window;
  std::unique_ptr<App> app;
  std::shared_ptr<std::vector<test::FakeSignalLink>> fake_links =
      std::make_shared<std::vector<test::FakeSignalLink>>();
  std::shared_ptr<std::mutex> fake_links_mutex = std::make_shared<std::mutex>();
};

}  // namespace jx
