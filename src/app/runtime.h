#pragma once
// The process-wide context of the program: built once by `run_program` and passed down to the
// window and the application object. Tests build their own and install fakes in it (a clock,
// host facilities, an opener, HTTPS trust). What stays process-wide outside it: the log with its
// line limiter, the registry of background threads and the signal links' relay-probe hook.

#include <atomic>
#include <string_view>
#include <functional>
#include <memory>
#include <string>

#include "app/shell_links.h"
#include "connect/process_defaults.h"
#include "base/clock.h"
#include "base/thread.h"
#include "net/http_client.h"
#include "services/outside_programs.h"
#include "services/tailscale.h"
#include "session/host_shared.h"

namespace jx {

struct Runtime {
  // Raised once by the exit. The session tick, the NAT probe, the directory fetches, the account
  // worker and the relay usage queries watch it; other background work does not. The exit joins only the
  // threads `shell.threads` owns (within its budget); the rest are left to end with the process.
  StopFlag stop = make_stop_flag();
  // The one clock the program's timed behaviour reads, handed to every part that times
  // something; the machine's clock, which is never destroyed, so threads still winding down at
  // the exit may read it. Tests point it at a fake before the parts are made.
  Clock* clock = &machine_clock();
  // The facilities host sessions use (capturer, injector, clipboard, tools); empty members take
  // this machine's facility.
  HostEnvironment host_environment;
  // The program's one clipboard, capture exclusion and file-transfer hub, shared with the
  // connection manager.
  std::shared_ptr<ProcessFacilities> facilities =
      std::make_shared<ProcessFacilities>([this]() -> Clock& { return *clock; });
  // Trust and time limit of the program's HTTPS requests; the shipped program keeps the
  // defaults (system store, 15 s), tests and harnesses name their own authority.
  HttpsSettings https;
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
