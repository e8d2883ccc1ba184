/*
 * Parses and formats IP addresses, sorts them into scopes, and turns endpoint text into a host and
 * a port. parse_endpoint trims the text and tries an address with port, a bracketed IPv6 address,
 * a bare address and finally a host name, in that order. Addresses are rewritten through
 * format_ip_address, so different spellings of one address give the same host text, while names
 * are kept as typed. Parsers report failure as an empty optional, and no state is shared between
 * calls.
 */
#include "proto/endpoint.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "base/text.h"

namespace jx {

namespace {

// inet_pton needs a terminated string; endpoint texts are short, longer ones are no address.
constexpr size_t kMaxLiteralLength = 63;

std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
  // The length limit leaves room in the buffer for the terminator written below.
  if (text.empty() || text.size() > kMaxLiteralLength) return std::nullopt;
  char buffer[kMaxLiteralLength + 1];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  Ipv4Address address;
  if (inet_pton(AF_INET, buffer, address.octets.data()) != 1) return std::nullopt;
  return address;
}

std::optional<Ipv6Address> parse_ipv6(std::string_view text) {
  if (text.empty() || text.size() > kMaxLiteralLength) return std::nullopt;
  char buffer[kMaxLiteralLength + 1];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  Ipv6Address address;
  if (inet_pton(AF_INET6, buffer, address.octets.data()) != 1) return std::nullopt;
  return address;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Decimal digits only (leading zeros allowed), at least one, value at most `max`.
std::optional<uint64_t> parse_decimal(std::string_view digits, uint64_t max) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit stops long input before the value can overflow, given the 16-bit
    // and 32-bit limits used here: "70000" fails at its fifth digit against 65535.
    if (value > max) return std::nullopt;
  }
  return value;
}

// "a.b.c.d:port" or "[v6]:port" / "[v6%zone]:port" with a decimal port 0..65535 and a decimal
// 32-bit zone.
std::optional<std::pair<IpAddress, uint16_t>> parse_socket_address(std::string_view text) {
  // The last colon is used because IPv6 text has colons of its own. A bare "fe80::1" splits into
  // "fe80:" and port 1, fails as IPv4, and is left to the later steps of parse_endpoint.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string_view inside = host.substr(1, host.size() - 2);
    size_t percent = inside.find('%');
    if (percent != std::string_view::npos) {
      // The zone must be a valid number but is then dropped: "[fe80::1%3]:80" yields the address
      // fe80::1 without its zone.
      if (!parse_decimal(inside.substr(percent + 1), UINT32_MAX)) return std::nullopt;
      inside = inside.substr(0, percent);
    }
    auto v6 = parse_ipv6(inside);
    if (!v6) return std::nullopt;
    return std::pair<IpAddress, uint16_t>{*v6, static_cast<uint16_t>(*port)};
  }
  auto v4 = parse_ipv4(host);
  if (!v4) return std::nullopt;
  return std::pair<IpAddress, uint16_t>{*v4, static_cast<uint16_t>(*port)};
}

// A port after a host name: an optional '+', then decimal digits giving 1..65535.
std::optional<uint16_t> parse_name_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto port = parse_decimal(text, 65535);
  if (!port || *port == 0) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

// A DNS host name: at most 253 characters (one trailing dot not counted), at least one ASCII
// letter, dot-separated labels of 1..63 letters, digits and hyphens, no label starting or ending
// with a hyphen.
bool is_valid_host_name(std::string_view host) {
  // Only one dot is removed, so "a.." still ends in an empty label and is refused. An empty host
  // fails the same way.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.size() > 253) return false;
  bool has_letter = false;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (is_ascii_letter(c)) {
        has_letter = true;
      } else if (!is_ascii_digit(c) && c != '-') {
        return false;
      }
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return has_letter;
}

// The host text of an IP address in an endpoint: IPv6 in brackets.
std::string endpoint_host(const IpAddress& address) {
  std::string text = format_ip_address(address);
  if (std::holds_alternative<Ipv6Address>(address)) return "[" + text + "]";
  return text;
}

std::optional<Ipv4Address> mapped_ipv4(const Ipv6Address& v6) {
  // An IPv4-mapped address is ten zero octets, two 0xff octets, then the four IPv4 octets.
  for (size_t i = 0; i < 10; ++i) {
    if (v6.octets[i] != 0) return std::nullopt;
  }
  if (v6.octets[10] != 0xff || v6.octets[11] != 0xff) return std::nullopt;
  return Ipv4Address{{v6.octets[12], v6.octets[13], v6.octets[14], v6.octets[15]}};
}

