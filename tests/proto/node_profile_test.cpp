/*
 * Checks a node profile's path from struct to JSON to share link and back, together with the rules
 * that normalise it on the way. Reading JSON judges only its shape, while validation judges names,
 * addresses and policy and returns a normalised copy. Pasted text, whether JSON or link, goes
 * through both steps, and malformed JSON is then reported with one fixed text. The tests start
 * from two builders, one already in normal form and one that needs normalising, and share no
 * state. Address selections for signals have looser rules of their own, and are checked alone
 * before being turned into a full profile.
 */
#include "proto/node_profile.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "proto/node_json.h"

namespace jx::node_profile_test {
namespace {

// This profile passes validation as it stands, so a test can change one field and know which rule
// answered. The forced relay address must also appear in relays; changing one without the other
// makes the profile invalid.
NodeProfile sample() {
  NodeProfile p;
  p.name = "家里";
  p.signals = {"sig.example:21116", "[::1]:9000"};
  p.relays = {"relay.example:21117"};
  p.policy = {WirePolicyKind::kForcedRelay, "relay.example:21117"};
  return p;
}

// Gives success a text of its own, so that a result which should have failed shows up as a plain
// mismatch and error() is not called on a success.
template <typename T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "<ok>" : r.error().text;
}

TEST(NodeProfileJson, WritesCompactKeysInOrder) {
  std::string out;
  serialize_node_profile(sample(), out);
  EXPECT_EQ(out,
            R"({"version":1,"name":"家里","signals":["sig.example:21116","[::1]:9000"],)"
            R"("relays":["relay.example:21117"],"policy":{"mode":"forced_relay","address":"relay.example:21117"}})");

  NodeProfile p = sample();
  // An ordered policy has no address in JSON, so "ignored" must not appear. The two empty lists
  // differ: relays is still written as [], while sunshine_hosts was left out of the first output,
  // where it was empty.
  p.policy = {WirePolicyKind::kOrdered, "ignored"};
  p.relays.clear();
  p.sunshine_hosts = {"10.0.0.2:47989"};
  out.clear();
  serialize_node_profile(p, out);
  EXPECT_EQ(out, R"({"version":1,"name":"家里","signals":["sig.example:21116","[::1]:9000"],)"
                 R"("relays":[],"policy":{"mode":"ordered"},"sunshine_hosts":["10.0.0.2:47989"]})");
}

TEST(NodeProfileJson, EscapesTextsAsDocumented) {
  std::string out;
  append_json_string(out, std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f") + "é");
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f" "é\"");
}

TEST(NodeProfileJson, ReadsBackWhatItWrites) {
  for (WirePolicyKind kind : {WirePolicyKind::kAutomatic, WirePolicyKind::kOrdered,
                              WirePolicyKind::kLockedSignal, WirePolicyKind::kForcedRelay}) {
    NodeProfile p = sample();
    // Validation would refuse this name for its control characters. The reader accepts it, because
    // this round trip involves only escaping and JSON shape.
    p.name = "tab\tquote\"ctl\x02";
    p.policy.kind = kind;
    // Every kind gets an address, but automatic and ordered do not write it, so it is lost on the
    // way. The comparison still holds because equality ignores the address for those two kinds.
    p.policy.address = kind == WirePolicyKind::kLockedSignal ? "[::1]:9000" : "relay.example:21117";
    p.sunshine_hosts = kind == WirePolicyKind::kOrdered ? std::vector<std::string>{"h:1"}
                                                        : std::vector<std::string>{};
    std::string text;
    serialize_node_profile(p, text);
    auto back = read_node_profile(text);
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(*back, p) << text;
  }
  // Any key order, white space between tokens, no "sunshine_hosts".
  auto shuffled = read_node_profile(
      " {\n \"policy\" : {\"mode\":\"automatic\"}, \"relays\":[], \"signals\":[\"a:1\"],\n"
      " \"name\":\"n\", \"version\": 1 }\r\n");
  ASSERT_TRUE(shuffled.ok()) << shuffled.error().text;
  EXPECT_TRUE(shuffled->sunshine_hosts.empty());
  EXPECT_EQ(shuffled->policy.kind, WirePolicyKind::kAutomatic);
}

TEST(NodeProfileJson, RefusesWrongShapesNamingTheKey) {
  // Ends after the comma behind relays, so a case only adds its policy and the closing brace and
  // carries a single fault. Cases about earlier keys spell out the whole object.
  const std::string base_head = R"({"version":1,"name":"n","signals":["a:1"],"relays":[],)";
  // Version has to be a whole number that fits 32 bits: 1.0, -1 and the text "1" are refused, and
  // so is 4294967296, one above the largest value.
  struct Case {
    const char* label;
    std::string text;
    const char* names;  // the error text mentions this
  } cases[] = {
      {"extra top-level key", base_head + R"("policy":{"mode":"automatic"},"url":"x"})", "url"},
      {"address on automatic", base_head + R"("policy":{"mode":"automatic","address":"a:1"}})", "address"},
      {"address on ordered", base_head + R"("policy":{"mode":"ordered","address":"a:1"}})", "address"},
      {"missing address", base_head + R"("policy":{"mode":"locked_signal"}})", "address"},
      {"missing mode", base_head + R"("policy":{}})", "mode"},
      {"unknown mode", base_head + R"("policy":{"mode":"fast"}})", "fast"},
      {"mode not text", base_head + R"("policy":{"mode":1}})", "mode"},
      {"extra policy key", base_head + R"("policy":{"mode":"automatic","x":1}})", "x"},
      {"policy not object", base_head + R"("policy":"automatic"})", "policy"},
      {"duplicate key", base_head + R"("policy":{"mode":"automatic"},"name":"m"})", "name"},
      {"missing policy", R"({"version":1,"name":"n","signals":["a:1"],"relays":[]})", "policy"},
      {"missing relays", R"({"version":1,"name":"n","signals":["a:1"],"policy":{"mode":"ordered"}})", "relays"},
      {"version text", R"({"version":"1","name":"n","signals":[],"relays":[],"policy":{"mode":"ordered"}})", "version"},
      {"version float", R"({"version":1.0,"name":"n","signals":[],"relays":[],"policy":{"mode":"ordered"}})", "version"},
      {"version negative", R"({"version":-1,"name":"n","signals":[],"relays":[],"policy":{"mode":"ordered"}})", "version"},
      {"version too big", R"({"version":4294967296,"name":"n","signals":[],"relays":[],"policy":{"mode":"ordered"}})", "version"},
      {"list of numbers", R"({"version":1,"name":"n","signals":[1],"relays":[],"policy":{"mode":"ordered"}})", "signals"},
      {"sunshine not list", base_head + R"("policy":{"mode":"ordered"},"sunshine_hosts":"h:1"})", "sunshine_hosts"},
      {"not an object", R"(["n"])", "expected struct"},
      {"trailing text", base_head + R"("policy":{"mode":"ordered"}} x)", "line 1"},
      {"invalid utf-8", "{\"version\":1,\"name\":\"\xff\"}", "UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = read_node_profile(c.text);
    ASSERT_FALSE(r.ok()) << c.label;
    // Only a fragment of the message is compared, so the wording may change as long as it still
    // names the key or place at fault.
    EXPECT_NE(r.error().text.find(c.names), std::string::npos) << c.label << ": " << r.error().text;
  }
  // Error texts stay valid UTF-8 even when they quote malformed input.
  auto bad = read_node_profile("{\"version\":1,\"name\":\"\xff\xfe\"}");
  EXPECT_TRUE(is_valid_utf8(bad.error().text)) << bad.error().text;
  // Faults found after parsing carry a position too.
  auto r = read_node_profile(base_head + R"("policy":{"mode":"automatic"},"url":"x"})");
  EXPECT_NE(r.error().text.find(" at line 1 column "), std::string::npos) << r.error().text;
}

TEST(NodeProfileJson, NestingIsLimited) {
  // The brackets are balanced in both texts, so depth is the only difference: 128 levels are read
  // and 129 are refused.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  EXPECT_FALSE(parse_json_strict(deep).ok());
  std::string ok_depth(128, '[');
  ok_depth += std::string(128, ']');
  EXPECT_TRUE(parse_json_strict(ok_depth).ok());
}

TEST(ValidateNodeProfile, RulesInOrder) {
  // Applies one change to a fresh copy of the valid sample, so cases cannot affect each other.
  auto with = [](auto change) {
    NodeProfile p = sample();
    change(p);
    return p;
  };
  // The addresses are all different, so this list breaks the length rule and not the duplicate
  // rule.
  std::vector<std::string> seventeen;
  for (int i = 1; i <= 17; ++i) seventeen.push_back("h" + std::to_string(i) + ":1");
  // The first case breaks two rules and must report the version, which is checked before the name.
  // Name length counts before trimming: 127 letters and two blanks are 129 bytes and fail. The
  // long relay is 255 + 6 = 261 bytes. A locked signal is looked for in signals only, and a locked
  // address that cannot be parsed is reported as invalid, not as missing.
  struct Case {
    const char* label;
    NodeProfile profile;
    std::string_view error;
  } cases[] = {
      {"version 2", with([](NodeProfile& p) { p.version = 2; p.name = ""; }), kProfileVersionUnsupported},
      {"empty name", with([](NodeProfile& p) { p.name = " \t "; }), kProfileNameInvalid},
      {"129 bytes even if trimmed", with([](NodeProfile& p) { p.name = std::string(127, 'n') + "  "; }), kProfileNameInvalid},
      {"tab in name", with([](NodeProfile& p) { p.name = "a\tb"; }), kProfileNameInvalid},
      {"C1 control in name", with([](NodeProfile& p) { p.name = "a\xc2\x85" "b"; }), kProfileNameInvalid},
      {"DEL in name", with([](NodeProfile& p) { p.name = "a\x7f"; }), kProfileNameInvalid},
      {"no signals", with([](NodeProfile& p) { p.signals.clear(); }), kProfileNeedsSignal},
      {"17 signals", with([&](NodeProfile& p) { p.signals = seventeen; }), kNodeListTooLong},
      {"case duplicate", with([](NodeProfile& p) { p.signals = {"Sig.example:1", "sig.EXAMPLE:1"}; }), kNodeAddressDuplicate},
      {"trailing space", with([](NodeProfile& p) { p.signals = {"sig.example:1 "}; }), kNodeAddressInvalid},
      {"no port", with([](NodeProfile& p) { p.signals = {"sig.example"}; }), kNodeAddressInvalid},
      {"261 bytes", with([](NodeProfile& p) { p.relays = {std::string(255, 'a') + ".b:123"}; }), kNodeAddressInvalid},
      {"bad sunshine host", with([](NodeProfile& p) { p.sunshine_hosts = {"x_y:1"}; }), kNodeAddressInvalid},
      {"forced relay not listed", with([](NodeProfile& p) { p.policy.address = "other.example:1"; }), kProfileLockedAddressMissing},
      {"locked signal in relays only", with([](NodeProfile& p) { p.policy = {WirePolicyKind::kLockedSignal, "relay.example:21117"}; }), kProfileLockedAddressMissing},
      {"locked address invalid", with([](NodeProfile& p) { p.policy = {WirePolicyKind::kLockedSignal, "nope"}; }), kNodeAddressInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(validate_node_profile(c.profile)), c.error) << c.label;
}

TEST(ValidateNodeProfile, NormalisesNamesAddressesAndPolicy) {
  NodeProfile p = sample();
  // The blanks count towards the limit, so 2 + 124 + 2 = 128 is the longest name accepted, and
  // they are trimmed afterwards.
  p.name = "  " + std::string(124, 'n') + "  ";  // 128 bytes untrimmed
  // Normalising lowers the case, drops the dot at the end of the host and shortens the IPv6 form.
  // The policy address below matches its list entry only because both are normalised before they
  // are compared.
  p.signals = {"Sig.Example.:21116", "[0:0:0:0:0:0:0:1]:9000"};
  p.policy = {WirePolicyKind::kLockedSignal, "SIG.EXAMPLE:21116"};
  auto v = validate_node_profile(p);
  ASSERT_TRUE(v.ok()) << v.error().text;
  EXPECT_EQ(v->name, std::string(124, 'n'));
  EXPECT_EQ(v->signals, (std::vector<std::string>{"sig.example:21116", "[::1]:9000"}));
  EXPECT_EQ(v->policy.address, "sig.example:21116");
  // A normalised profile is a fixed point; its JSON reads back to the same profile.
  EXPECT_EQ(*validate_node_profile(*v), *v);
  // The raw profile goes in and the normalised one is read back, so this call validates before it
  // writes.
  auto json = node_profile_to_json(p);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*read_node_profile(*json), *v);
  // A default profile fails on its name, which means that its version has already passed.
  EXPECT_EQ(error_of(node_profile_to_json(NodeProfile{})), kProfileNameInvalid);
}

TEST(NodeProfilesEqual, PolicyAddressCountsOnlyForLockedKinds) {
  NodeProfile a = sample();
  NodeProfile b = sample();
  // The sample uses a forced relay, where the address is part of the policy's meaning, so this
  // difference counts.
  b.policy.address = "other:1";
  EXPECT_FALSE(a == b);
  // With the automatic kind on both sides, the different addresses no longer matter.
  a.policy = {WirePolicyKind::kAutomatic, "x"};
  b.policy = {WirePolicyKind::kAutomatic, "y"};
  EXPECT_TRUE(a == b);
  b.sunshine_hosts = {"h:1"};
  EXPECT_FALSE(a == b);
}

TEST(SignalSelection, NormalisationRules) {
  // The limit of 16 applies before duplicates are dropped: 16 copies collapse to one entry, while
  // 17 copies are refused although they would collapse as well.
  std::vector<std::string> sixteen(16, "same.example:1");
  std::vector<std::string> seventeen(17, "same.example:1");
  // Blanks around an address are trimmed and its case is lowered, but the dot after the host
  // stays, unlike in profile validation. A bad entry is quoted in the error text.
  struct Case {
    const char* label;
    SignalSelection in;
    std::string error;
    std::vector<std::string> out;
  } cases[] = {
      {"16 identical", {sixteen, true}, "", {"same.example:1"}},
      {"17 identical", {seventeen, true}, std::string(kSignalSelectionTooLong), {}},
      {"case duplicate dropped, dot kept", {{"A.example.:1", "a.EXAMPLE.:1", " b:2 "}, false}, "",
       {"a.example.:1", "b:2"}},
      {"no port", {{"ok:1", "host-only"}, false}, "无效的信令节点：host-only", {}},
      {"empty", {{}, false}, std::string(kSignalSelectionEmpty), {}},
  };
  for (const auto& c : cases) {
    auto r = normalize_signal_addresses(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.label << ": " << r.error().text;
      EXPECT_EQ(r->addresses, c.out) << c.label;
      // The parallel choice must come through unchanged; only the addresses are normalised.
      EXPECT_EQ(r->parallel, c.in.parallel) << c.label;
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.label;
    }
  }
}

TEST(PrepareSignalSettings, BuildsAValidatedProfile) {
  // Two steps show in this result: the selection rules trim the blanks and lower the case, then
  // profile validation removes the dot that they keep. A parallel selection becomes the automatic
  // policy, any other the ordered one.
  auto parallel = prepare_signal_settings("已有配置", {{" Sig.Example:1 ", "b.example.:2"}, true});
  ASSERT_TRUE(parallel.ok()) << parallel.error().text;
  EXPECT_EQ(parallel->name, "已有配置");
  EXPECT_EQ(parallel->signals, (std::vector<std::string>{"sig.example:1", "b.example:2"}));
  EXPECT_TRUE(parallel->relays.empty());
  EXPECT_EQ(parallel->policy.kind, WirePolicyKind::kAutomatic);

  auto ordered = prepare_signal_settings("x", {{"a:1"}, false});
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(ordered->policy.kind, WirePolicyKind::kOrdered);

  // The caller gets the fixed address text here, not the message quoting the entry that
  // normalize_signal_addresses gives.
  EXPECT_EQ(error_of(prepare_signal_settings("x", {{"a:1", "no-port"}, false})), kNodeAddressInvalid);
  // The selection step merges the two spellings first. Validation alone would refuse them as a
  // duplicate address.
  auto collapsed = prepare_signal_settings("x", {{"a:1", "A:1"}, false});
  ASSERT_TRUE(collapsed.ok());
  EXPECT_EQ(collapsed->signals, std::vector<std::string>{"a:1"});
  // An empty selection is reported by the selection rules, ahead of the profile's own rule that it
  // needs a signal.
  EXPECT_EQ(error_of(prepare_signal_settings("x", {{}, false})), kSignalSelectionEmpty);
  EXPECT_EQ(error_of(prepare_signal_settings(" ", {{"a:1"}, false})), kProfileNameInvalid);
}

}  // namespace
}  // namespace jx::node_profile_test

