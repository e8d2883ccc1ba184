// The test signal node's relay grants, as the two registered ends see them.

#include <gtest/gtest.h>

#include <variant>

#include "net/wire_message.h"
#include "signal_test_util.h"
#include "../tools/test_relay/grant_token.h"

namespace jx::relay_grant_node_test {
namespace {

using test::next_event;
using test::register_device;
using test::start_nodes;
using testing::starts_with;

// Reads at most ten events and returns the first grant among them. Events of other kinds read on
// the way are dropped for good, so a test that also needs one of those must read it earlier. The
// result is nullopt when next_event yields nothing, or when ten events pass without a grant.
std::optional<RelayGrant> next_grant(SignalConnection& link) {
  for (int i = 0; i < 10; ++i) {
    std::optional<SignalEvent> event = next_event(link, 10'000);
    if (!event) return std::nullopt;
    if (auto* grant = std::get_if<RelayGrant>(&*event)) return *grant;
  }
  return std::nullopt;
}

TEST(TestSignalNodeRelays, GrantsGoToBothEndsUnderEachRequestKind) {
  auto nodes = start_nodes(1);
  ASSERT_TRUE(nodes->command_and_wait("relay 0 127.0.0.1:21117", starts_with("ok")));
  auto host = testing::require(register_device(*nodes, 0, "111111111"), "host");
  auto viewer = testing::require(register_device(*nodes, 0, "222222222"), "viewer");

  struct Case {
    const char* what;
    WireMessage request;
    std::string relay;
    // The resume row expects the session number with its top bit set, in 16 hex digits: 0x1234
    // becomes 8000000000001234. Then come 48 further digits. The other rows expect no detail.
    std::string detail;
  } cases[] = {
      {"kind 11", WireMessage{RelayRequest{5, "111111111"}}, "127.0.0.1:21117", ""},
      {"kind 11 pinned", WireMessage{WireMessage::RelayRequestPinned{{6, "111111111", "127.0.0.1:4000"}}},
       "127.0.0.1:4000", ""},
      {"kind 32", WireMessage{PinnedRelayRequest{7, "111111111", ""}}, "127.0.0.1:21117", ""},
      {"kind 34", WireMessage{WireMessage::ResumeRelayRequest{{0x1234, "111111111", ""}}}, "127.0.0.1:21117",
       "resume-v1:8000000000001234" + std::string(48, 'a')},
  };
  // Each round takes one grant from both links, so no grant is left over to be mistaken for the
  // answer to the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(viewer.commands.try_send(c.request) == SendStatus::kOk);
    std::optional<RelayGrant> to_viewer = next_grant(viewer);
    std::optional<RelayGrant> to_host = next_grant(host);
    ASSERT_TRUE(to_viewer && to_host);
    EXPECT_TRUE(to_viewer->granted);
    EXPECT_FALSE(to_viewer->for_host);
    EXPECT_TRUE(to_host->for_host);
    EXPECT_EQ(to_viewer->relay_addr, c.relay);
    EXPECT_EQ(to_host->relay_addr, c.relay);
    // No relay key has been set at this point, so the tokens are compared with each other and not
    // with a computed value.
    EXPECT_EQ(to_host->relay_token, to_viewer->relay_token);
    EXPECT_EQ(to_viewer->detail, c.detail);
  }

  ASSERT_TRUE(nodes->command_and_wait("grant 0 refuse", starts_with("ok")));
  ASSERT_TRUE(viewer.commands.try_send(WireMessage{PinnedRelayRequest{8, "111111111", ""}}) == SendStatus::kOk);
  std::optional<RelayGrant> refused = next_grant(viewer);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->granted);
  EXPECT_EQ(refused->detail, "无可用中继");
  // This read also clears the host's queue. Without it, the next host read would return the
  // refusal of request 8.
  ASSERT_TRUE(next_grant(host));  // the host hears the refusal too
  EXPECT_TRUE(nodes->wait_event(starts_with("relay 0 "), 0).has_value());

  // A key shared with the test relay: the token is the one it admits for the pairing number
  // (for a resume the one the token names). The host's copy can say no, or come later.
  ASSERT_TRUE(nodes->command_and_wait("relaykey 0 共享", starts_with("ok")));
  // This replaces the plain refusal set above: the viewer's next request is granted and only the
  // host's copy says no.
  ASSERT_TRUE(nodes->command_and_wait("grant 0 host-refuse", starts_with("ok")));
  ASSERT_TRUE(viewer.commands.try_send(WireMessage{PinnedRelayRequest{9, "111111111", ""}}) == SendStatus::kOk);
  std::optional<RelayGrant> keyed = next_grant(viewer);
  std::optional<RelayGrant> host_refused = next_grant(host);
  ASSERT_TRUE(keyed && host_refused);
  // The number ties this refusal to request 9 and not to an earlier one.
  EXPECT_EQ(host_refused->session_id, 9u);
  EXPECT_EQ(keyed->relay_token, grant_token("共享", 9));
  EXPECT_TRUE(keyed->granted);
  EXPECT_FALSE(host_refused->granted);
  EXPECT_TRUE(host_refused->relay_addr.empty());

  ASSERT_TRUE(nodes->command_and_wait("grant 0 host-delay 400", starts_with("ok")));
  ASSERT_TRUE(viewer.commands.try_send(WireMessage{WireMessage::ResumeRelayRequest{{10, "111111111", ""}}}) ==
              SendStatus::kOk);
  std::optional<RelayGrant> resumed = next_grant(viewer);
  ASSERT_TRUE(resumed);
  std::optional<RelayGrant> late = next_grant(host);
  ASSERT_TRUE(late);
  // The resume token is computed over the session number with its top bit flipped, here
  // 0x800000000000000a for 10, not over 10 itself.
  EXPECT_EQ(late->relay_token, grant_token("共享", (uint64_t{1} << 63) ^ 10));
  EXPECT_EQ(late->relay_token, resumed->relay_token);
  host.stop->store(true);
  viewer.stop->store(true);
}

}  // namespace
}  // namespace jx::relay_grant_node_test
