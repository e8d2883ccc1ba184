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
// Called from any thread: background jobs ask for repaints when they finish.
class RecordingRepaint final : public RepaintHandle {
 public:
  void request_repaint_after(int delay_ms) override {
    std::lock_guard lock(mutex_);
    delays_.push_back(delay_ms);
  }
  std::vector<int> take_delays() {
    std::lock_guard lock(mutex_);
    return std::exchange(delays_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<int> delays_;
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
  std::vector<int> take_delays() { return repaint_->take_delays(); }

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
    // A registration the manager dropped may still run on the background joiner: from here on
    // it returns without touching this fixture's clock.
    {
      std::lock_guard lock(fake_registry->mutex);
      fake_registry->fixture_gone = true;
    }
    imgui.reset();
  }

  // Every registration succeeds at once on a fake signal link of `latency_ms`; the links stay up
  // until the test ends. Returns the count of registrations made. A registration the manager
  // drops is handed to the background joiner and may still run after the test, so what the
  // registration touches is shared with it rather than kept on the test's stack.
  std::atomic<int>& fake_registrations(uint32_t latency_ms) {
    ConnectionManagerAccess::state(app->connection).signal.register_body = [shared = fake_registry, latency_ms](
                                        const SignalRegistrationInputs& inputs, const StopFlag&) -> RegistrationOutcome {
      std::lock_guard lock(shared->mutex);
      if (shared->fixture_gone) return Error("测试已结束");
      test::FakeSignalLink link = test::make_fake_signal_link(inputs.selection.addresses.front(), 21116, latency_ms);
      SignalPoolSetup setup;
      setup.selection = inputs.selection;
      setup.clock = inputs.clock;
      auto pool = std::make_unique<SignalPool>(std::move(link.connection), std::move(setup));
      shared->links.push_back(std::move(link));
      ++shared->count;
      return pool;
    };
    return fake_registry->count;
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
  // What the fake registrations share with their bodies.
  struct FakeRegistrations {
    std::mutex mutex;
    std::vector<test::FakeSignalLink> links;  // under `mutex`
    bool fixture_gone = false;                // under `mutex`
    std::atomic<int> count{0};
  };
  std::shared_ptr<FakeRegistrations> fake_registry = std::make_shared<FakeRegistrations>();
};

}  // namespace jx
