/*
 * Finds a candidate address at which the host with the expected identity answers. The candidates
 * are filtered and ordered, then put into a shared work list that up to four probe threads empty.
 * Each thread sends one report per candidate over a channel, and the calling thread alone weighs
 * the reports and picks the winner. The work list is the only mutable state the probes share, and
 * its mutex guards it.
 */
#include "services/game_stream/route_search.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "base/channel.h"
#include "base/clock.h"
#include "base/text.h"
#include "base/thread.h"
#include "proto/endpoint.h"

namespace jx {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct Report {
  size_t position = 0;
  bool matched = false;
  std::string host;
  IpScope scope = IpScope::kPublic;
};

struct WorkList {
  std::mutex mu;
  std::deque<std::pair<size_t, std::string>> items;
  std::optional<std::pair<size_t, std::string>> take() {
    std::lock_guard lock(mu);
    if (items.empty()) return std::nullopt;
    auto item = std::move(items.front());
    items.pop_front();
    return item;
  }
};

}  // namespace

bool same_sunshine_identity(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool policy_forces_relay(std::string_view mode) {
  return !(mode == "automatic" || mode == "ordered" || mode == "locked_signal");
}

bool sunshine_address_rank(std::string_view host_text) {
  const auto endpoint = parse_endpoint(host_text, kSunshineHttpPort);
  if (!endpoint) return false;
  std::string_view host = endpoint->host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An IP address is judged by its scope alone, so the name rules below see only names: "box" and
  // "box.local" rank as local, "example.com" does not.
  if (const auto ip = parse_ip_address(host)) return classify_ip_scope(*ip) == IpScope::kLocal;
  if (host.find('.') == std::string_view::npos) return true;
  if (host.size() < 6) return false;
  std::string tail(host.substr(host.size() - 6));
  for (char& c : tail) c = lower(c);
  return tail == ".local";
}

// Moves `from` past the text it returns, so calling again with the same variable walks through the
// candidates one by one.
std::optional<std::string> first_parsable_sunshine_host(const std::vector<std::string>& hosts, size_t& from) {
  while (from < hosts.size()) {
    const std::string& text = hosts[from++];
    if (parse_endpoint(text, kSunshineHttpPort)) return text;
  }
  return std::nullopt;
}

std::vector<std::string> sunshine_candidates(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  size_t at = 0;
  while (auto next = first_parsable_sunshine_host(hosts, at)) out.push_back(std::move(*next));
  return out;
}

std::vector<std::string> sunshine_probe_order(const std::vector<std::string>& hosts, std::string_view mode) {
  std::vector<std::string> candidates = sunshine_candidates(hosts);
  if (mode != "ordered" && candidates.size() >= 2) {
    // Only a local candidate against a non-local one compares as smaller, so equal ranks keep
    // their listed order: "a.com", "box", "b.com" becomes "box", "a.com", "b.com".
    std::stable_sort(candidates.begin(), candidates.end(), [](const std::string& a, const std::string& b) {
      return sunshine_address_rank(a) && !sunshine_address_rank(b);
    });
  }
  return candidates;
}

std::optional<std::string> find_sunshine_route(const std::vector<std::string>& hosts, std::string_view mode,
                                               std::string_view expected_identity, Clock& clock, SunshineQuery query,
                                               int64_t limit_ms, const ProbeStarter& start_probe) {
  if (expected_identity.empty() || policy_forces_relay(mode)) return std::nullopt;
  const std::vector<std::string> candidates = sunshine_probe_order(hosts, mode);
  if (candidates.empty()) return std::nullopt;
  const bool ordered = mode == "ordered";
  size_t local_head = 0;
  while (local_head < candidates.size() && sunshine_address_rank(candidates[local_head])) ++local_head;

  const int64_t deadline = clock.monotonic_ms() + limit_ms;
  auto work = std::make_shared<WorkList>();
  // Filled before the first probe starts, so no lock is needed here.
  for (size_t i = 0; i < candidates.size(); ++i) work->items.emplace_back(i, candidates[i]);
  auto [report_tx, report_rx] = make_channel<Report>(0);
  const std::string expected(expected_identity);
  const size_t threads = std::min(candidates.size(), kRouteProbeThreads);
  size_t started = 0;
  for (size_t t = 0; t < threads; ++t) {
    // Captures by value, because a probe may still be querying after the search has returned; a
    // reference to a local would dangle.
    std::function<void()> probe = [work, tx = report_tx, query, expected]() mutable {
      while (auto item = work->take()) {
        Report report;
        report.position = item->first;
        auto info = query(item->second);
        if (info.ok() && same_sunshine_identity(info.value().identity, expected)) {
          report.matched = true;
          report.host = item->second;
          report.scope = info.value().scope;
        }
        if (tx.try_send(std::move(report)) != SendStatus::kOk) return;
      }
    };
    const bool started_thread = start_probe ? start_probe("jx-route-probe", std::move(probe)).ok()
                                            : spawn_background("jx-route-probe", std::move(probe)).ok();
    if (started_thread) ++started;
  }
  report_tx = Sender<Report>();  // the probe threads hold the only senders now
  // One started thread is enough to go on, since it works through the whole list.
  if (started == 0) return std::nullopt;

  std::vector<bool> finished(candidates.size(), false);
  std::optional<Report> held;
  auto all_finished_before = [&](size_t end) {
    for (size_t i = 0; i < end; ++i) {
      if (!finished[i]) return false;
    }
    return true;
  };
  while (clock.monotonic_ms() < deadline) {
    auto received = report_rx.recv_for(std::chrono::milliseconds(20));
    if (received.status == RecvStatus::kDisconnected) break;
    if (!received.ok()) continue;
    Report report = std::move(*received.value);
    finished[report.position] = true;
    if (report.matched) {
      // The scope comes from the answer, not from the host text, so a dotted name that turns out
      // to be local also wins at once.
      if (!ordered && report.scope == IpScope::kLocal) return report.host;
      if (!held || (ordered && report.position < held->position)) held = report;
    }
    if (held) {
      // A held match waits for better ones still open. In mode "ordered" those are the candidates
      // before it; otherwise they are the first local_head entries, the ones ranked local. With
      // "box.local" and "example.com", a non-local match at position 1 is held until position 0
      // has reported, while with no local entries it is returned immediately.
      if (ordered ? all_finished_before(held->position) : all_finished_before(local_head)) return held->host;
    }
  }
  // Reached at the deadline or when the probes are done; a match still waiting for others is used
  // now.
  if (held) return held->host;
  return std::nullopt;
}

}  // namespace jx
