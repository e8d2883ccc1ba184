/*
 * Runs the installed Tailscale client to read its state, to log in, and to keep a cached list of
 * this machine's addresses. Each status reading searches for the program again, runs it within
 * size and time limits and parses the output. The login thread starts "up" only when a first
 * reading shows it is needed, then polls the state, and each way out passes through end_login_run.
 * The cache answers from memory under its mutex, while a refresh reads the client without holding
 * it.
 */
#include "services/tailscale.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/peer_text.h"
#include "base/thread.h"
#include "platform/process_launcher.h"

namespace jx {
namespace {

constexpr int kLoginEndWaitMs = 5000;

// Empty parts are kept: ":/bin" gives "" and "/bin". The candidate walk later skips the empty ones
// because they are not absolute.
std::vector<std::string> split_path(std::string_view text) {
  std::vector<std::string> entries;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    entries.emplace_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return entries;
    start = colon + 1;
  }
}

// Compares folders component by component, ignoring "." parts and a trailing separator.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto normal = [](const std::filesystem::path& p) {
    std::filesystem::path n = p.lexically_normal();
    // "/opt/x/" has an empty last part, so its parent "/opt/x" is used; the root stays as it is.
    // The comparison is textual and does not resolve symbolic links.
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
  };
  return normal(a) == normal(b);
}

// Ends the run: the "up" process is ended and reaped, then the outcome is sent once.
void end_login_run(std::unique_ptr<LaunchedProcess> up, Result<TailscaleStatus> outcome, bool login,
                   Sender<TailscaleLoginEvent>& events, RepaintHandle* repaint) {
  // Null when the run ended before "up" was started.
  if (up) {
    up->terminate();
    if (!up->wait_for_exit(kLoginEndWaitMs)) {
      up->kill();
      // This wait has no limit, so the outcome is not sent until the exit has been seen.
      while (!up->wait_for_exit(100)) {
      }
    }
  }
  (void)events.try_send(TailscaleLoginEnded{std::move(outcome), login});
  if (repaint) repaint->request_repaint_after(0);
}

}  // namespace

TailscaleCandidates tailscale_candidates(const OutsidePrograms& programs) {
  TailscaleCandidates candidates;
  candidates.install_dirs = programs.install_dirs;
  // A search path given by the caller replaces the PATH variable, which is then not read.
  if (programs.search_path) {
    candidates.path_entries = split_path(*programs.search_path);
  } else if (const char* path = std::getenv("PATH")) {
    candidates.path_entries = split_path(path);
  }
  std::error_code error;
  std::filesystem::path current = std::filesystem::current_path(error);
  if (!error) candidates.current_dir = std::move(current);
  return candidates;
}

std::optional<std::filesystem::path> next_tailscale_candidate(TailscaleCandidates& candidates) {
  while (candidates.next < candidates.install_dirs.size() + candidates.path_entries.size()) {
    // One index runs over both lists: with 2 install folders, 0 and 1 select those and 2 selects
    // the first PATH entry. It advances before the tests below, so a skipped entry is not visited
    // again.
    const size_t index = candidates.next++;
    if (index < candidates.install_dirs.size()) return candidates.install_dirs[index] / "tailscale";
    const std::filesystem::path entry = candidates.path_entries[index - candidates.install_dirs.size()];
    if (!entry.is_absolute()) continue;
    if (candidates.current_dir && same_folder(entry, *candidates.current_dir)) continue;
    return entry / "tailscale";
  }
  return std::nullopt;
}

Result<std::filesystem::path> find_tailscale_exe(const OutsidePrograms& programs) {
  TailscaleCandidates candidates = tailscale_candidates(programs);
  while (std::optional<std::filesystem::path> candidate = next_tailscale_candidate(candidates)) {
    if (is_absolute_regular_file(*candidate)) return *candidate;
  }
  return Error(kTailscaleNotFound, ErrorKind::kNotFound);
}

Result<TailscaleStatus> read_tailscale_status(const OutsidePrograms& programs) {
  Result<std::filesystem::path> program = find_tailscale_exe(programs);
  if (!program.ok()) return program.error();
  Result<CapturedRun> run = run_captured({program->string(), {"status", "--json"}, {}}, kTailscaleStatusMaxBytes,
                                         programs.tailscale_status_timeout_ms);
  if (!run.ok()) return run.error();
  // Either flag means the output may be incomplete, so it is not parsed.
  if (run->timed_out || run->truncated) return Error(kTailscaleStatusUnreadable);
  return parse_tailscale_status(run->output);
}

namespace {
bool stopped(const TailscaleLoginTiming& timing) { return timing.stop && timing.stop->load(); }
}  // namespace

