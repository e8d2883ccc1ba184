#pragma once
// The one way an outside feature (account, Tailscale, RustDesk, game streaming, relay usage,
// the file send's picker …) plugs into the
// application: a controller that owns its jobs (a `FeatureController`), publishes one report
// value for its views in `UiState::services`, and carries out the actions its views emit. The
// application holds them in one list and wires each the same way: `attach` once when it is
// built, `poll` at the start of every frame, `publish` before the drawing, `run` for each action
// after it, and the ordered exit stops and joins its workers. UI thread, under the application
// lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_workers.h"
#include "base/repaint.h"
#include "model/outside_services.h"
#include "model/ui_state.h"
#include "session/sunshine_stream.h"
#include "views/ui_action.h"
#include "views/view_state.h"

namespace jx {

struct Runtime;

// The viewer session as the features that ride on it see it.
struct OutsideSessionLink {
  int64_t session_tag = 0;  // the session's start instant
  SunshineStreamHandle stream;
  uint32_t picture_width = 0;  // the last picture's size; 0 before the first
  uint32_t picture_height = 0;
};

// What a frame tells the outside features.
struct OutsideFrame {
  const UiState& ui;
  // The window's handle, which the jobs a feature starts ask for a frame with; may be none.
  std::shared_ptr<RepaintHandle> repaint;
  // The running viewer session, read when a feature asks (none outside one).
  std::function<std::optional<OutsideSessionLink>()> session;
  // The views' state as this frame draws it (what the user typed), and whether the main pages
  // are drawn in it: no lock card, session page or outgoing attempt stands in front of them.
  const ViewState* views = nullptr;
  bool main_pages_drawn = false;
};

// What a feature asks of the window after taking its reports in or carrying out an action.
struct OutsideEffects {
  std::vector<std::string> toasts;
  std::vector<std::string> open_urls;  // web addresses for the browser
  bool show_window = false;
  bool repaint = false;

  void merge(OutsideEffects other) {
    for (std::string& toast : other.toasts) toasts.push_back(std::move(toast));
    for (std::string& url : other.open_urls) open_urls.push_back(std::move(url));
    show_window = show_window || other.show_window;
    repaint = repaint || other.repaint;
  }
};

class OutsideFeature : public FeatureController {
 public:
  using FeatureController::FeatureController;

  // Once, when the application is built: takes what it needs of the runtime (programs, clock,
  // opener). The runtime outlives the feature.
  virtual void attach(Runtime& runtime) { (void)runtime; }
  // At the start of every frame: takes in what its jobs reported since the last frame.
  virtual OutsideEffects poll(const OutsideFrame& frame) = 0;
  // Before the drawing: writes its report into the views' copy.
  virtual void publish(ServiceRows& rows) const = 0;
  // Carries out `action` when it is one of this feature's views'; nullopt when it is not.
  virtual std::optional<OutsideEffects> run(const UiAction& action, const OutsideFrame& frame) = 0;
};

}  // namespace jx