namespace jx::node_profile_test {
namespace {

// Deliberately not in normal form: the name has outer blanks, and the locked address matches its
// signal only after case is lowered. Tests can therefore tell whether the raw or the normalised
// profile was shared.
NodeProfile shared_profile() {
  NodeProfile p;
  p.name = "  公司节点 ";
  p.signals = {"SIG.Example:21116", "10.0.0.1:21116"};
  p.relays = {"relay.example:21117"};
  p.policy = {WirePolicyKind::kLockedSignal, "sig.example:21116"};
  p.sunshine_hosts = {"10.0.0.2:47989"};
  return p;
}

TEST(Base64Url, DecodesExactlyWhatTheStrictRulesAllow) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> bytes;
  };
  // Each character carries six bits. In "Zg" the last four bits are zero and unused; "Zh" would
  // give the same byte but leaves 0001 there, so it is refused and a byte string keeps a single
  // spelling. In "Zm9" the two spare bits are 01. A lone fifth character holds only six bits, too
  // few for a byte.
  const Case cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"-_8", "\xfb\xff"},
      {"Zg==", std::nullopt},   // padding
      {"Zm 9v", std::nullopt},  // blank inside
      {"Zm9v\n", std::nullopt},
      {"+_8", std::nullopt},  // standard alphabet
      {"-/8", std::nullopt},
      {"Zm9vY", std::nullopt},  // a lone last character
      {"Zh", std::nullopt},     // non-zero trailing bits
      {"Zm9", std::nullopt},
  };
  for (const Case& c : cases) {
    auto decoded = decode_base64_url(c.text);
    // Stops the test on a mismatch, so that *c.bytes below is not read when the case expects a
    // refusal.
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
    if (decoded) {
      EXPECT_EQ(*decoded, *c.bytes) << c.text;
    }
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Steps of 37 give lengths 256, 219, 182 and so on, which leave remainders 1, 0 and 2 when
  // divided by three. That covers each way an encoded text can end, and none may use padding.
  for (size_t n = 0; n < all.size(); n += 37) {
    const std::string piece = all.substr(n);
    EXPECT_EQ(decode_base64_url(encode_base64_url(piece)), piece);
    EXPECT_EQ(encode_base64_url(piece).find('='), std::string::npos);
  }
}

