// Endpoint parsing, IP formatting and address scope.

#include "proto/endpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace jx::endpoint_test {

void PrintTo(const Endpoint& endpoint, std::ostream* os) { *os << endpoint.host << " port " << endpoint.port; }

namespace {

struct EndpointCase {
  // Not owned: the computed rows point into strings local to the test, which must outlive the
  // table.
  const char* text;
  // Empty means that the text has to name a port itself.
  std::optional<uint16_t> default_port;
  std::optional<Endpoint> expected;
};

TEST(ParseEndpoint, Table) {
  const std::string long_label(63, 'a');
  const std::string too_long_label(64, 'a');
  // 4 labels of 63 plus 3 dots = 255 characters; 253 is the limit.
  const std::string name_253 = long_label + "." + long_label + "." + long_label + "." + std::string(61, 'b');
  // The last label grows to 62, still within 63, so only the total length can be the reason for
  // refusal.
  const std::string name_254 = name_253 + "b";
  // The port does not count towards the limit of 253.
  const std::string with_port_253 = name_253 + ":1";
  const std::string with_port_254 = name_254 + ":1";
  // Nor does a final dot: the host comes back 254 characters long, dot included.
  const std::string dotted_253 = name_253 + ".:1";
  const std::string label_63 = long_label + ".example:1";
  // At 72 characters the name is far below the total limit, so this tests the label limit alone.
  const std::string label_64 = too_long_label + ".example:1";
  const std::nullopt_t none = std::nullopt;

  // A port in the text beats the default, and an explicit 0 is refused rather than replaced by it.
  // "+80" is accepted after a name but not after an IPv4 address. IPv6 hosts come back bracketed
  // and shortened; a numeric zone such as %3 is dropped when a port follows and refused without
  // one. Surrounding white space goes, U+3000 included, while a final dot stays.
  const EndpointCase cases[] = {
      {"desktop:21118", none, Endpoint{"desktop", 21118}},
      {"desktop", 21116, Endpoint{"desktop", 21116}},
      {"desktop", none, none},
      {"192.168.1.5:0", 21118, none},
      {"192.168.1.5", 21118, Endpoint{"192.168.1.5", 21118}},
      {"192.168.1.5", none, none},
      {"192.168.1.5:21118", 1, Endpoint{"192.168.1.5", 21118}},
      {"192.168.1.5:021118", none, Endpoint{"192.168.1.5", 21118}},
      {"192.168.1.5:0080", none, Endpoint{"192.168.1.5", 80}},
      {"192.168.1.5:+80", none, none},
      {"192.168.1.5:70000", none, none},
      {"01.2.3.4:80", none, none},
      {"[::1]:80", none, Endpoint{"[::1]", 80}},
      {"[::1]", 80, Endpoint{"[::1]", 80}},
      {"[::1]", none, none},
      {"[0:0:0:0:0:0:0:1]:8080", none, Endpoint{"[::1]", 8080}},
      {"[::1]:0", 80, none},
      {"[fe80::1%3]:80", none, Endpoint{"[fe80::1]", 80}},
      {"[fe80::1%eth0]:80", none, none},
      {"[fe80::1%3]", 80, none},
      {"[not-v6]", 80, none},
      {"fe80::1", 80, Endpoint{"[fe80::1]", 80}},
      {"::ffff:1.2.3.4", 80, Endpoint{"[::ffff:1.2.3.4]", 80}},
      {"2001:DB8:0:0:1:0:0:1", 80, Endpoint{"[2001:db8::1:0:0:1]", 80}},
      {"host:+80", none, Endpoint{"host", 80}},
      {"host:080", none, Endpoint{"host", 80}},
      {"host:65535", none, Endpoint{"host", 65535}},
      {"host:65536", none, none},
      {"host:0", 80, none},
      {"host:", 80, none},
      {"host:+", none, none},
      {"host:-80", none, none},
      {"host:8a", none, none},
      {"300.1.2.3:80", none, none},
      {"300.1.2.3", 80, none},
      {"my_host:80", none, none},
      {":80", none, none},
      {"-host.example:80", none, none},
      {"host-.example:80", none, none},
      {"a..b:80", none, none},
      {"a:b:80", none, none},
      {"  example.com.  ", 21116, Endpoint{"example.com.", 21116}},
      {"\t relay.example.com:21117\n", none, Endpoint{"relay.example.com", 21117}},
      {"\u3000desk\u3000", 5, Endpoint{"desk", 5}},
      {"1-2.3:9", none, none},
      {"x1-2.3:9", none, Endpoint{"x1-2.3", 9}},
      {"", 80, none},
      {"   ", 80, none},
      {"\xff:80", none, none},
      {name_253.c_str(), 1, Endpoint{name_253, 1}},
      {name_254.c_str(), 1, none},
      {with_port_253.c_str(), none, Endpoint{name_253, 1}},
      {with_port_254.c_str(), none, none},
      {dotted_253.c_str(), none, Endpoint{name_253 + ".", 1}},
      {label_63.c_str(), none, Endpoint{long_label + ".example", 1}},
      {label_64.c_str(), none, none},
  };
  for (const EndpointCase& c : cases) {
    EXPECT_EQ(parse_endpoint(c.text, c.default_port), c.expected) << '"' << c.text << '"';
  }
  // The other overload takes the default as a flag and a number; with false the 21116 is ignored.
  EXPECT_EQ(parse_endpoint("desktop", true, 21116), (Endpoint{"desktop", 21116}));
  EXPECT_EQ(parse_endpoint("desktop", false, 21116), std::nullopt);
}

TEST(FormatIpAddress, ShortestStandardForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"0:0:0:0:0:0:0:1", "::1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"FE80:0000::00AB", "fe80::ab"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
      {"::1.2.3.4", "::102:304"},
      {"10.0.0.255", "10.0.0.255"},
  };
  for (const auto& [in, out] : cases) {
    auto address = parse_ip_address(in);
    // Ends the test before an empty result is dereferenced.
    ASSERT_TRUE(address) << in;
    EXPECT_EQ(format_ip_address(*address), out) << in;
  }
  // Bare addresses only: brackets and zones, which parse_endpoint can take, are refused here.
  EXPECT_FALSE(parse_ip_address("[::1]"));
  EXPECT_FALSE(parse_ip_address("1.2.3"));
  EXPECT_FALSE(parse_ip_address("fe80::1%3"));
}

