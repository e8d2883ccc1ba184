#pragma once
// The search for an address at which the confirmed Sunshine host answers directly.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "services/game_stream/serverinfo.h"

namespace jx {

inline constexpr int64_t kRouteSearchLimitMs = 4200;
inline constexpr size_t kRouteProbeThreads = 4;

// Reads one candidate's "/serverinfo"; `query_sunshine_serverinfo` in the product.
using SunshineQuery = std::function<Result<SunshineHostInfo>(const std::string& host_text)>;

// False for exactly "automatic", "ordered" and "locked_signal"; true for anything else.
bool policy_forces_relay(std::string_view mode);

// True for a candidate on the local network: an IP of local scope (brackets removed), a name
// without ".", or a name ending in ".local" in any letter case. False for texts that do not parse.
bool sunshine_address_rank(std::string_view host_text);

// The candidates of `hosts` in order: the texts that parse as an endpoint (default port 47989).
std::vector<std::string> sunshine_candidates(const std::vector<std::string>& hosts);

// The candidates in probing order: local ones first (stable) unless the mode is "ordered".
std::vector<std::string> sunshine_probe_order(const std::vector<std::string>& hosts, std::string_view mode);

// The first candidate of `hosts` from position `from` on, or nothing.
std::optional<std::string> first_parsable_sunshine_host(const std::vector<std::string>& hosts, size_t& from);

// The candidate host text, unchanged, whose "/serverinfo" reports `expected_identity` (compared
// ignoring ASCII letter case), or nothing. Nothing at once for an empty identity or a mode that
// forces a relay. Local candidates are probed first unless the mode is "ordered"; a local-scope
// match wins at once; in mode "ordered" the earliest matching candidate wins. Up to four probe
// threads run queries; the search gives up `limit_ms` (4.2 s) after it began, on `clock`, and
// does not wait for the threads still querying (each ends after its query). The probe threads
// start through `start_probe` (the game-streaming controller's workers); without one they run as
// counted background threads. Blocks its caller.
using ProbeStarter = std::function<Status(std::string name, std::function<void()> body)>;
std::optional<std::string> find_sunshine_route(const std::vector<std::string>& hosts, std::string_view mode,
                                               std::string_view expected_identity, Clock& clock,
                                               SunshineQuery query = query_sunshine_serverinfo,
                                               int64_t limit_ms = kRouteSearchLimitMs,
                                               const ProbeStarter& start_probe = {});

// ASCII-case-insensitive equality of two identities.
bool same_sunshine_identity(std::string_view a, std::string_view b);

}  // namespace jx
