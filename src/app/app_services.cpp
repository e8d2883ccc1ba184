// The services list's effects: its save, the provider windows and web links; and the Tailscale
// and RustDesk controllers as outside features (their jobs, their reports taken in when the frame
// polls them, their rows' commands). UI thread, under the application lock; the jobs run on the
// controllers' workers and report through channels taken in once per frame.

#include <chrono>
#include <memory>
#include <thread>

#include "app/app_services.h"

#include "app/app.h"
#include "app/runtime.h"
#include "services/provider_window.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "platform/process_launcher.h"
#include "services/rustdesk.h"
#include "services/service_list_save.h"
#include "services/tailscale.h"
#include "views/service_rows.h"

namespace jx {
namespace {

// Keeps one job per outside program, with the held receiver (`run_`, `start_`) as the busy mark
// that refuses a second start and the row's `running` flag following it for the view. A click
// reaches `run`, which calls `start`; a worker then sends into the channel, and `poll` in a later
// frame takes at most one message, edits the row and turns the rest into effects for the window.
// `attach` has to come first, since `run` declines its commands until the programs are known. The
// `App` methods at the end carry out the service commands that go through neither controller.
constexpr std::string_view kTailscaleBrowserLogin = "请在浏览器完成 Tailscale 登录";
constexpr std::string_view kTailscaleConnected = "已连接 tailnet · {} 台在线设备";
constexpr std::string_view kTailscaleState = "Tailscale 状态：{}";
constexpr std::string_view kTailscaleReadEnded = "Tailscale 状态读取已结束";
constexpr std::string_view kRustDeskThreadFailed = "无法启动 RustDesk：{}";

}  // namespace

// Does not wait. A sign-in address leaves the run going, an end event or a closed channel finishes
// it, and an empty channel changes nothing and asks for no repaint. A login that needs the browser
// therefore takes at least two calls, one for the address and one for the end.
TailscaleUpdate TailscaleController::take_report(TailscaleAddressCache& addresses) {
  TailscaleUpdate update;
  if (!run_) return update;
  Received<TailscaleLoginEvent> got = run_->try_recv();
  if (got.ok()) {
    update.repaint = true;
    if (auto* url = std::get_if<TailscaleAuthUrl>(&*got.value)) {
      update.open_url = url->url;
      row_.status_text = std::string(kTailscaleBrowserLogin);
      return update;
    }
    // What is not an address must be the end event; a further kind added to the variant would make
    // this `std::get` throw.
    TailscaleLoginEnded& ended = std::get<TailscaleLoginEnded>(*got.value);
    // Dropped before the outcome is looked at, so that whichever branch follows, the next `start`
    // is accepted.
    run_.reset();
    row_.running = false;
    // Cleared for each kind of end, so a failure or a stopped client does not go on showing
    // devices from an earlier run.
    row_.peers.clear();
    if (!ended.outcome.ok()) {
      row_.status_text = ended.outcome.error().text;
    } else if (ended.outcome->backend_state == "Running") {
      // Only a running client's addresses reach the cache; the other ends leave its contents as
      // they were.
      addresses.store_tailscale_addresses(ended.outcome->addresses);
      row_.peers = ended.outcome->peers;
      // A plain refresh also ends here but must not bring the window forward.
      update.show_window = ended.login;
      // Counts the peers just stored: three of them give "已连接 tailnet · 3 台在线设备".
      row_.status_text = format_text(kTailscaleConnected, {std::to_string(row_.peers.size())});
    } else {
      row_.status_text = format_text(kTailscaleState, {ended.outcome->backend_state});
    }
  } else if (got.status == RecvStatus::kDisconnected) {
    // The sender went away without an end event. Without this branch the row would stay busy and
    // `start` would refuse from then on.
    run_.reset();
    row_.running = false;
    row_.status_text = std::string(kTailscaleReadEnded);
    update.repaint = true;
  }
  return update;
}

void TailscaleController::start(bool login, const OutsidePrograms& programs,
                                std::shared_ptr<RepaintHandle> repaint) {
  if (run_) return;  // one run at a time
  Result<Receiver<TailscaleLoginEvent>> started = start_job<TailscaleLoginEvent>(
      "jx-tailscale-login", repaint,
      [programs, login, timing = timing_](const StopFlag& stop, JobReports<TailscaleLoginEvent>& reports) mutable {
        // The stop flag is known only once the job runs, so it goes into the lambda's own copy of
        // the timing; `timing_` stays with the UI thread.
        timing.stop = stop;
        tailscale_login_thread(programs, login, std::move(reports.sender()), reports.repaint(), timing);
      });
  // `run_` is still empty here, so the user can simply try again.
  if (!started.ok()) {
    row_.running = false;
    row_.status_text = started.error().text;
    return;
  }
  row_.running = true;
  row_.status_text = std::string(login ? kTailscaleLoginStarted : kTailscaleRefreshStarted);
  run_ = std::move(started).value();
}

void TailscaleController::serve_address_refresh(TailscaleAddressCache& addresses) const {
  // The shared cache keeps the starter and may outlive this controller. A strong pointer would
  // keep the workers alive with it; with a weak one, a late refresh gets the error below.
  std::weak_ptr<Workers> weak = workers();
  addresses.set_refresh_starter([weak](std::function<void()> refresh) -> Status {
    std::shared_ptr<Workers> owner = weak.lock();
    if (!owner) return Error("Tailscale 控制器已结束");
    // The stop flag is not handed on, so a refresh that has begun runs to its own end.
    return owner->start("jx-tailscale-addresses", [refresh = std::move(refresh)](const StopFlag&) { refresh(); });
  });
}

// The returned text covers only a thread that could not start; a launch that fails later is
// reported by `take_report`.
std::optional<std::string> RustDeskController::start(std::string id, const OutsidePrograms& programs,
                                                     std::shared_ptr<RepaintHandle> repaint) {
  if (start_) return std::nullopt;  // one start at a time
  Result<Receiver<Status>> started = start_job<Status>(
      "jx-rustdesk-launch", std::move(repaint),
      [programs, id = std::move(id)](const StopFlag&, JobReports<Status>& reports) mutable {
        rustdesk_launch_thread(programs, std::move(reports.sender()), std::move(id), reports.repaint());
      });
  if (!started.ok()) {
    row_.running = false;
    return format_text(kRustDeskThreadFailed, {started.error().text});
  }
  row_.running = true;
  start_ = std::move(started).value();
  return std::nullopt;
}

// A successful launch ends without a toast: the row just becomes usable again.
std::optional<std::string> RustDeskController::take_report() {
  if (!start_) return std::nullopt;
  Received<Status> got = start_->try_recv();
  if (got.ok()) {
    start_.reset();
    row_.running = false;
    // There are two levels: `got.ok()` says that a message arrived, `got.value->ok()` whether the
    // launch it reports succeeded.
    if (!got.value->ok()) return format_text(kRustDeskFailedToast, {got.value->error().text});
  } else if (got.status == RecvStatus::kDisconnected) {
    start_.reset();
    row_.running = false;
    return std::string(kRustDeskInterruptedToast);
  }
  return std::nullopt;
}

void RustDeskController::adopt_for_testing(Receiver<Status> receiver) {
  start_ = std::move(receiver);
  row_.running = true;
}

void TailscaleController::attach(Runtime& runtime) {
  timing_.clock = runtime.clock;
  // Only the address is kept, so the runtime must outlive this controller. Each job gets a copy of
  // the programs, so a later change reaches the next start but not a running one.
  programs_ = &runtime.programs;
  addresses_ = runtime.tailscale_addresses;
  serve_address_refresh(*addresses_);
}

OutsideEffects TailscaleController::poll(const OutsideFrame& frame) {
  (void)frame;
  OutsideEffects effects;
  if (!addresses_) return effects;
  TailscaleUpdate update = take_report(*addresses_);
  if (update.open_url) effects.open_urls.push_back(std::move(*update.open_url));
  effects.show_window = update.show_window;
  effects.repaint = update.repaint;
  return effects;
}

std::optional<OutsideEffects> TailscaleController::run(const UiAction& action, const OutsideFrame& frame) {
  const auto* request = std::get_if<action::Service>(&action);
  // An empty optional means the action was not taken here, unlike the empty effects below, which
  // mean it was.
  if (!request || !programs_) return std::nullopt;
  if (request->command != action::ServiceCommand::kTailscaleLogin &&
      request->command != action::ServiceCommand::kTailscaleRefresh) {
    return std::nullopt;
  }
  start(request->command == action::ServiceCommand::kTailscaleLogin, *programs_, frame.repaint);
  // Also the answer when `start` refused because a run is going on: the command still counts as
  // handled.
  return OutsideEffects{};
}

void RustDeskController::attach(Runtime& runtime) { programs_ = &runtime.programs; }

OutsideEffects RustDeskController::poll(const OutsideFrame& frame) {
  (void)frame;
  OutsideEffects effects;
  if (std::optional<std::string> toast = take_report()) effects.toasts.push_back(std::move(*toast));
  return effects;
}

std::optional<OutsideEffects> RustDeskController::run(const UiAction& action, const OutsideFrame& frame) {
  const auto* request = std::get_if<action::Service>(&action);
  if (!request || request->command != action::ServiceCommand::kRustDeskLaunch || !programs_) return std::nullopt;
  OutsideEffects effects;
  if (std::optional<std::string> toast = start(request->text, *programs_, frame.repaint)) {
    effects.toasts.push_back(std::move(*toast));
  }
  return effects;
}

void App::open_link(std::string_view url) {
  // A link that fails to open is only logged, while a provider window that fails to open below
  // gives a toast.
  if (Status opened = runtime.open_link(url); !opened.ok()) log_line(opened.error().text);
}

void App::run_service_action(const action::Service& request) {
  switch (request.command) {
    case action::ServiceCommand::kSaveList:
      save_service_list(views.service_list, ui);
      break;
    case action::ServiceCommand::kTailscaleLogin:
    case action::ServiceCommand::kTailscaleRefresh:
    case action::ServiceCommand::kRustDeskLaunch:
      break;  // the Tailscale and RustDesk controllers' own (`App::run_outside_action`)
    case action::ServiceCommand::kOpenProvider: {
      // Each click starts another window (this program with "--provider-window"), which ends
      // when this program exits or dies.
      const Status opened = provider_program.empty() ? open_provider_window(request.text)
                                                     : start_provider_window_process(provider_program, request.text);
      if (!opened.ok()) show_toast(ui, opened.error().text);
      break;
    }
    case action::ServiceCommand::kOpenLink:
      open_link(request.text);
      break;
  }
}

}  // namespace jx
