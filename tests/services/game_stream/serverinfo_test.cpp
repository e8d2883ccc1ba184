/*
 * Checks what identity is read from a server's XML reply, how a query reports a bad address or a
 * dead port, and how host texts are ranked and filtered before a route search. The parsing cases
 * work on literal strings; one query goes to a real loopback port.
 */
#include "services/game_stream/serverinfo.h"

#include <gtest/gtest.h>

#include "services/game_stream/route_search.h"

namespace jx::serverinfo_test {
namespace {

TEST(Serverinfo, BodiesAndTheirOutcome) {
  struct Case {
    const char* name;
    std::string body;
    std::string identity;  // empty: an error
    std::string_view error;
  };
  // Closes the root element, so a body that uses it must leave root open.
  const std::string tail = "<appversion>7.1.431.-1</appversion><PairStatus>0</PairStatus></root>";
  // The identity must be a direct child of root, whose status must be 200, and hold 1 to 128 bytes
  // without a space. Text pieces are joined across comments and CDATA, so a, b and c give "abc". A
  // repeated identity, an element inside it and broken XML each have their own error; the other
  // refusals share kSunshineNoIdentity.
  const Case cases[] = {
      {"plain", "<root status_code=\"200\"><uniqueid>ABC-123</uniqueid>" + tail, "ABC-123", {}},
      {"prefixed names", "<x:root xmlns:x=\"u\" x:status_code=\"200\"><x:uniqueid>id1</x:uniqueid></x:root>", "id1", {}},
      {"CDATA and a comment appended", "<root status_code=\"200\"><uniqueid>a<!-- c --><![CDATA[b]]>c</uniqueid></root>", "abc", {}},
      {"status 401", "<root status_code=\"401\"><uniqueid>abc</uniqueid></root>", "", kSunshineNoIdentity},
      {"no status", "<root><uniqueid>abc</uniqueid></root>", "", kSunshineNoIdentity},
      {"identity two levels deep", "<root status_code=\"200\"><a><uniqueid>abc</uniqueid></a></root>", "", kSunshineNoIdentity},
      {"two identities", "<root status_code=\"200\"><uniqueid>a</uniqueid><uniqueid>b</uniqueid></root>", "", kSunshineDuplicateId},
      {"element inside the identity", "<root status_code=\"200\"><uniqueid>a<b/></uniqueid></root>", "", kSunshineNestedId},
      {"empty identity", "<root status_code=\"200\"><uniqueid></uniqueid></root>", "", kSunshineNoIdentity},
      {"identity with a space", "<root status_code=\"200\"><uniqueid>a b</uniqueid></root>", "", kSunshineNoIdentity},
      {"identity of 129 bytes", "<root status_code=\"200\"><uniqueid>" + std::string(129, 'a') + "</uniqueid></root>", "",
       kSunshineNoIdentity},
      {"identity of 128 bytes", "<root status_code=\"200\"><uniqueid>" + std::string(128, 'a') + "</uniqueid></root>",
       std::string(128, 'a'), {}},
      {"root not named root", "<info status_code=\"200\"><uniqueid>abc</uniqueid></info>", "", kSunshineNoIdentity},
      {"not XML", "<root status_code=\"200\"><uniqueid>abc</root>", "", kSunshineBadXml},
      {"an entity from a DTD is not expanded",
       "<!DOCTYPE root [<!ENTITY e \"abc\">]><root status_code=\"200\"><uniqueid>&e;</uniqueid></root>", "",
       kSunshineNoIdentity},
  };
  for (const Case& c : cases) {
    auto parsed = parse_serverinfo(c.body);
    // An empty expected identity selects the error branch; a successful parse never yields one.
    if (c.identity.empty()) {
      ASSERT_FALSE(parsed.ok()) << c.name;
      EXPECT_EQ(parsed.error().text, c.error) << c.name;
    } else {
      ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().text;
      EXPECT_EQ(parsed.value(), c.identity) << c.name;
    }
  }
}

TEST(Serverinfo, QueryRefusesAnAddressThatDoesNotParse) {
  auto info = query_sunshine_serverinfo("host:notaport");
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().text, kSunshineAddressInvalid);
  // Nothing listens on this port in the test's own network.
  info = query_sunshine_serverinfo("127.0.0.1:1");
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().text, kSunshineUnreachable);
}

TEST(RouteSearch, CandidateRanks) {
  struct Case {
    const char* host;
    bool local;
  };
  const Case cases[] = {
      {"192.168.1.20", true},      {"10.0.0.5:47989", true},      {"desktop", true},
      {"GAMING-PC.LOCAL", true},   {"[fe80::1]:47989", true},     {"host.example.com", false},
      {"203.0.113.5", false},      {"100.64.0.9", false},         {"bad:port:", false},
      {"mybox.local:48000", true}, {"local", true},               {"x.localhost", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sunshine_address_rank(c.host), c.local) << c.host;
  for (std::string_view mode : {"automatic", "ordered", "locked_signal"}) EXPECT_FALSE(policy_forces_relay(mode));
  // Modes are matched exactly, and an unknown one forces the relay: "Automatic" with a capital
  // does, "automatic" does not.
  for (std::string_view mode : {"forced_relay", "", "Automatic"}) EXPECT_TRUE(policy_forces_relay(mode));
  // Filtering removes empty and malformed entries but neither sorts nor strips ports, so the
  // public address stays first.
  EXPECT_EQ(sunshine_candidates({"a:1:2", "203.0.113.5", "", "desktop:47989"}),
            (std::vector<std::string>{"203.0.113.5", "desktop:47989"}));
}

}  // namespace
}  // namespace jx::serverinfo_test
