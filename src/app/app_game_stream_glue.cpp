// The game-streaming sections of the settings page as the application runs them: the outside
// world they use comes from the runtime, their state lives in the application object.

#include "app/app.h"
#include "base/clock.h"

namespace jx {

void App::init_game_stream() {
  game_stream.programs.install_dirs = runtime.programs.install_dirs;
  game_stream.programs.program_dir = runtime.programs.program_dir;
  game_stream.repaint = [this] {
    if (repaint_handle) repaint_handle->request_repaint_after(0);
  };
  game_stream.open_url = [this](const std::string& url) { (void)runtime.open_link(url); };
}

void App::prepare_game_stream_sections() {
  prepare_moonlight_section(moonlight_section, ui.node_profiles, game_stream);
  prepare_sunshine_section(sunshine_section, game_stream);
  views.draw_moonlight_section = [this] {
    moonlight_settings_section(views, moonlight_section, ui.node_profiles, ui.video_settings);
  };
  views.draw_sunshine_section = [this] { sunshine_host_settings(views, sunshine_section, default_clock().monotonic_ms()); };
}

void App::serve_game_stream_sections() {
  views.draw_moonlight_section = nullptr;
  views.draw_sunshine_section = nullptr;
  serve_moonlight_section(moonlight_section, ui.node_profiles, ui.video_settings, game_stream);
  serve_sunshine_section(sunshine_section, game_stream);
}

}  // namespace jx