TEST(ClassifyIpScope, Table) {
  const std::pair<const char*, IpScope> cases[] = {
      {"100.100.1.1", IpScope::kOverlay},
      {"100.64.0.0", IpScope::kOverlay},
      {"100.127.255.255", IpScope::kOverlay},
      {"100.63.255.255", IpScope::kPublic},
      {"100.128.0.0", IpScope::kPublic},
      {"10.1.2.3", IpScope::kLocal},
      {"127.0.0.1", IpScope::kLocal},
      {"172.16.0.1", IpScope::kLocal},
      {"172.31.255.255", IpScope::kLocal},
      {"172.32.0.1", IpScope::kPublic},
      {"172.15.0.1", IpScope::kPublic},
      {"192.168.0.1", IpScope::kLocal},
      {"192.169.0.1", IpScope::kPublic},
      {"169.254.1.1", IpScope::kLocal},
      {"8.8.8.8", IpScope::kPublic},
      {"0.0.0.0", IpScope::kPublic},
      {"224.0.0.1", IpScope::kPublic},
      {"255.255.255.255", IpScope::kPublic},
      {"fd7a:115c:a1e0::1", IpScope::kOverlay},
      {"fd7a:115c:a1e0:ffff::1", IpScope::kOverlay},
      {"fd7a:115c:a1e1::1", IpScope::kLocal},
      {"fd00::1", IpScope::kLocal},
      {"fc00::1", IpScope::kLocal},
      {"fe80::1", IpScope::kLocal},
      {"febf::1", IpScope::kLocal},
      {"fec0::1", IpScope::kPublic},
      {"::1", IpScope::kLocal},
      {"::", IpScope::kPublic},
      {"ff02::1", IpScope::kPublic},
      {"2001:db8::1", IpScope::kPublic},
      {"::ffff:10.1.2.3", IpScope::kLocal},
      {"::ffff:100.64.0.1", IpScope::kOverlay},
      {"::ffff:8.8.8.8", IpScope::kPublic},
      {"::10.1.2.3", IpScope::kPublic},
  };
  for (const auto& [text, scope] : cases) {
    auto address = parse_ip_address(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(classify_ip_scope(*address), scope) << text;
  }
}

}  // namespace
}  // namespace jx::endpoint_test
