// The game-streaming sections of the settings page as the application runs them: the outside
// world they use comes from the runtime, their state lives in the application object.

#include "app/app.h"
#include "base/clock.h"
#include "views/moonlight_session.h"

namespace jx {

// Ties the settings page's game-streaming sections and the session's Moonlight job to the
// application's runtime, connection and views. The environment filled here is handed to each later
// step, so it has to be set up before them. Around the drawing, the sections are prepared and get
// their draw callbacks, then the callbacks are cleared and the sections served. The Moonlight job
// is started from a recorded click and polled until its outcome arrives.
void App::init_game_stream() {
  game_stream.programs.install_dirs = runtime.programs.install_dirs;
  game_stream.programs.program_dir = runtime.programs.program_dir;
  game_stream.open_url = [this](const std::string& url) { (void)runtime.open_link(url); };
  game_stream.workers = game_stream_jobs.workers();
  game_stream.clock = runtime.clock;
}

void App::prepare_game_stream_sections() {
  prepare_moonlight_section(moonlight_section, ui.node_profiles, game_stream);
  prepare_sunshine_section(sunshine_section, game_stream);
  // Both callbacks capture `this` and read the profiles, settings and clock when they are called,
  // so they see the state at drawing time.
  views.draw_moonlight_section = [this] {
    moonlight_settings_section(views, moonlight_section, ui.node_profiles, connection.status().video_settings);
  };
  views.draw_sunshine_section = [this] { sunshine_host_settings(views, sunshine_section, runtime.clock->monotonic_ms()); };
}

void App::serve_game_stream_sections() {
  views.draw_moonlight_section = nullptr;
  views.draw_sunshine_section = nullptr;
  serve_moonlight_section(moonlight_section, ui.node_profiles, connection.status().video_settings, game_stream);
  serve_sunshine_section(sunshine_section, game_stream);
}

void App::poll_game_stream_job() {
  const std::optional<SessionInfo>& session_info = connection.status().session_info;
  // With no session the tag is 0, so a job started under tag 5000 no longer matches once its
  // session has ended and is dropped without a toast.
  const int64_t session_tag = session_info ? session_info->since_ms : 0;
  if (moonlight_job) {
    // Both sides stay 0 without a viewer, which leaves the picture's aspect unknown to the launch.
    uint32_t width = 0;
    uint32_t height = 0;
    if (ViewerSessionSlot* viewer = connection.viewer()) {
      viewer->session->shared()->frame.with([&](const RemoteFrame& frame) {
        width = frame.width;
        height = frame.height;
        return 0;
      });
    }
    if (std::optional<std::string> toast =
            poll_moonlight_job(moonlight_job, session_tag, connection.status().video_settings, width, height, game_stream)) {
      show_toast(ui, *toast);
    }
  }
  // Set after the poll, so the row stops showing a running job in the same pass that took its
  // outcome.
  views.moonlight_job_running = moonlight_job.has_value();
}

void App::start_game_stream_job() {
  // The click is consumed before the checks; one that arrives while a job runs or without a
  // session is discarded, not kept for later.
  const uint8_t clicked = std::exchange(views.moonlight_row_request, 0);
  if (clicked == 0 || moonlight_job) return;
  ViewerSessionSlot* viewer = connection.viewer();
  const std::optional<SessionInfo>& session_info = connection.status().session_info;
  if (!viewer || !session_info) return;
  const Status started =
      start_moonlight_job(moonlight_job, static_cast<MoonlightRowRequest>(clicked), session_info->since_ms,
                          ui.node_profiles, viewer->session->stream_handle(), "127.0.0.1", game_stream);
  if (!started.ok()) show_toast(ui, started.error().text);
}

}  // namespace jx
