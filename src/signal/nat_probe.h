#pragma once
// NAT discovery: the thread "jx-nat" learns, one step after the other, a global IPv6 address of
// this machine, a TCP port mapping of the data port on the local UPnP internet gateway (with the
// gateway's external IPv4 address) and the IPv4 address and port a STUN server sees. It reports
// through a channel and ends after the STUN step; no step depends on another's success, and a
// failure only ends its own step. Nothing is logged or shown here.
//
// The byte-level steps (SSDP answer, URL split, description search, SOAP texts, STUN messages)
// are pure functions, so they can be tested and fuzzed without sockets.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"

namespace jx {

// "[{ipv6}]:{data port}": a global IPv6 address of this machine with the data port.
struct Ipv6Candidate {
  std::string address;
  bool operator==(const Ipv6Candidate&) const = default;
};
// "{external ipv4}:{data port}": the data port is mapped on the gateway under this address.
struct UpnpMapping {
  std::string address;
  bool operator==(const UpnpMapping&) const = default;
};
// "{ipv4}:{port}" as a STUN server saw this machine; empty when no server answered. Always the
// probe's last event.
struct StunMapping {
  std::optional<std::string> address;
  bool operator==(const StunMapping&) const = default;
};
using NatEvent = std::variant<Ipv6Candidate, UpnpMapping, StunMapping>;

// Where the probe looks. The resolvers are only targets of UDP connects that send nothing; the
// STUN servers are asked in order. Tests replace the STUN list (the built-in names need DNS).
struct NatProbeSettings {
  std::vector<std::string> ipv6_resolvers = {"[2400:3200::1]:80", "[2402:4e00::]:80", "[2001:4860:4860::8888]:80"};
  std::vector<std::string> stun_servers = {"stun.miwifi.com:3478", "stun.cloudflare.com:3478",
                                           "stun.l.google.com:19302"};
};

// Fixed values of the UPnP step.
inline constexpr std::string_view kSsdpGroup = "239.255.255.250";
inline constexpr uint16_t kSsdpPort = 1900;
inline constexpr std::string_view kPortMappingDescription = "chenglan-remote";
inline constexpr uint32_t kPortMappingLeaseSeconds = 3600;

// Time-outs and bounds. A gateway exchange (connect, request, whole answer) must end within
// kUpnpExchangeDeadlineMs and the answer within its cap, so that no host on the LAN can hold the
// probe with an endless or dripping answer.
inline constexpr int kSsdpReadTimeoutMs = 900;
inline constexpr int kSsdpSearchMs = 3000;
inline constexpr size_t kSsdpDatagramMax = 2048;
inline constexpr int kDescriptionReadTimeoutMs = 3000;
inline constexpr int kSoapReadTimeoutMs = 4000;
inline constexpr int kUpnpExchangeDeadlineMs = 10'000;
inline constexpr size_t kDescriptionMaxBytes = 64 * 1024;
inline constexpr size_t kSoapAnswerMaxBytes = 16 * 1024;
inline constexpr int kStunReadTimeoutMs = 600;
inline constexpr int kStunAttempts = 3;
inline constexpr size_t kStunDatagramMax = 512;
inline constexpr uint16_t kDefaultHttpPort = 80;

// ---- Pure steps ----

// The 137-byte SSDP search for an internet gateway device.
std::string ssdp_search_text();

// The trimmed value of the first line of `datagram` (read as text, invalid UTF-8 replaced) whose
// name before the first colon, trimmed, is "location" in any ASCII case.
std::optional<std::string> find_ssdp_location(ByteView datagram);

// An "http://" URL split into its authority (up to the first "/") and path ("/" when none).
struct HttpTarget {
  std::string authority;
  std::string path;
  bool operator==(const HttpTarget&) const = default;
};
std::optional<HttpTarget> split_http_url(std::string_view url);

// The text after the first blank line (CR LF CR LF) of an HTTP answer, or all of it.
std::string_view http_body(std::string_view response);

// The first of "WANIPConnection" and "WANPPPConnection" whose service block in `description`
// names a control URL, with that URL (trimmed).
struct UpnpService {
  std::string type;  // "WANIPConnection" or "WANPPPConnection"
  std::string control_url;
  bool operator==(const UpnpService&) const = default;
};
std::optional<UpnpService> find_wan_service(std::string_view description);

// The control URL as a request target: an "http://" URL is split on its own; a path beginning
// with "/", and any other text t as "/" + t, go to the description's authority.
HttpTarget resolve_control_url(std::string_view control_url, std::string_view description_authority);

// "urn:schemas-upnp-org:service:{type}:1" and the SOAPAction value "{namespace}#{action}".
std::string upnp_service_namespace(std::string_view service_type);
std::string upnp_soap_action(std::string_view service_type, std::string_view action);
// SOAP 1.1 envelopes of the two actions.
std::string add_port_mapping_envelope(std::string_view service_type, uint16_t data_port, std::string_view local_ipv4);
std::string get_external_ip_envelope(std::string_view service_type);
// The POST request of one SOAP call.
std::string soap_request_text(std::string_view authority, std::string_view path, std::string_view soap_action,
                              std::string_view body);
// True when an AddPortMapping answer carries "<errorCode>".
bool soap_answer_has_error(std::string_view response);
// The trimmed NewExternalIPAddress of a GetExternalIPAddress answer when it is an IPv4 literal
// other than "0.0.0.0".
std::optional<std::string> find_external_ip(std::string_view response);

// The 12-byte transaction ID for the wall time `unix_ns` (nanoseconds since 1970; a negative
// value counts as 0): bytes 0-7 the time big-endian, bytes 8-11 ((t >> 3) mod 2^32) XOR
// 0x9E3779B9 big-endian.
using StunTransactionId = std::array<uint8_t, 12>;
StunTransactionId stun_transaction_id(int64_t unix_ns);
// The 20-byte Binding Request.
std::array<uint8_t, 20> stun_binding_request(const StunTransactionId& id);
// "{ipv4}:{port}" from a Binding success response to `id`; empty for anything else, and for a
// response whose first usable address attribute is missing or of the IPv6 family.
std::optional<std::string> parse_stun_response(ByteView datagram, const StunTransactionId& id);

// ---- Steps that use the network ----

// The gateway's whole answer (status line, headers and body) to one SOAP call, or nothing on
// any failure: the authority ("host[:port]", port 80 when none) cannot be resolved or reached,
// the answer exceeds kSoapAnswerMaxBytes, one read waits more than 4 s, the exchange takes more
// than kUpnpExchangeDeadlineMs on `clock`, or `stop` is raised (looked at every 250 ms). Blocks.
std::optional<std::string> upnp_soap_call(std::string_view authority, std::string_view path, std::string_view action,
                                          std::string_view body, const StopFlag& stop, Clock& clock);

// The body of "jx-nat": runs the three steps and sends their events, the `StunMapping` always
// and last, then drops `sender`. It checks `stop` and whether the receiver is gone between UDP
// reads (at most 900 ms apart) and every 250 ms while it waits on the gateway; either ends the
// probe without further events. Blocks for up to tens of seconds. Its waits run on `clock`.
void nat_probe_thread(Sender<NatEvent> sender, uint16_t data_port, const NatProbeSettings& settings,
                      const StopFlag& stop, Clock& clock);

// Starts "jx-nat" as a counted background thread; `clock` must outlive it. Fails with the
// system's text.
Result<bool> start_nat_probe(Sender<NatEvent> sender, uint16_t data_port, NatProbeSettings settings, StopFlag stop,
                             Clock& clock);

}  // namespace jx