void tailscale_login_thread(const OutsidePrograms& programs, bool login, Sender<TailscaleLoginEvent> events,
                            std::shared_ptr<RepaintHandle> repaint, TailscaleLoginTiming timing) {
  Result<TailscaleStatus> first = read_tailscale_status(programs);
  // An unreadable state, a plain refresh and a client already running all end here, with this
  // first reading as the outcome.
  if (!first.ok() || !login || first->backend_state == "Running") {
    end_login_run(nullptr, std::move(first), login, events, repaint.get());
    return;
  }
  Result<std::filesystem::path> program = find_tailscale_exe(programs);
  if (!program.ok()) {
    end_login_run(nullptr, program.error(), login, events, repaint.get());
    return;
  }
  LaunchSpec spec{program->string(), {"up", "--timeout=3m"}, {}};
  Result<std::unique_ptr<LaunchedProcess>> started = launch_process(spec);
  if (!started.ok()) {
    end_login_run(nullptr, started.error(), login, events, repaint.get());
    return;
  }
  std::unique_ptr<LaunchedProcess> up = std::move(started.value());
  Clock& clock = *timing.clock;
  // Counted from after the launch. The default of 185 s is 5 s longer than the 3 minutes given to
  // "up", which leaves room to see the client give up by itself.
  const int64_t deadline = clock.monotonic_ms() + timing.deadline_ms;
  std::optional<std::string> last_url;
  for (;;) {
    Result<TailscaleStatus> status = read_tailscale_status(programs);
    if (!status.ok() || status->backend_state == "Running") {
      end_login_run(std::move(up), std::move(status), login, events, repaint.get());
      return;
    }
    // The client can report the same address on each poll; comparing with the last one keeps
    // repeats from being sent.
    if (status->auth_url && status->auth_url != last_url) {
      last_url = status->auth_url;
      if (events.try_send(TailscaleAuthUrl{*last_url}) == SendStatus::kClosed) {
        end_login_run(std::move(up), Error(kTailscaleLoginDropped), login, events, repaint.get());
        return;
      }
      if (repaint) repaint->request_repaint_after(0);
    }
    // Tested after the reading, so a state that has just turned to "Running" still counts as
    // success at the deadline.
    if (clock.monotonic_ms() >= deadline) {
      end_login_run(std::move(up), Error(kTailscaleLoginTimedOut), login, events, repaint.get());
      return;
    }
    // Ending with code 0 does not end the run: the state may still turn to "Running".
    if (std::optional<int> code = up->exit_code(); code && *code != 0) {
      end_login_run(std::move(up), Error(kTailscaleLoginIncomplete), login, events, repaint.get());
      return;
    }
    // The pause between polls, cut short by the stop.
    for (int waited = 0; waited < timing.poll_ms && !stopped(timing); waited += 20) {
      // Sleeps in slices of at most 20 ms so that a stop is noticed soon: a poll_ms of 50 gives
      // 20, 20 and 10.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, timing.poll_ms - waited)));
    }
    if (stopped(timing)) {
      end_login_run(std::move(up), Error(kTailscaleLoginDropped), login, events, repaint.get());
      return;
    }
  }
}

std::vector<IpAddress> TailscaleAddressCache::cached_tailscale_addresses() {
  std::lock_guard lock(mutex_);
  const int64_t now = clock_().monotonic_ms();
  // Division drops the fraction: an age of 29,999 ms counts as 29 and is still fresh, 30,000 ms
  // counts as 30 and is stale.
  const bool stale = !updated_at_ms_ || (now - *updated_at_ms_) / 1000 > kTailscaleCacheSeconds;
  if (!refreshing_ && stale) {
    // A refresh waiting to run does not keep the cache alive; if the cache is gone by then, it
    // does nothing.
    std::weak_ptr<TailscaleAddressCache> weak = weak_from_this();
    auto refresh = [weak] {
      if (std::shared_ptr<TailscaleAddressCache> cache = weak.lock()) cache->tailscale_addresses_thread();
    };
    // The mutex is held here, so a quick refresh cannot clear the flag before it is set. For the
    // same reason a starter must not run the refresh inline: its body takes this mutex and would
    // deadlock. A failed start leaves the flag false, and the next call tries again.
    refreshing_ = starter_ ? starter_(refresh).ok() : spawn_background("jx-tailscale-addresses", refresh).ok();
  }
  return addresses_;
}

void TailscaleAddressCache::set_refresh_starter(RefreshStarter starter) {
  std::lock_guard lock(mutex_);
  starter_ = std::move(starter);
}

// The new stamp puts off the next refresh, but one already running will overwrite these addresses
// when it finishes.
void TailscaleAddressCache::store_tailscale_addresses(std::vector<IpAddress> addresses) {
  std::lock_guard lock(mutex_);
  addresses_ = std::move(addresses);
  updated_at_ms_ = clock_().monotonic_ms();
}

bool TailscaleAddressCache::refreshing() const {
  std::lock_guard lock(mutex_);
  return refreshing_;
}

void TailscaleAddressCache::tailscale_addresses_thread() {
  // Read before the lock is taken, so that callers of the cache do not wait for the client.
  Result<TailscaleStatus> status = reader_();
  // A failed reading empties the list and is stamped like a good one, so the next attempt waits
  // until the list is stale again.
  std::vector<IpAddress> addresses = status.ok() ? std::move(status->addresses) : std::vector<IpAddress>{};
  std::lock_guard lock(mutex_);
  addresses_ = std::move(addresses);
  updated_at_ms_ = clock_().monotonic_ms();
  refreshing_ = false;
}

}  // namespace jx
