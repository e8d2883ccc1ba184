// The pure steps of the NAT probe: what is sent to the gateway and the STUN server, and what is
// read from their answers.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/bytes.h"
#include "signal/nat_probe.h"

namespace jx::nat_text_test {
namespace {

TEST(NatText, SsdpSearchIsTheFixedSearchForAnInternetGateway) {
  const std::string search = ssdp_search_text();
  // The length is pinned apart from the text: 137 bytes, with the blank line that ends the request
  // counted in.
  EXPECT_EQ(search.size(), 137u);
  EXPECT_EQ(search,
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
}

TEST(NatText, LocationLineOfAnSsdpAnswer) {
  struct Case {
    std::string datagram;
    std::optional<std::string> location;
  };
  // The header name is matched as a whole and without regard to case, so neither "X-Location" nor
  // "locations" counts. Blanks around the name and the value are dropped, a bare LF ends a line as
  // well as CRLF, and the first match wins. Bytes that are not UTF-8 do not end the scan: in
  // another header they are passed over, and in the value the byte 0xFF comes back as U+FFFD, the
  // three bytes EF BF BD.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nLOCATION:http://192.168.1.1:5000/desc.xml\r\n\r\n", "http://192.168.1.1:5000/desc.xml"},
      {"HTTP/1.1 200 OK\r\nST: x\r\n  Location  :  http://10.0.0.1/  \r\n", "http://10.0.0.1/"},
      {"HTTP/1.1 200 OK\nlocation: http://a:1/x\nLOCATION: http://b:2/y\n", "http://a:1/x"},
      {"HTTP/1.1 200 OK\r\nX-Location: http://a/\r\nlocations: http://b/\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\n\xff\xfe: x\r\nLocation: http://c:3/\xff\r\n", "http://c:3/\xEF\xBF\xBD"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_ssdp_location(as_bytes(c.datagram)), c.location) << c.datagram;
  }
}

TEST(NatText, UrlSplitAndControlUrlResolution) {
  EXPECT_EQ(split_http_url("http://192.168.1.1:5000/desc.xml"), (HttpTarget{"192.168.1.1:5000", "/desc.xml"}));
  EXPECT_EQ(split_http_url("http://192.168.1.1:5000"), (HttpTarget{"192.168.1.1:5000", "/"}));
  EXPECT_EQ(split_http_url("http://gw/a/b?c"), (HttpTarget{"gw", "/a/b?c"}));
  EXPECT_EQ(split_http_url("https://192.168.1.1/desc.xml"), std::nullopt);
  EXPECT_EQ(split_http_url("HTTP://gw/"), std::nullopt);

  // An absolute control URL brings its own authority, which replaces the one the description came
  // from. Otherwise the description's authority is kept, and a path without a leading slash gets
  // one; it is taken from the root, not from the description's directory.
  EXPECT_EQ(resolve_control_url("http://10.0.0.9:49000/ctl", "10.0.0.1:5000"), (HttpTarget{"10.0.0.9:49000", "/ctl"}));
  EXPECT_EQ(resolve_control_url("/ctl/IPConn", "10.0.0.1:5000"), (HttpTarget{"10.0.0.1:5000", "/ctl/IPConn"}));
  EXPECT_EQ(resolve_control_url("ctl/IPConn", "10.0.0.1:5000"), (HttpTarget{"10.0.0.1:5000", "/ctl/IPConn"}));
}

TEST(NatText, HttpBodyFollowsTheFirstBlankLine) {
  // The cut is at the first blank line, so a later one stays in the body. Text without a blank
  // line is returned whole.
  EXPECT_EQ(http_body("HTTP/1.1 200 OK\r\nA: b\r\n\r\n<root/>\r\n\r\nmore"), "<root/>\r\n\r\nmore");
  EXPECT_EQ(http_body("<root/>"), "<root/>");
}

// Builds one service block. The version is part of `type`, as in "WANIPConnection:2", and
// `control` goes in unchanged, so blanks given by a case reach the parser.
std::string service(std::string_view type, std::string_view control) {
  return "<service><serviceType>urn:schemas-upnp-org:service:" + std::string(type) +
         "</serviceType><controlURL>" + std::string(control) + "</controlURL></service>";
}

TEST(NatText, WanServiceOfAGatewayDescription) {
  struct Case {
    std::string description;
    std::optional<UpnpService> found;
  };
  // The version is accepted but not kept: "WANIPConnection:2" is found as "WANIPConnection". An IP
  // connection wins over a PPP one even when the PPP block comes first, and a candidate without a
  // usable control URL falls through to the next kind.
  const Case cases[] = {
      {service("WANIPConnection:2", " /ctl/IPConn "), UpnpService{"WANIPConnection", "/ctl/IPConn"}},
      {service("WANPPPConnection:1", "/ctl/PPP"), UpnpService{"WANPPPConnection", "/ctl/PPP"}},
      {service("WANPPPConnection:1", "/ctl/PPP") + service("WANIPConnection:1", "/ctl/IP"),
       UpnpService{"WANIPConnection", "/ctl/IP"}},
      // The control URL must be inside the service's own block.
      {"<service>urn:schemas-upnp-org:service:WANIPConnection:1</service>" + service("Layer3Forwarding:1", "/l3"),
       std::nullopt},
      {"<service>urn:schemas-upnp-org:service:WANIPConnection:1</service>" + service("WANPPPConnection:1", "/ppp"),
       UpnpService{"WANPPPConnection", "/ppp"}},
      {"urn:schemas-upnp-org:service:WANIPConnection:1<controlURL>/open-ended", std::nullopt},
      {service("WANCommonInterfaceConfig:1", "/ctl/CmnIfCfg"), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_wan_service(c.description), c.found) << c.description;
  }
}

TEST(NatText, SoapTextsNameTheServiceWithVersionOne) {
  // The service name comes without its version, so a gateway that described version 2 is still
  // addressed with version 1.
  EXPECT_EQ(upnp_soap_action("WANPPPConnection", "AddPortMapping"),
            "urn:schemas-upnp-org:service:WANPPPConnection:1#AddPortMapping");
  const std::string envelope_head =
      "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  // The single port argument fills both the external and the internal port. The lease is in
  // seconds, so a mapping lasts one hour unless it is renewed.
  EXPECT_EQ(add_port_mapping_envelope("WANIPConnection", 21118, "10.77.0.2"),
            envelope_head +
                "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                "<NewRemoteHost></NewRemoteHost><NewExternalPort>21118</NewExternalPort><NewProtocol>TCP</NewProtocol>"
                "<NewInternalPort>21118</NewInternalPort><NewInternalClient>10.77.0.2</NewInternalClient>"
                "<NewEnabled>1</NewEnabled><NewPortDescription>chenglan-remote</NewPortDescription>"
                "<NewLeaseDuration>3600</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>");
  EXPECT_EQ(get_external_ip_envelope("WANPPPConnection"),
            envelope_head +
                "<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANPPPConnection:1\">"
                "</u:GetExternalIPAddress></s:Body></s:Envelope>");
  // Content-Length counts the body alone, 4 bytes for "<b/>". "Connection: close" lets the end of
  // the stream mark the end of the answer.
  EXPECT_EQ(soap_request_text("10.77.0.1:5000", "/ctl/IPConn", "urn:x#A", "<b/>"),
            "POST /ctl/IPConn HTTP/1.1\r\nHost: 10.77.0.1:5000\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
            "SOAPAction: \"urn:x#A\"\r\nContent-Length: 4\r\nConnection: close\r\n\r\n<b/>");
}

TEST(NatText, ExternalAddressOfTheGateway) {
  // Takes a string_view so that an address with a NUL byte inside goes into the answer at its full
  // length.
  auto answer = [](std::string_view address) {
    return "HTTP/1.1 200 OK\r\n\r\n<NewExternalIPAddress>" + std::string(address) + "</NewExternalIPAddress>";
  };
  EXPECT_EQ(find_external_ip(answer(" 203.0.113.7\r\n")), "203.0.113.7");
  // Well-formed but unspecified, so it counts as no address. The list further down is refused as a
  // whole; its first entry is not picked out.
  EXPECT_EQ(find_external_ip(answer("0.0.0.0")), std::nullopt);
  EXPECT_EQ(find_external_ip(answer("")), std::nullopt);
  EXPECT_EQ(find_external_ip(answer("203.0.113.7,198.51.100.1")), std::nullopt);
  EXPECT_EQ(find_external_ip(answer("gateway.example")), std::nullopt);
  // The address ends at the closing tag, not at a NUL byte: what follows one is not let through.
  using namespace std::string_view_literals;
  EXPECT_EQ(find_external_ip(answer("203.0.113.7\0,198.51.100.1"sv)), std::nullopt);
  EXPECT_EQ(find_external_ip(answer("203.0.113.7\0\n[澄岚] forged line"sv)), std::nullopt);
  EXPECT_EQ(find_external_ip(answer("203.0.113.7\0"sv)), std::nullopt);
  EXPECT_EQ(find_external_ip("<NewExternalIPAddress>203.0.113.7"), std::nullopt);
  EXPECT_TRUE(soap_answer_has_error("HTTP/1.1 500 x\r\n\r\n<UPnPError><errorCode>501</errorCode></UPnPError>"));
  EXPECT_FALSE(soap_answer_has_error("HTTP/1.1 200 OK\r\n\r\n<u:AddPortMappingResponse/>"));
}

TEST(NatText, StunTransactionIdAndRequest) {
  const int64_t t = 0x0123456789ABCDEF;
  const StunTransactionId id = stun_transaction_id(t);
  // The last four bytes are the low 32 bits of the time shifted right by 3, XORed with a constant.
  // Here the shift gives 0xF13579BD and the tail is 0x6F020004. The first eight bytes are the time
  // itself, highest byte first.
  const uint32_t tail = static_cast<uint32_t>(static_cast<uint64_t>(t) >> 3) ^ 0x9E3779B9u;
  const StunTransactionId expected = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, static_cast<uint8_t>(tail >> 24),
                                      static_cast<uint8_t>(tail >> 16), static_cast<uint8_t>(tail >> 8),
                                      static_cast<uint8_t>(tail)};
  EXPECT_EQ(id, expected);
  // A negative time counts as 0: eight zero bytes, then the constant alone as the tail. Without
  // that, -5 would start with 0xFF bytes.
  const StunTransactionId before_1970 = stun_transaction_id(-5);
  EXPECT_EQ(before_1970, (StunTransactionId{0, 0, 0, 0, 0, 0, 0, 0, 0x9E, 0x37, 0x79, 0xB9}));