TEST(ProfileShareLink, RoundTripsTheNormalisedProfile) {
  auto link = profile_share_link(shared_profile());
  ASSERT_TRUE(link.ok());
  EXPECT_TRUE(link->starts_with(kProfileLinkPrefix));
  // Cutting off the prefix leaves only the encoded part, which must decode to the same JSON that
  // node_profile_to_json writes.
  auto json = decode_base64_url(std::string_view(*link).substr(kProfileLinkPrefix.size()));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, *node_profile_to_json(shared_profile()));

  auto normalised = validate_node_profile(shared_profile());
  ASSERT_TRUE(normalised.ok());
  EXPECT_EQ(parse_profile_text(*link).value(), *normalised);
  // Blanks and line ends around a pasted link are trimmed; a blank within it is an error, as the
  // next test shows.
  EXPECT_EQ(parse_profile_text("  " + *link + " \r\n").value(), *normalised);
  // The raw and the normalised profile must give the same link, so links can be compared as text.
  EXPECT_EQ(profile_share_link(*normalised).value(), *link);
  EXPECT_EQ(parse_profile_text(*json).value(), *normalised);

  NodeProfile unnamed = shared_profile();
  unnamed.name = " ";
  EXPECT_EQ(error_of(profile_share_link(unnamed)), kProfileNameInvalid);
}

