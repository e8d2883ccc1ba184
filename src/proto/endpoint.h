#pragma once
// Endpoint texts ("host", "host:port", "[IPv6]:port") and the scope of an IP address. Pure text
// work: no socket is opened and no name is resolved.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace jx {

// A host and a port 1..65535. The host is a dotted IPv4 address, an IPv6 address in brackets
// (both re-formatted from the parsed address) or a DNS host name exactly as typed after trimming.
struct Endpoint {
  std::string host;
  uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
};

// Parses an endpoint text after trimming white space at both ends. `default_port` applies only to
// texts without a port; without it such texts give no result. A port of 0, a malformed port or
// host, or an empty host gives no result. Callers word their own error messages.
std::optional<Endpoint> parse_endpoint(std::string_view text, std::optional<uint16_t> default_port);
inline std::optional<Endpoint> parse_endpoint(std::string_view text, bool has_default, uint16_t default_port) {
  return parse_endpoint(text, has_default ? std::optional<uint16_t>(default_port) : std::nullopt);
}

struct Ipv4Address {
  std::array<uint8_t, 4> octets{};
  bool operator==(const Ipv4Address&) const = default;
};
struct Ipv6Address {
  std::array<uint8_t, 16> octets{};
  bool operator==(const Ipv6Address&) const = default;
};
using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

// A bare IP literal: dotted-decimal IPv4 (no leading zeros) or IPv6 without brackets or zone.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// The address in its standard text: dotted decimal, or the shortest IPv6 form (lower-case hex,
// the first longest run of two or more zero groups as "::", IPv4-mapped addresses as
// "::ffff:a.b.c.d"), without brackets.
std::string format_ip_address(const IpAddress& address);

enum class IpScope : uint8_t {
  kLocal = 0,
  kPublic = 1,
  kOverlay = 2,  // 100.64.0.0/10 and fd7a:115c:a1e0::/48 (Tailscale)
};

// Local: 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16, fe80::/10, fc00::/7, ::1. Overlay:
// 100.64/10, fd7a:115c:a1e0::/48. Everything else is public. IPv4-mapped IPv6 addresses are
// classified as their IPv4 address.
IpScope classify_ip_scope(const IpAddress& address);

}  // namespace jx