std::string format_ipv4(const Ipv4Address& v4) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", v4.octets[0], v4.octets[1], v4.octets[2], v4.octets[3]);
  return buffer;
}

IpScope classify_ipv4(const Ipv4Address& v4) {
  uint8_t a = v4.octets[0];
  uint8_t b = v4.octets[1];
  if (a == 100 && b >= 64 && b <= 127) return IpScope::kOverlay;
  if (a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254)) {
    return IpScope::kLocal;
  }
  return IpScope::kPublic;
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return IpAddress{*v4};
  if (auto v6 = parse_ipv6(text)) return IpAddress{*v6};
  return std::nullopt;
}

std::string format_ip_address(const IpAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return format_ipv4(*v4);
  const auto& v6 = std::get<Ipv6Address>(address);
  if (auto mapped = mapped_ipv4(v6)) return "::ffff:" + format_ipv4(*mapped);
  uint16_t groups[8];
  // Octets are in network order, so 0xfe and 0x80 join to the group 0xfe80.
  for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>((v6.octets[2 * i] << 8) | v6.octets[2 * i + 1]);
  // The first longest run of at least two zero groups becomes "::".
  size_t best_start = 8, best_length = 0;
  for (size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // "2001:db8::1:0:0:1".
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0"; a start of 8 is never reached by the loop below.
  if (best_length < 2) best_start = 8;
  std::string text;
  char buffer[8];
  for (size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      text += "::";
      // Together with the loop's own step this passes the whole zero run.
      i += best_length - 1;
      continue;
    }
    // No separator is added after "::", which already ends in a colon: fe80::1 grows as "fe80",
    // "fe80::", "fe80::1".
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(buffer, sizeof buffer, "%x", groups[i]);
    text += buffer;
  }
  return text;
}

IpScope classify_ip_scope(const IpAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return classify_ipv4(*v4);
  const auto& v6 = std::get<Ipv6Address>(address);
  if (auto mapped = mapped_ipv4(v6)) return classify_ipv4(*mapped);
  const auto& o = v6.octets;
  // Must come before the fc00::/7 test, which also covers this prefix and would report it as
  // local.
  if (o[0] == 0xfd && o[1] == 0x7a && o[2] == 0x11 && o[3] == 0x5c && o[4] == 0xa1 && o[5] == 0xe0) {
    return IpScope::kOverlay;
  }
  if (o[0] == 0xfe && (o[1] & 0xc0) == 0x80) return IpScope::kLocal;  // fe80::/10
  if ((o[0] & 0xfe) == 0xfc) return IpScope::kLocal;                  // fc00::/7
  static constexpr Ipv6Address kLoopback{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  if (v6 == kLoopback) return IpScope::kLocal;
  return IpScope::kPublic;
}

std::optional<Endpoint> parse_endpoint(std::string_view raw, std::optional<uint16_t> default_port) {
  if (!is_valid_utf8(raw)) return std::nullopt;
  std::string_view text = trim_unicode(raw);

  if (auto socket = parse_socket_address(text)) {
    // A written port of 0 is an error; the default port does not replace it.
    if (socket->second == 0) return std::nullopt;
    return Endpoint{endpoint_host(socket->first), socket->second};
  }

  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    auto v6 = parse_ipv6(text.substr(1, text.size() - 2));
    if (!v6 || !default_port) return std::nullopt;
    return Endpoint{endpoint_host(*v6), *default_port};
  }

  // Must run before the split at the last colon, which would tear a bare IPv6 address apart.
  // Without a default port a bare address is refused, as it carries none itself.
  if (auto ip = parse_ip_address(text)) {
    if (!default_port) return std::nullopt;
    return Endpoint{endpoint_host(*ip), *default_port};
  }

  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    if (!default_port || !is_valid_host_name(text)) return std::nullopt;
    return Endpoint{std::string(text), *default_port};
  }
  // Once a colon is present the port must be valid: "host:" fails even when a default port is
  // given. A second colon, as in "a:b:80", stays in the host and fails the name check.
  auto port = parse_name_port(text.substr(colon + 1));
  std::string_view host = text.substr(0, colon);
  if (!port || !is_valid_host_name(host)) return std::nullopt;
  return Endpoint{std::string(host), *port};
}

}  // namespace jx
