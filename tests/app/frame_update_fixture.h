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
#include "base/thread.h"
#include "store/node_profiles.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/fake_signal_link.h"
#include "support/headless_imgui.h"
#include "support/test_env.h"
#include "support/connect_fixture.h"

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
    node.close();
    // The application's jobs that were still running (a tailnet address refresh reads the
    // runtime's clock as it ends) are joined in the background: the runtime must outlive them.
    EXPECT_TRUE(wait_background_threads(testing::kGenerousWaitMs));
    imgui.reset();
  }

  // Every registration succeeds at once on a fake signal link of `latency_ms` (see
  // `testing::FakeNode`). Returns the count of registrations made.
  std::atomic<int>& fake_registrations(uint32_t latency_ms) {
    node.serve(app->connection, latency_ms);
    return node.registrations();
  }
  std::vector<std::string> registered_addresses() const { return node.registered_addresses(); }
  bool node_delivers(SignalEvent event) { return node.delivers(std::move(event)); }
  // Registers on a fake node ("node-a:21116", the active profile) and runs frames until the link
  // is online.
  void go_online() {
    NodeProfile profile;
    profile.name = "家里";
    profile.signals = {"node-a:21116"};
    ASSERT_TRUE(save_node_profile(profile).ok());
    fake_registrations(5);
    // After the first frame's start (without a profile), the chip's refresh registers.
    if (app->shell.signal_started) app->steps.signal_reload = true;
    ASSERT_TRUE(testing::eventually([&] {
      frame();
      return app->connection.status().signal.online;
    }));
  }
  // A request through the node from 书房电脑 (123456789) with the current one-time password, as
  // session `session_id`; the next pass shows it.
  bool node_asks(uint64_t session_id = 5) { return node.asks(session_id, app->connection.status().one_time_password); }

  void frame() {
    ImGui::NewFrame();
    app->update(window, gui);
    ImGui::Render();
  }

  testing::ScopedLocalAppData data;
  std::optional<testing::HeadlessImGui> imgui;
  // Lasting: a viewer session retired off the application lock may end after the test.
  testing::LastingFakeClock lasting_clock{1'000'000};
  FakeClock& clock = *lasting_clock;
  Runtime runtime;
  RecordingGui gui;
  FakeWindow window;
  std::unique_ptr<App> app;
  testing::FakeNode node;
};

}  // namespace jx
