// The pure steps of the NAT probe: texts sent to the gateway, searches in its answers, and the
// STUN messages. No sockets here.

#include <arpa/inet.h>

#include <string>

#include "base/text.h"
#include "signal/nat_probe.h"

namespace jx {

namespace {

constexpr std::string_view kHttpScheme = "http://";
// The type name follows this prefix, then a colon and a version number: find_wan_service searches
// for it, and upnp_service_namespace builds on it.
constexpr std::string_view kServiceUrnPrefix = "urn:schemas-upnp-org:service:";
constexpr uint32_t kStunMagicCookie = 0x2112A442;
constexpr uint16_t kStunBindingRequest = 0x0001;
constexpr uint16_t kStunBindingSuccess = 0x0101;
constexpr uint16_t kStunMappedAddress = 0x0001;
constexpr uint16_t kStunXorMappedAddress = 0x0020;
constexpr uint8_t kStunFamilyIpv4 = 0x01;

// The text between the first `open` and the first `close` after it, trimmed.
std::optional<std::string_view> between(std::string_view text, std::string_view open, std::string_view close) {
  // A missing marker gives nullopt, while two markers with nothing between them give an empty
  // view. The result points into the given text and is valid only as long as that text.
  const size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(start + open.size());
  const size_t end = rest.find(close);
  if (end == std::string_view::npos) return std::nullopt;
  return rest.substr(0, end);
}

// Trimming needs valid UTF-8; answers of the gateway are made so first.
std::string trimmed(std::string_view text) { return std::string(trim_unicode(utf8_lossy(text))); }

// The inner XML goes in as it stands, so it must be well-formed already.
std::string soap_envelope(std::string_view inner) {
  std::string out =
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  out.append(inner);
  out.append("</s:Body></s:Envelope>");
  return out;
}

// Neither argument is escaped: both must be free of characters such as "<" and "&".
std::string element(std::string_view name, std::string_view value) {
  return "<" + std::string(name) + ">" + std::string(value) + "</" + std::string(name) + ">";
}

}  // namespace

// The empty line at the end closes the header block; without it the request is incomplete.
std::string ssdp_search_text() {
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: 2\r\n"
         "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
         "\r\n";
}

// Walks the answer line by line and returns the value of the first Location header. A header with
// nothing after its colon gives an empty string, not nullopt.
std::optional<std::string> find_ssdp_location(ByteView datagram) {
  const std::string text = utf8_lossy(as_text(datagram));
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    // The last line may lack a newline; rest then becomes empty, which ends the loop after this
    // line.
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    // The status line, such as "HTTP/1.1 200 OK", has no colon and is passed over here.
    if (colon == std::string_view::npos) continue;
    if (!equals_ignore_ascii_case(trim_unicode(line.substr(0, colon)), "location")) continue;
    return std::string(trim_unicode(line.substr(colon + 1)));
  }
  return std::nullopt;
}