TEST(ParseProfileText, RefusesBadInputsWithItsTexts) {
  const std::string link = profile_share_link(shared_profile()).value();
  const std::string json = node_profile_to_json(shared_profile()).value();
  std::string big_json = json;
  // The blanks go in before the closing brace, so the JSON stays well formed and only its size can
  // be the reason for refusal.
  big_json.insert(big_json.size() - 1, std::string(kMaxProfileJsonBytes, ' '));
  struct Case {
    std::string text;
    std::string_view error;
  };
  // The cuts at 30 fall inside the encoded part, because the prefix takes 22 characters. A prefix
  // in other letter case is not recognised, so that text is tried as JSON and fails as such. Text
  // made only of blanks is too large, not malformed, so its size is checked before trimming. The
  // last link carries JSON one byte above the limit.
  const Case cases[] = {
      {link + "=", kProfileLinkEncodingInvalid},
      {link.substr(0, 30) + " " + link.substr(30), kProfileLinkEncodingInvalid},
      {link.substr(0, 30) + "+" + link.substr(31), kProfileLinkEncodingInvalid},
      {link.substr(0, 30) + "/" + link.substr(31), kProfileLinkEncodingInvalid},
      {std::string(kProfileLinkPrefix), kProfileJsonInvalid},
      {"Chenglan://profile/v1/" + link.substr(22), kProfileJsonInvalid},
      {"", kProfileJsonInvalid},
      {json + "x", kProfileJsonInvalid},
      {R"({"version":1,"name":"a","signals":["a:1"],"relays":[],"policy":{"mode":"automatic","address":"a:1"}})",
       kProfileJsonInvalid},
      {R"({"version":1,"name":"a","signals":["a:1"],"relays":[],"policy":{"mode":"ordered"},"x":1})",
       kProfileJsonInvalid},
      {"\xff\xfe", kProfileJsonInvalid},
      {R"({"version":2,"name":"a","signals":["a:1"],"relays":[],"policy":{"mode":"ordered"}})",
       kProfileVersionUnsupported},
      {big_json.substr(0, big_json.size() - 1) + "}", kProfileTooLarge},
      {std::string(kMaxProfileTextBytes, ' '), kProfileTooLarge},
      {std::string(kProfileLinkPrefix) + encode_base64_url(json + std::string(kMaxProfileJsonBytes - json.size() + 1, ' ')),
       kProfileTooLarge},
  };
  for (const Case& c : cases) {
    // The label is cut to 80 characters because some inputs run to tens of thousands.
    EXPECT_EQ(error_of(parse_profile_text(c.text)), c.error) << c.text.substr(0, 80);
  }
  // JSON of exactly 32,768 bytes is read; a link carrying it is 43,713 bytes.
  const std::string padded = json + std::string(kMaxProfileJsonBytes - json.size(), ' ');
  EXPECT_TRUE(parse_profile_text(padded).ok());
  const std::string padded_link = std::string(kProfileLinkPrefix) + encode_base64_url(padded);
  // 32,768 bytes are 10,922 groups of three plus two bytes, giving 43,688 + 3 = 43,691 characters,
  // and the prefix adds 22. The largest link thus sits one below kMaxProfileTextBytes, a length
  // that is itself refused.
  EXPECT_EQ(padded_link.size(), kMaxProfileTextBytes - 1);
  EXPECT_TRUE(parse_profile_text(padded_link).ok());
}

TEST(SocketAddrText, FormatsBothFamiliesAndPortZero) {
  // IPv6 hosts are put in brackets so that the port's colon stays distinct. An IPv4-mapped address
  // keeps its IPv6 form and is not reduced to the IPv4 one.
  EXPECT_EQ(socket_addr_text(*parse_ip_address("192.168.1.5"), 21118), "192.168.1.5:21118");
  EXPECT_EQ(socket_addr_text(*parse_ip_address("fe80::1"), 21118), "[fe80::1]:21118");
  EXPECT_EQ(socket_addr_text(*parse_ip_address("::ffff:10.0.0.1"), 80), "[::ffff:10.0.0.1]:80");
  // Port 0 gives an empty text in both families, so callers have to handle an empty result before
  // using it as an address.
  EXPECT_EQ(socket_addr_text(*parse_ip_address("10.0.0.1"), 0), "");
  EXPECT_EQ(socket_addr_text(*parse_ip_address("::1"), 0), "");
}

}  // namespace
}  // namespace jx::node_profile_test
