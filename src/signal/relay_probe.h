#pragma once
// Relay probing: for a node's relay-probe offer, measure how fast each offered relay echoes a
// 13-byte kind-19 frame, all relays in parallel within one 1.1-s deadline, and report the ones
// that answered. Runs on "jx-relay-probe" threads started by a signal link; nothing is shown
// or logged.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/channel.h"
#include "net/socket.h"
#include "proto/endpoint.h"
#include "signal/link.h"

namespace jx {

// The whole probe lasts this long from its start; each connect waits at most 500 ms.
inline constexpr int64_t kRelayProbeDeadlineMs = 1'100;
inline constexpr int64_t kRelayProbeConnectMs = 500;
// Offer entries looked at, and resolved addresses tried per relay.
inline constexpr size_t kRelayProbeMaxRelays = 16;
inline constexpr size_t kRelayProbeMaxAddresses = 4;

using ProbeDeadline = std::chrono::steady_clock::time_point;

// Whether a relay at `relay` is worth trying from a device that reaches its signal node at
// `node` (IPv4-mapped IPv6 counts as IPv4 on both sides): loopback only with a loopback node,
// private and overlay ranges only beside a node in the same network, documentation, link-local
// and reserved ranges never, public addresses always.
bool relay_address_eligible(const IpAddress& relay, const IpAddress& node);

// The IP address of a socket address.
IpAddress socket_ip(const SocketAddress& address);

// One relay: resolves "host:port", tries up to four eligible addresses before `deadline` and
// sends (label, round-trip ms, at least 1) for the first that echoes the probe frame exactly.
// Blocks until then; sends nothing when no address answered.
void relay_probe_worker(Sender<RelayProbeResult> results, std::string host, uint16_t port, std::string label,
                        ProbeDeadline deadline, SocketAddress node);

// The probe for one accepted offer: starts one worker per readable, first-labelled entry (at
// most the first 16 entries), collects results in arrival order until the deadline or until
// every worker ended, sends the report on the link and clears `probe_running` last.
void relay_probe_thread(RelayProbeJob job);

// Makes `relay_probe_thread` the runner of every signal link of the process.
void install_relay_probe_runner();

}  // namespace jx
