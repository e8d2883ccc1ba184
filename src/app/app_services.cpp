// The services list's effects: its save, the Tailscale login and refresh runs, the RustDesk
// start, the provider windows and web links; and, at their place in the frame, the reports of
// the Tailscale and RustDesk workers. UI thread, under the application lock; the workers run on
// their own threads and report through channels polled once per frame.

#include <chrono>
#include <memory>
#include <thread>

#include "app/app.h"
#include "services/provider_window.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "platform/process_launcher.h"
#include "services/rustdesk.h"
#include "services/service_list_save.h"
#include "services/tailscale.h"

namespace jx {
namespace {

constexpr std::string_view kTailscaleBrowserLogin = "请在浏览器完成 Tailscale 登录";
constexpr std::string_view kTailscaleConnected = "已连接 tailnet · {} 台在线设备";
constexpr std::string_view kTailscaleState = "Tailscale 状态：{}";
constexpr std::string_view kTailscaleReadEnded = "Tailscale 状态读取已结束";
constexpr std::string_view kRustDeskThreadFailed = "无法启动 RustDesk：{}";

}  // namespace

void App::open_link(std::string_view url) {
  if (Status opened = runtime.open_link(url); !opened.ok()) log_line(opened.error().text);
}

void App::run_service_action(const action::Service& request) {
  switch (request.command) {
    case action::ServiceCommand::kSaveList:
      save_service_list(ui);
      break;
    case action::ServiceCommand::kTailscaleLogin:
    case action::ServiceCommand::kTailscaleRefresh: {
      if (tailscale_login_rx) return;  // one run at a time
      const bool login = request.command == action::ServiceCommand::kTailscaleLogin;
      auto [sender, receiver] = make_channel<TailscaleLoginEvent>();
      Status started = service_workers->start(
          "jx-tailscale-login", [programs = runtime.programs, login, sender = std::move(sender), repaint = repaint_handle,
                                 timing = tailscale_timing](const StopFlag& stop) mutable {
            timing.stop = stop;
            tailscale_login_thread(programs, login, std::move(sender), repaint, timing);
          });
      if (!started.ok()) {
        ui.tailscale_running = false;
        ui.tailscale_status_text = started.error().text;
        return;
      }
      ui.tailscale_running = true;
      tailscale_login_rx = std::move(receiver);
      break;
    }
    case action::ServiceCommand::kRustDeskLaunch: {
      if (rustdesk_launch_rx) return;  // one start at a time
      auto [sender, receiver] = make_channel<Status>();
      Status started = service_workers->start(
          "rustdesk-launch", [programs = runtime.programs, sender = std::move(sender), id = request.text,
                              repaint = repaint_handle](const StopFlag&) mutable {
            rustdesk_launch_thread(programs, std::move(sender), std::move(id), repaint);
          });
      if (!started.ok()) {
        ui.rustdesk_running = false;
        show_toast(ui, format_text(kRustDeskThreadFailed, {started.error().text}));
        return;
      }
      ui.rustdesk_running = true;
      rustdesk_launch_rx = std::move(receiver);
      break;
    }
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

void App::poll_outside_services(WindowPort& window, GuiContext& gui) {
  // The Tailscale run: one report per frame.
  if (tailscale_login_rx) {
    Received<TailscaleLoginEvent> got = tailscale_login_rx->try_recv();
    if (got.ok()) {
      if (auto* url = std::get_if<TailscaleAuthUrl>(&*got.value)) {
        open_link(url->url);
        ui.tailscale_status_text = std::string(kTailscaleBrowserLogin);
        gui.repaint()->request_repaint_after(0);
      } else {
        TailscaleLoginEnded& ended = std::get<TailscaleLoginEnded>(*got.value);
        tailscale_login_rx.reset();
        ui.tailscale_running = false;
        ui.tailscale_peers.clear();
        if (!ended.outcome.ok()) {
          ui.tailscale_status_text = ended.outcome.error().text;
        } else if (ended.outcome->backend_state == "Running") {
          runtime.tailscale_addresses->store_tailscale_addresses(ended.outcome->addresses);
          ui.tailscale_peers = ended.outcome->peers;
          if (ended.login) window.show_and_focus();
          ui.tailscale_status_text = format_text(kTailscaleConnected, {std::to_string(ui.tailscale_peers.size())});
        } else {
          ui.tailscale_status_text = format_text(kTailscaleState, {ended.outcome->backend_state});
        }
      }
    } else if (got.status == RecvStatus::kDisconnected) {
      tailscale_login_rx.reset();
      ui.tailscale_running = false;
      ui.tailscale_status_text = std::string(kTailscaleReadEnded);
    }
  }
  // The RustDesk start.
  if (rustdesk_launch_rx) {
    Received<Status> got = rustdesk_launch_rx->try_recv();
    if (got.ok()) {
      rustdesk_launch_rx.reset();
      ui.rustdesk_running = false;
      if (!got.value->ok()) show_toast(ui, format_text(kRustDeskFailedToast, {got.value->error().text}));
    } else if (got.status == RecvStatus::kDisconnected) {
      rustdesk_launch_rx.reset();
      ui.rustdesk_running = false;
      show_toast(ui, kRustDeskInterruptedToast);
    }
  }
}

}  // namespace jx
