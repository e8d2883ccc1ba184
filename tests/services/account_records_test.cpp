// The gateway's records, the token rule and the origin rules, as tables.

#include <gtest/gtest.h>

#include "services/account/origin.h"
#include "services/account/records.h"

namespace jx::account_records_test {
namespace {

// Each row runs through normalize_gateway_origin. A null origin marks a refusal, so the loop
// compares the error text; otherwise it compares the normalised origin and the credential target
// built from it.
TEST(AccountOrigin, NormalisesOrRefusesAsTheGatewayRulesSay) {
  struct Case {
    const char* text;
    const char* origin;  // null: refused with `error`
    std::string_view error;
  };
  const Case cases[] = {
      {"https://gw.example.com", "https://gw.example.com", {}},
      {"https://gw.example.com/", "https://gw.example.com", {}},
      {"https://gw.example.com:443/", "https://gw.example.com", {}},
      {"  https://GW.Example.COM  ", "https://gw.example.com", {}},
      {"https://gw.example.com:8443", "https://gw.example.com:8443", {}},
      {"https://bücher.example/", "https://xn--bcher-kva.example", {}},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000", {}},
      {"http://127.9.8.7/", "http://127.9.8.7", {}},
      {"http://[::1]:81/", "http://[::1]:81", {}},
      {"http://localhost:80", "http://localhost", {}},
      {"http://LOCALHOST:9", "http://localhost:9", {}},
      {"http://gw.example.com", nullptr, kOriginNotAllowed},
      {"http://128.0.0.1", nullptr, kOriginNotAllowed},
      {"http://localhost.example.com", nullptr, kOriginNotAllowed},
      {"https://gw.example.com/account", nullptr, kOriginNotAllowed},
      {"https://gw.example.com/?", nullptr, kOriginNotAllowed},
      {"https://gw.example.com/?a=1", nullptr, kOriginNotAllowed},
      {"https://gw.example.com/#", nullptr, kOriginNotAllowed},
      {"https://gw.example.com/#x", nullptr, kOriginNotAllowed},
      {"https://user@gw.example.com/", nullptr, kOriginNotAllowed},
      {"https://user:pw@gw.example.com/", nullptr, kOriginNotAllowed},
      {"ftp://gw.example.com/", nullptr, kOriginNotAllowed},
      {"", nullptr, kOriginNotAbsolute},
      {"   ", nullptr, kOriginNotAbsolute},
      {"gw.example.com", nullptr, kOriginNotAbsolute},
      {"https://", nullptr, kOriginNotAbsolute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<GatewayOrigin> got = normalize_gateway_origin(c.text);
    if (c.origin == nullptr) {
      // The streamed message is evaluated just when the assertion fails, that is when a result
      // exists, so reading got->origin here is valid.
      ASSERT_FALSE(got.ok()) << got->origin;
      EXPECT_EQ(got.error().text, c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(got->origin, c.origin);
      EXPECT_EQ(got->credential_target, std::string("ChenglanRemote/account/") + c.origin);
    }
  }
}

TEST(AccountRecords, ReadsObjectsAndArraysAndRefusesAnythingElse) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A record may be an object or an array in field order. Objects may carry unknown keys but not
  // repeated or absent ones; arrays need exactly five elements, so four and six both fail. Numbers
  // must be unsigned integers: 18446744073709551615 is the largest 64-bit value and passes, one
  // more fails, and so do -1, 1.0 and "1".
  const Case starts[] = {
      {R"({"user_code":"A","device_code":"B","verification_uri":"u","interval":0,"expires_in":18446744073709551615})", true},
      {R"(["A","B","u",5,600])", true},
      {R"({"user_code":"A","device_code":"B","verification_uri":"u","interval":0,"expires_in":1,"extra":[1]})", true},
      {R"({"user_code":"A","device_code":"B","verification_uri":"u","interval":0})", false},
      {R"({"user_code":"A","user_code":"A","device_code":"B","verification_uri":"u","interval":0,"expires_in":1})", false},
      {R"({"user_code":"A","device_code":"B","verification_uri":"u","interval":-1,"expires_in":1})", false},
      {R"({"user_code":"A","device_code":"B","verification_uri":"u","interval":1.0,"expires_in":1})", false},
      {R"({"user_code":"A","device_code":"B","verification_uri":"u","interval":"1","expires_in":1})", false},
      {R"({"user_code":"A","device_code":"B","verification_uri":"u","interval":0,"expires_in":18446744073709551616})", false},
      {R"(["A","B","u",5])", false},
      {R"(["A","B","u",5,600,7])", false},
      {R"("text")", false},
      {"{", false},
  };
  for (const Case& c : starts) {
    SCOPED_TRACE(c.text);
    Result<LoginStart> got = read_login_start(c.text);
    EXPECT_EQ(got.ok(), c.ok);
    // Broken JSON and well-formed JSON of the wrong shape give the same error text.
    if (!got.ok()) {
      EXPECT_EQ(got.error().text, kGatewayDataInvalid);
    }
  }
  // The two forms may be mixed inside one list, as the second row does. Types are not converted,
  // so online as 1 fails, and the check for repeated keys reaches into nested devices.
  const Case lists[] = {
      {R"({"account":"a","devices":[]})", true},
      {R"({"account":"a","devices":[["1","n","p",true,0],{"id":"2","name":"m","platform":"q","online":false,"last_seen":9}]})", true},
      {R"(["a",[]])", true},
      {R"({"account":"a","devices":[{"id":"1","name":"n","platform":"p","online":1,"last_seen":0}]})", false},
      {R"({"account":"a","devices":[{"id":"1","name":"n","platform":"p","online":true}]})", false},
      {R"({"account":"a","devices":{}})", false},
      {R"({"account":null,"devices":[]})", false},
      {R"({"account":"a","devices":[{"id":"1","id":"1","name":"n","platform":"p","online":true,"last_seen":0}]})", false},
  };
  for (const Case& c : lists) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_device_list(c.text).ok(), c.ok);
  }
  Result<TailscaleList> tailnet =
      read_tailscale_list(R"({"configured":true,"devices":[{"id":"i","name":"n","addresses":["a","b"],"os":"o"}]})");
  // Stops the test before the next line reads a value that a failed result would not have.
  ASSERT_TRUE(tailnet.ok());
  EXPECT_EQ(tailnet->devices.at(0).addresses, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(read_tailscale_list(R"({"configured":true,"devices":[{"id":"i","name":"n","addresses":[1],"os":"o"}]})").ok());
  EXPECT_FALSE(read_tailscale_list(R"({"configured":"yes","devices":[]})").ok());
  EXPECT_TRUE(read_login_grant(R"(["t","bearer","devices:read"])").ok());
}

// The accepted bytes run from 0x21 to 0x7e, which "!" and "~" mark. Space (0x20) and 0x7f lie just
// outside, and the last case holds two bytes above the range. Length is tested on both sides of
// its limit, 2560 and 2561, and empty text is refused.
TEST(AccountRecords, TokenRuleTakesPrintableAsciiUpTo2560Bytes) {
  EXPECT_TRUE(is_acceptable_token("a"));
  EXPECT_TRUE(is_acceptable_token(std::string(2560, '~')));
  EXPECT_TRUE(is_acceptable_token("!abc~"));
  EXPECT_FALSE(is_acceptable_token(""));
  EXPECT_FALSE(is_acceptable_token(std::string(2561, 'a')));
  EXPECT_FALSE(is_acceptable_token("a b"));
  EXPECT_FALSE(is_acceptable_token("a\x7f"));
  EXPECT_FALSE(is_acceptable_token("\xc3\xa9"));
}

}  // namespace
}  // namespace jx::account_records_test
