#pragma once
// The process-wide context of the program: built once by `run_program` and passed down to the
// window, the application object and the threads they start. It replaces process-wide
// singletons: tests build their own and install fakes in it.

#include <atomic>
#include <string_view>
#include <functional>
#include <memory>
#include <string>

#include "app/shell_links.h"
#include "base/clock.h"
#include "base/thread.h"
#include "net/http_client.h"
#include "services/relay_usage.h"
#include "services/outside_programs.h"
#include "services/tailscale.h"
#include "session/host_shared.h"

namespace jx {

struct Runtime {
  // Set once when the program ends; every thread started through the runtime watches it.
  StopFlag stop = make_stop_flag();
  // The clock every timed behaviour reads.
  Clock* clock = &default_clock();
  // The facilities host sessions use (capturer, injector, clipboard, tools); empty members take
  // this machine's facility.
  HostEnvironment host_environment;
  // Trust and time limit of the program's HTTPS requests; the shipped program keeps the
  // defaults (system store, 15 s), tests and harnesses name their own authority.
  HttpsSettings https;
  // The relay usage queries started by the frame update; stopped with the program and joined
  // when the runtime goes (or by the exit through `relay_usage.stop_and_join()`).
  RelayUsageQueries relay_usage{stop};

  // Outside programs: where they are looked for and this machine's tailnet addresses as last read
  // (refreshed in the background from `programs`, on `clock`).
  OutsidePrograms programs = OutsidePrograms::for_this_process();
  std::shared_ptr<TailscaleAddressCache> tailscale_addresses = std::make_shared<TailscaleAddressCache>(
      [this] { return read_tailscale_status(programs); }, [this]() -> Clock& { return *clock; });

  // A second start asked to show the main window. Any thread may raise it.
  void request_wake() { wake_pending_.store(true); }
  // Clears the request; true when it was raised.
  bool take_wake() { return wake_pending_.exchange(false); }
  bool wake_pending() const { return wake_pending_.load(); }

  // The shell: tray, window wake-ups, link opener, exit request and the owned threads
  // (app/shell_links.h, app/tray.h, app/exit.h).
  ShellLinks shell;
  // Opens an http(s) address in the browser through `shell.opener`. Any thread.
  Status open_link(std::string_view url) { return shell.opener->open(url); }

 private:
  std::atomic<bool> wake_pending_{false};
};

}  // namespace jx