  const std::array<uint8_t, 20> request = stun_binding_request(id);
  // Message type 0x0001, length 0 because no attributes follow, then the magic cookie. The
  // transaction id fills the remaining 12 of the 20 bytes.
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 8), (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
  EXPECT_TRUE(std::equal(id.begin(), id.end(), request.begin() + 8));
}

// A Binding success response for `id` carrying `attributes` (already padded); `length` overrides
// the header's message length.
Bytes stun_response(const StunTransactionId& id, const Bytes& attributes, std::optional<uint16_t> length = {},
                    uint16_t type = 0x0101) {
  Bytes out(20);
  put_u16_be(out.data(), type);
  // The length field leaves out the 20-byte header. An override changes this field alone, not the
  // bytes that follow, which is how the cases get a header that contradicts its datagram.
  put_u16_be(out.data() + 2, length.value_or(static_cast<uint16_t>(attributes.size())));
  put_u32_be(out.data() + 4, 0x2112A442);
  std::copy(id.begin(), id.end(), out.begin() + 8);
  out.insert(out.end(), attributes.begin(), attributes.end());
  return out;
}

// 203.0.113.7:40000 as MAPPED-ADDRESS and XOR-MAPPED-ADDRESS, and an IPv6 XOR-MAPPED-ADDRESS.
const Bytes kMapped = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x9C, 0x40, 203, 0, 113, 7};
// The port is XORed with the upper half of the magic cookie, the address with all of it: 40000 is
// 0x9C40 and is stored as 0xBD52.
const Bytes kXorMapped = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x9C ^ 0x21, 0x40 ^ 0x12,
                          203 ^ 0x21,  0 ^ 0x12,  113 ^ 0xA4, 7 ^ 0x42};
