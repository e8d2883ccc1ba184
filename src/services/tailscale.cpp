#include "services/tailscale.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/peer_text.h"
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

// The name as shown and passed on: escaped (a line break cannot start a row of its own) and
// short.
std::string peer_name(const nlohmann::json& peer) {
  const std::string name = nonempty_name(peer, "HostName")
                               .value_or(nonempty_name(peer, "DNSName").value_or(std::string(kTailscaleUnnamedPeer)));
  return escape_peer_text(name, kTailscaleTextChars);
}

// What "status --json" holds that is read: the parser keeps nothing else (whatever else the
// client prints costs no memory) and gives up on nesting deeper than kTailscaleStatusMaxDepth.
// Throws `std::runtime_error` on a depth beyond; the parse call turns that into a failure.
nlohmann::json::parser_callback_t status_filter() {
  using Event = nlohmann::json::parse_event_t;
  struct Path {
    std::vector<std::string> keys;  // the last key seen at each depth
    size_t addresses = 0;           // elements seen of the current address list
  };
  auto path = std::make_shared<Path>();
  return [path](int depth, Event event, nlohmann::json& parsed) {
    const auto level = static_cast<size_t>(depth);
    auto key_at = [&](size_t d) -> std::string_view {
      if (d >= path->keys.size()) return {};
      return path->keys[d];
    };
    switch (event) {
      case Event::object_start:
      case Event::array_start: {
        if (level + 1 > kTailscaleStatusMaxDepth) throw std::runtime_error("nesting");
        if (event == Event::array_start) path->addresses = 0;
        // Structures only where the reading expects them: the root, "Self" and "Peer", each
        // peer, and the address lists.
        const std::string_view key = key_at(level);
        if (level == 0) return true;
        if (level == 1) return key == "Self" || key == "Peer";
        if (level == 2) return key_at(1) == "Peer" || (key_at(1) == "Self" && key == "TailscaleIPs");
        return level == 3 && key_at(1) == "Peer" && key == "TailscaleIPs";
      }
      case Event::key: {
        if (path->keys.size() <= level) path->keys.resize(level + 1);
        path->keys[level] = parsed.get<std::string>();
        const std::string_view key = path->keys[level];
        if (level == 1) return key == "BackendState" || key == "AuthURL" || key == "Self" || key == "Peer";
        if (level == 2 && key_at(1) == "Self") return key == "TailscaleIPs";
        if (level == 2) return key_at(1) == "Peer";
        if (level == 3 && key_at(1) == "Peer") {
          return key == "HostName" || key == "DNSName" || key == "Online" || key == "TailscaleIPs";
        }
        return false;
      }
      case Event::value: {
        // Elements of an address list: only the first few.
        const bool in_list = (level == 3 && key_at(1) == "Self") || (level == 4 && key_at(1) == "Peer");
        if (in_list && key_at(level - 1) == "TailscaleIPs") return ++path->addresses <= kTailscaleAddressesPerDevice;
        return true;
      }
      default:
        return true;
    }
  };
}

// IPv4 before IPv6; within a family by the address bytes.
bool address_before(const IpAddress& a, const IpAddress& b) {
  if (a.index() != b.index()) return a.index() < b.index();
  if (const auto* v4 = std::get_if<Ipv4Address>(&a)) return v4->octets < std::get<Ipv4Address>(b).octets;
  return std::get<Ipv6Address>(a).octets < std::get<Ipv6Address>(b).octets;
}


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
  if (json.size() > kTailscaleStatusMaxBytes) return Error(kTailscaleStatusUnreadable);
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(json.begin(), json.end(), status_filter(), /*allow_exceptions=*/true);
  } catch (const std::exception&) {
    return Error(kTailscaleStatusUnreadable);
  }
  if (!root.is_object()) return Error(kTailscaleStatusUnreadable);
  auto state = root.find("BackendState");
  if (state == root.end() || !state->is_string()) return Error(kTailscaleStatusUnreadable);
  TailscaleStatus status;
  status.backend_state = escape_peer_text(state->get<std::string>(), kTailscaleTextChars);
  if (auto url = root.find("AuthURL"); url != root.end() && url->is_string()) {
    const std::string text = url->get<std::string>();
    // Opened in the browser and shown: only a plain address of the login site.
    const bool plain = text.size() <= kTailscaleLoginUrlMaxBytes &&
                       std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    if (plain && text.starts_with(kTailscaleLoginPrefix)) status.auth_url = text;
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

namespace {
bool stopped(const TailscaleLoginTiming& timing) { return timing.stop && timing.stop->load(); }
}  // namespace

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
  Clock& clock = *timing.clock;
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
    // The pause between polls, cut short by the stop.
    for (int waited = 0; waited < timing.poll_ms && !stopped(timing); waited += 20) {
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
  const bool stale = !updated_at_ms_ || (now - *updated_at_ms_) / 1000 > kTailscaleCacheSeconds;
  if (!refreshing_ && stale) {
    std::weak_ptr<TailscaleAddressCache> weak = weak_from_this();
    auto refresh = [weak] {
      if (std::shared_ptr<TailscaleAddressCache> cache = weak.lock()) cache->tailscale_addresses_thread();
    };
    refreshing_ = starter_ ? starter_(refresh).ok() : spawn_background("jx-tailscale-addresses", refresh).ok();
  }
  return addresses_;
}

void TailscaleAddressCache::set_refresh_starter(RefreshStarter starter) {
  std::lock_guard lock(mutex_);
  starter_ = std::move(starter);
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
