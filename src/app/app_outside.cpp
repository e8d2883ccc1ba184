// The outside features as the application wires them: each the same way, from the one list
// `App::outside_features`.

#include "app/app.h"
#include "base/log.h"

namespace jx {

// Drives the outside features through two passes over the same list: a poll that applies and
// publishes for each feature, and a dispatch that offers an action until one feature claims it.
// Each pass builds one frame for all features. The frame's session link is a callable, so the
// viewer and picture size are looked up when a feature asks, and it gives nothing unless both a
// running viewer and session info exist.
OutsideFrame App::outside_frame() {
  return OutsideFrame{ui, repaint_handle, [this]() -> std::optional<OutsideSessionLink> {
                        std::optional<RunningViewer> viewer = connection.running_viewer();
                        const std::optional<SessionInfo>& session_info = connection.status().session_info;
                        if (!viewer || !session_info) return std::nullopt;
                        OutsideSessionLink link{session_info->since_ms, viewer->stream};
                        viewer->shared->frame.with([&](const RemoteFrame& frame) {
                          link.picture_width = frame.width;
                          link.picture_height = frame.height;
                          return 0;
                        });
                        return link;
                      },
                      &views, main_pages_drawn()};
}

bool App::main_pages_drawn() const {
  // As `draw` decides it.
  if (client_lock.effective()) return false;
  // A running session hides the main pages unless they were brought in front of it.
  if (ui.connection.session_info && !views.main_pages_in_session) return false;
  return ui.connection.connect_stage.none();
}

void App::apply_outside_effects(WindowPort& window, const OutsideEffects& effects) {
  for (const std::string& toast : effects.toasts) show_toast(ui, toast);
  for (const std::string& url : effects.open_urls) open_link(url);
  if (effects.show_window) window.show_and_focus();
  if (effects.repaint && repaint_handle) repaint_handle->request_repaint_after(0);
}

void App::poll_outside_features(WindowPort& window) {
  const OutsideFrame frame = outside_frame();
  for (OutsideFeature* feature : outside_features()) {
    // Effects are applied before the feature's rows are published, and before the next feature is
    // polled.
    apply_outside_effects(window, feature->poll(frame));
    feature->publish(ui.services);
  }
}

bool App::run_outside_action(WindowPort& window, const UiAction& action) {
  const OutsideFrame frame = outside_frame();
  for (OutsideFeature* feature : outside_features()) {
    // Empty effects still claim the action and end the search; only nullopt passes it on to the
    // next feature.
    if (std::optional<OutsideEffects> effects = feature->run(action, frame)) {
      apply_outside_effects(window, *effects);
      return true;
    }
  }
  return false;
}

}  // namespace jx