// Family 2 with a 20-byte value. The address bytes are arbitrary, since an IPv6 attribute is to be
// skipped, not decoded.
const Bytes kXorMappedV6 = {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0x9C ^ 0x21, 0x40 ^ 0x12, 1, 2, 3, 4, 5, 6, 7, 8,
                            9,    10,   11,   12,   13,   14,   15,          16};
// The length says 5 although three padding bytes follow. A parser must round it up to 8 to land on
// the next attribute.
const Bytes kSoftware = {0x80, 0x22, 0x00, 0x05, 'j', 'x', 'n', 'a', 't', 0, 0, 0};

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(NatText, StunResponses) {
  const StunTransactionId id = stun_transaction_id(1'700'000'000'123'456'789);
  StunTransactionId other = id;
  // One flipped bit in the last byte: an id compared on fewer than its 12 bytes would let this
  // answer through.
  other[11] ^= 1;
  struct Case {
    const char* what;
    Bytes datagram;
    std::optional<std::string> seen;
  };
  // The attributes in kXorMapped take 12 bytes, so a stated length of 16 runs past the datagram.
  // In the case after it, datagram and header agree on 8 bytes, but the attribute's 4-byte head
  // announces 8 more, so it needs 12. The last case is one byte short of a full header.
  const Case cases[] = {
      {"xor-mapped", stun_response(id, kXorMapped), "203.0.113.7:40000"},
      {"mapped", stun_response(id, kMapped), "203.0.113.7:40000"},
      {"padded attribute first", stun_response(id, join({kSoftware, kXorMapped})), "203.0.113.7:40000"},
      {"ipv6 passed over", stun_response(id, join({kXorMappedV6, kMapped})), "203.0.113.7:40000"},
      {"ipv6 only", stun_response(id, kXorMappedV6), std::nullopt},
      {"other transaction", stun_response(other, kXorMapped), std::nullopt},
      {"not a success response", stun_response(id, kXorMapped, {}, 0x0111), std::nullopt},
      {"length below 4", stun_response(id, kXorMapped, 0), std::nullopt},
      {"length beyond the datagram", stun_response(id, kXorMapped, 16), std::nullopt},
      {"attribute beyond the message", stun_response(id, Bytes(kXorMapped.begin(), kXorMapped.end() - 4), 8),
       std::nullopt},
      {"short header", Bytes(19, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_stun_response(c.datagram, id), c.seen) << c.what;
  }
}

}  // namespace
}  // namespace jx::nat_text_test
