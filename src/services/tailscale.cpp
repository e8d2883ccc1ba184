#include "services/tailscale.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/thread.h"
#include "platform/process_launcher.h"

namespace jx {
namespace {

constexpr int kLoginEndWaitMs = 5000;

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
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
  };
  return normal(a) == normal(b);
}

std::optional<IpAddress> overlay_address(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  std::optional<IpAddress> address = parse_ip_address(value.get<std::string>());
  if (!address || classify_ip_scope(*address) != IpScope::kOverlay) return std::nullopt;
  return address;
}

// The name under `key` without its trailing dots; none when that leaves nothing.
std::optional<std::string> nonempty_name(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string name = it->get<std::string>();
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

std::string peer_name(const nlohmann::json& peer) {
  return nonempty_name(peer, "HostName")
      .value_or(nonempty_name(peer, "DNSName").value_or(std::string(kTailscaleUnnamedPeer)));
}

// IPv4 before IPv6; within a family by the address bytes.
bool address_before(const IpAddress& a, const IpAddress& b) {
  if (a.index() != b.index()) return a.index() < b.index();
  if (const auto* v4 = std::get_if<Ipv4Address>(&a)) return v4->octets < std::get<Ipv4Address>(b).octets;
  return std::get<Ipv6Address>(a).octets < std::get<Ipv6Address>(b).octets;
}

Clock& clock_of(const TailscaleLoginTiming& timing) { return timing.clock ? *timing.clock : default_clock(); }

// Ends the run: the "up" process is ended and reaped, then the outcome is sent once.
void end_login_run(std::unique_ptr<LaunchedProcess> up, Result<TailscaleStatus> outcome, bool login,
                   Sender<TailscaleLoginEvent>& events, RepaintHandle* repaint) {
  if (up) {
    up->terminate();
    if (!up->wait_for_exit(kLoginEndWaitMs)) {
      up->kill();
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

Result<TailscaleStatus> parse_tailscale_status(std::string_view json) {
  const nlohmann::json root = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return Error(kTailscaleStatusUnreadable);
  auto state = root.find("BackendState");
  if (state == root.end() || !state->is_string()) return Error(kTailscaleStatusUnreadable);
  TailscaleStatus status;
  status.backend_state = state->get<std::string>();
  if (auto url = root.find("AuthURL"); url != root.end() && url->is_string()) {
    const std::string text = url->get<std::string>();
    if (text.size() >= kTailscaleLoginPrefix.size() && text.compare(0, kTailscaleLoginPrefix.size(), kTailscaleLoginPrefix) == 0) {
      status.auth_url = text;
    }
  }
  if (status.backend_state != "Running") return status;
  if (auto self = root.find("Self"); self != root.end() && self->is_object()) {
    if (auto ips = self->find("TailscaleIPs"); ips != self->end() && ips->is_array()) {
      for (const auto& ip : *ips) {
        if (std::optional<IpAddress> address = overlay_address(ip)) status.addresses.push_back(*address);
      }
    }
  }
  if (auto peers = root.find("Peer"); peers != root.end() && peers->is_object()) {
    for (const auto& [key, peer] : peers->items()) {
      if (!peer.is_object()) continue;
      auto online = peer.find("Online");
      if (online == peer.end() || !online->is_boolean() || !online->get<bool>()) continue;
      auto ips = peer.find("TailscaleIPs");
      if (ips == peer.end() || !ips->is_array()) continue;
      std::optional<IpAddress> first;
      for (const auto& ip : *ips) {
        if ((first = overlay_address(ip))) break;
      }
      if (!first) continue;
      status.peers.push_back(TailscalePeer{peer_name(peer), *first});
    }
  }
  std::stable_sort(status.peers.begin(), status.peers.end(), [](const TailscalePeer& a, const TailscalePeer& b) {
    if (a.name != b.name) return a.name < b.name;
    return address_before(a.address, b.address);
  });
  return status;
}

Result<TailscaleStatus> read_tailscale_status(const OutsidePrograms& programs) {
  Result<std::filesystem::path> program = find_tailscale_exe(programs);
  if (!program.ok()) return program.error();
  Result<CapturedRun> run = run_captured({program->string(), {"status", "--json"}, {}}, kTailscaleStatusMaxBytes,
                                         programs.tailscale_status_timeout_ms);
  if (!run.ok()) return run.error();
  if (run->timed_out || run->truncated) return Error(kTailscaleStatusUnreadable);
  return parse_tailscale_status(run->output);
}

void tailscale_login_thread(const OutsidePrograms& programs, bool login, Sender<TailscaleLoginEvent> events,
                            std::shared_ptr<RepaintHandle> repaint, TailscaleLoginTiming timing) {
  Result<TailscaleStatus> first = read_tailscale_status(programs);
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
  Clock& clock = clock_of(timing);
  const int64_t deadline = clock.monotonic_ms() + timing.deadline_ms;
  std::optional<std::string> last_url;
  for (;;) {
    Result<TailscaleStatus> status = read_tailscale_status(programs);
    if (!status.ok() || status->backend_state == "Running") {
      end_login_run(std::move(up), std::move(status), login, events, repaint.get());
      return;
    }
    if (status->auth_url && status->auth_url != last_url) {
      last_url = status->auth_url;
      if (events.try_send(TailscaleAuthUrl{*last_url}) == SendStatus::kClosed) {
        end_login_run(std::move(up), Error(kTailscaleLoginDropped), login, events, repaint.get());
        return;
      }
      if (repaint) repaint->request_repaint_after(0);
    }
    if (clock.monotonic_ms() >= deadline) {
      end_login_run(std::move(up), Error(kTailscaleLoginTimedOut), login, events, repaint.get());
      return;
    }
    // Ending with code 0 does not end the run: the state may still turn to "Running".
    if (std::optional<int> code = up->exit_code(); code && *code != 0) {
      end_login_run(std::move(up), Error(kTailscaleLoginIncomplete), login, events, repaint.get());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(timing.poll_ms));
  }
}

std::vector<IpAddress> TailscaleAddressCache::cached_tailscale_addresses() {
  std::lock_guard lock(mutex_);
  const int64_t now = clock_().monotonic_ms();
  const bool stale = !updated_at_ms_ || (now - *updated_at_ms_) / 1000 > kTailscaleCacheSeconds;
  if (!refreshing_ && stale) {
    std::weak_ptr<TailscaleAddressCache> weak = weak_from_this();
    Result<bool> started = spawn_background("jx-tailscale-addresses", [weak] {
      if (std::shared_ptr<TailscaleAddressCache> cache = weak.lock()) cache->tailscale_addresses_thread();
    });
    refreshing_ = started.ok();
  }
  return addresses_;
}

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
  Result<TailscaleStatus> status = reader_();
  std::vector<IpAddress> addresses = status.ok() ? std::move(status->addresses) : std::vector<IpAddress>{};
  std::lock_guard lock(mutex_);
  addresses_ = std::move(addresses);
  updated_at_ms_ = clock_().monotonic_ms();
  refreshing_ = false;
}

}  // namespace jx