std::optional<HttpTarget> split_http_url(std::string_view url) {
  if (url.substr(0, kHttpScheme.size()) != kHttpScheme) return std::nullopt;
  const std::string_view rest = url.substr(kHttpScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return HttpTarget{std::string(rest), "/"};
  return HttpTarget{std::string(rest.substr(0, slash)), std::string(rest.substr(slash))};
}

// A response without an empty line is returned whole, so a search in it still sees all the text.
// The view shares the lifetime of the response.
std::string_view http_body(std::string_view response) {
  const size_t blank = response.find("\r\n\r\n");
  return blank == std::string_view::npos ? response : response.substr(blank + 4);
}

std::optional<UpnpService> find_wan_service(std::string_view description) {
  // The IP service is tried first; the PPP service serves only when the first is absent or has no
  // control URL.
  for (std::string_view type : {std::string_view("WANIPConnection"), std::string_view("WANPPPConnection")}) {
    // The needle ends with the colon before the version number, so any version of the service
    // matches.
    const std::string needle = std::string(kServiceUrnPrefix) + std::string(type) + ":";
    const size_t at = description.find(needle);
    if (at == std::string_view::npos) continue;
    std::string_view block = description.substr(at + needle.size());
    const size_t end = block.find("</service>");
    // The search stops at the end of this service element; otherwise a service lacking a control
    // URL would be given the URL of the next one.
    if (end != std::string_view::npos) block = block.substr(0, end);
    if (std::optional<std::string_view> url = between(block, "<controlURL>", "</controlURL>")) {
      return UpnpService{std::string(type), trimmed(*url)};
    }
  }
  return std::nullopt;
}

// An absolute URL brings its own authority and wins. Otherwise the authority that served the
// description is used, and a path without a leading slash gets one: "ctl/ip" becomes "/ctl/ip",
// and an empty text becomes "/".
HttpTarget resolve_control_url(std::string_view control_url, std::string_view description_authority) {
  if (std::optional<HttpTarget> own = split_http_url(control_url)) return *own;
  std::string path = control_url.substr(0, 1) == "/" ? std::string(control_url) : "/" + std::string(control_url);
  return HttpTarget{std::string(description_authority), std::move(path)};
}

std::string upnp_service_namespace(std::string_view service_type) {
  return std::string(kServiceUrnPrefix) + std::string(service_type) + ":1";
}

// The result carries no quotes; soap_request_text puts them around it in the header.
std::string upnp_soap_action(std::string_view service_type, std::string_view action) {
  return upnp_service_namespace(service_type) + "#" + std::string(action);
}

std::string add_port_mapping_envelope(std::string_view service_type, uint16_t data_port, std::string_view local_ipv4) {
  // The same number serves as external and internal port, so the port seen from outside equals the
  // one used locally.
  const std::string port = std::to_string(data_port);
  std::string inner = "<u:AddPortMapping xmlns:u=\"" + upnp_service_namespace(service_type) + "\">";
  inner += element("NewRemoteHost", "");
  inner += element("NewExternalPort", port);
  inner += element("NewProtocol", "TCP");
  inner += element("NewInternalPort", port);
  inner += element("NewInternalClient", local_ipv4);
  inner += element("NewEnabled", "1");
  inner += element("NewPortDescription", kPortMappingDescription);
  inner += element("NewLeaseDuration", std::to_string(kPortMappingLeaseSeconds));
  inner += "</u:AddPortMapping>";
  return soap_envelope(inner);
}

std::string get_external_ip_envelope(std::string_view service_type) {
  // The action takes no arguments, so its element stays empty.
  return soap_envelope("<u:GetExternalIPAddress xmlns:u=\"" + upnp_service_namespace(service_type) +
                       "\"></u:GetExternalIPAddress>");
}

std::string soap_request_text(std::string_view authority, std::string_view path, std::string_view soap_action,
                              std::string_view body) {
  // Content-Length counts the bytes of the body, not its characters, and must match what is
  // appended below. "Connection: close" lets a reader take the end of the stream as the end of the
  // answer.
  std::string out = "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(authority) +
                    "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + std::string(soap_action) +
                    "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out.append(body);
  return out;
}

// Looks for the tag in the text alone; the HTTP status is not consulted.
bool soap_answer_has_error(std::string_view response) { return response.find("<errorCode>") != std::string_view::npos; }

std::optional<std::string> find_external_ip(std::string_view response) {
  std::optional<std::string_view> raw = between(response, "<NewExternalIPAddress>", "</NewExternalIPAddress>");
  if (!raw) return std::nullopt;
  std::string address = trimmed(*raw);
  // The gateway's text goes into the address list offered to viewers and into the log: only an
  // IPv4 literal is taken, and all of it must be one (inet_pton stops at a NUL byte).
  in_addr parsed{};
  // The all-zero address would pass inet_pton, so it needs a test of its own: it is no address
  // that a viewer could reach.
  if (address.empty() || address == "0.0.0.0" || address.find('\0') != std::string::npos ||
      ::inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    return std::nullopt;
  }
  return address;
}

// The first 8 bytes hold the time, the last 4 a mix of it. For unix_ns = 8 the time part ends in
// 08 and the rest is 1 ^ 0x9E3779B9 = 0x9E3779B8. Equal times give equal IDs, and a time before
// the epoch counts as 0.
StunTransactionId stun_transaction_id(int64_t unix_ns) {
  const uint64_t t = unix_ns < 0 ? 0 : static_cast<uint64_t>(unix_ns);
  StunTransactionId id{};
  put_u64_be(id.data(), t);
  put_u32_be(id.data() + 8, static_cast<uint32_t>(t >> 3) ^ 0x9E3779B9u);
  return id;
}

std::array<uint8_t, 20> stun_binding_request(const StunTransactionId& id) {
  std::array<uint8_t, 20> out{};
  put_u16_be(out.data(), kStunBindingRequest);
  // The length field leaves out the 20-byte header, and this request has no attributes, so it is
  // 0.
  put_u16_be(out.data() + 2, 0);
  put_u32_be(out.data() + 4, kStunMagicCookie);
  std::copy(id.begin(), id.end(), out.begin() + 8);
  return out;
}

// Checks header, cookie and transaction ID, then walks the attributes and returns the first IPv4
// mapping as "a.b.c.d:port". The order in the datagram decides, not the attribute type.
std::optional<std::string> parse_stun_response(ByteView datagram, const StunTransactionId& id) {
  if (datagram.size() < 20) return std::nullopt;
  const uint8_t* data = datagram.data();
  if (get_u16_be(data) != kStunBindingSuccess || get_u32_be(data + 4) != kStunMagicCookie) return std::nullopt;
  // An answer to another request carries a different ID and is dropped here.
  if (!std::equal(id.begin(), id.end(), data + 8)) return std::nullopt;
  const size_t length = get_u16_be(data + 2);
  // At least one 4-byte attribute header must fit, and the stated length must lie inside the
  // datagram, since the loop below relies on it for its bounds. Bytes after the stated length are
  // ignored.
  if (length < 4 || 20 + length > datagram.size()) return std::nullopt;
  const size_t end = 20 + length;
  size_t at = 20;
  while (at + 4 <= end) {
    const uint16_t type = get_u16_be(data + at);
    const size_t value_length = get_u16_be(data + at + 2);
    const size_t value_at = at + 4;
    if (value_at + value_length > end) break;
    const uint8_t* value = data + value_at;
    // Eight bytes are needed: one unused, the family, two for the port and four for the address.
    // An IPv6 mapping fails the family test and the walk goes on.
    if ((type == kStunMappedAddress || type == kStunXorMappedAddress) && value_length >= 8 &&
        value[1] == kStunFamilyIpv4) {
      const bool xored = type == kStunXorMappedAddress;
      uint16_t port = get_u16_be(value + 2);
      uint8_t ip[4] = {value[4], value[5], value[6], value[7]};
      if (xored) {
        // The port is combined with the upper half of the cookie, 0x2112: a received 0x329A
        // becomes 0x1388, port 5000.
        port ^= static_cast<uint16_t>(kStunMagicCookie >> 16);
        uint8_t cookie[4];
        put_u32_be(cookie, kStunMagicCookie);
        // The address uses the cookie bytes in network order, so a first byte of 0xE1 becomes 0xE1
        // ^ 0x21 = 192.
        for (int i = 0; i < 4; ++i) ip[i] ^= cookie[i];
      }
      return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
             std::to_string(ip[3]) + ":" + std::to_string(port);
    }
    // Values are padded to a multiple of four while their length field is not: a length of 5 moves
    // on by 8. Padding may lead past the end, which the loop condition catches.
    at = value_at + ((value_length + 3) & ~size_t{3});
  }
  return std::nullopt;
}

}  // namespace jx
