#pragma once
// The direct dial race: turns a short list of candidate socket addresses of one host into one
// authenticated session connection, without a relay.
//
// Candidates are dialled one after another, or all at once when the list holds the race label.
// Each connection that succeeds gets a `Transport` and the viewer handshake; the first one whose
// handshake passes is returned, every other connection is closed. Runs on the caller's worker
// thread ("jx-direct", "jx-lan-connect") and blocks it for the whole race.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "net/socket.h"
#include "net/transport.h"

namespace jx {

// A list entry that is not an address: its presence switches on parallel dialling.
inline constexpr std::string_view kDirectRaceLabel = "jx-direct-race-v1";
// Distinct addresses taken from one list; later ones are ignored.
inline constexpr size_t kMaxDirectCandidates = 8;
inline constexpr int kDirectConnectTimeoutMs = 1200;
// Log line for a connected candidate whose handshake failed: peer address, error text.
inline constexpr std::string_view kCandidateHandshakeFailed = "{} 握手未通过（{}），丢弃这条候选";

struct DirectDialResult {
  Transport transport;  // route tag from the scope of the peer's address
  uint32_t screen_width = 0;
  uint32_t screen_height = 0;
  uint8_t codec = 1;
};

// One connection that a dial completed, with the monotonic instant (ms) its attempt began.
struct DialOutcome {
  Socket stream;
  int64_t started_ms = 0;
};

// Addresses already taken in one race: equal when family, IP and port (and for IPv6 flow
// information and scope id) are equal.
using SeenAddressSet = std::unordered_set<std::string>;

// Inserts `address` unless present; returns whether it was already present.
bool insert_seen_address(SeenAddressSet& set, const SocketAddress& address);

// A candidate text, trimmed: "a.b.c.d:port" or "[IPv6]:port" (an optional numeric "%scope" inside
// the brackets). No names are resolved; port 0 is accepted here and skipped by the race.
std::optional<SocketAddress> parse_candidate_address(std::string_view text);

// A TCP connect limited to 1.2 s, its start read on `clock`; a failure is dropped. Blocks.
std::optional<DialOutcome> timed_connect(const SocketAddress& address, Clock& clock);

// Body of one "jx-direct-dial" thread: connects and sends the outcome; when the coordinator has
// gone, the stream is closed. Drops `sender` when it ends.
void direct_dial_worker(Sender<DialOutcome> sender, SocketAddress address, Clock& clock);

// Runs the race over `candidates` and returns the first connection whose viewer handshake
// (`session_id`, `password`, `device_name`, 1 s wait) passes, or nothing. Each failed handshake
// is logged as "{address} 握手未通过（{error}），丢弃这条候选". The handshake waits run on `clock`.
// When `refusal` is given, it receives the reason of the last host that answered with a refusal
// ("密码不正确", say); it is left as it was when none did. Blocks; never fails otherwise.
std::optional<DirectDialResult> direct_dial_race(const std::vector<std::string>& candidates, uint64_t session_id,
                                                 std::string_view password, std::string_view device_name,
                                                 Clock& clock, std::string* refusal = nullptr);

}  // namespace jx
