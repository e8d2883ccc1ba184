// The connection manager's signal side around a real signal pool whose one link is a fake: the
// host's intake of requests through a node, the password throttle, the candidate reply, relay
// grants, the direct race's wait, the registration's retries and the reload under a waiting
// connect.

#include "connect/signal_state.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/log_limit.h"
#include "connect/incoming.h"
#include "connect/poll.h"
#include "connect/route_history.h"
#include "connect/password_throttle.h"
#include "connect/shell_actions.h"
#include "connect/teardown.h"
#include "connect/viewer_flow.h"
#include "connect_test_util.h"
#include "harness_peer.h"
#include "net/send.h"
#include "net/socket.h"
#include "net/transport.h"
#include "proto/frame.h"
#include "session/handshake.h"
#include "store/node_profiles.h"
#include "store/security.h"
#include "store/trust.h"
#include "session/direct_dial.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/require.h"
#include "support/signal_node.h"
#include "support/test_env.h"
#include "support/connection_manager_access.h"

namespace jx::signal_state_test {
namespace {

using testing::eventually;
using testing::read_text;

constexpr std::string_view kSecurityPassword = "Secret-123";

size_t count_of(std::string_view text, std::string_view piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) ++count;
  return count;
}

Incoming request(uint64_t session, std::string requester, std::string password, Platform platform = Platform::kWindows) {
  return testing::incoming_request(session, std::move(requester), "书房电脑", std::move(password), platform);
}

// A host registered on node-a through a fake link, with fresh codes and a security password.
struct HostFixture : ::testing::Test, testing::ConnectFixture {
  void SetUp() override {
    ASSERT_TRUE(set_security_password(kSecurityPassword, *clock).ok());
    connection.set_identity("111222333", "本机");
    connection.regenerate_temp_codes();
    ConnectionSetup setup;
    setup.local_ipv4 = nullptr;  // this machine's own address stays out of the candidate replies
    connection.configure(std::move(setup));
  }

  // Delivers `event` through the node and runs one pool pass with its reactions.
  void deliver(SignalEvent event) {
    (void)pool.link.deliver.try_send(std::move(event));
    ConnectionManagerAccess::poll_signal_pool(connection);
  }
  // The answers the host sent to the node since the last call.
  std::vector<Answer> answers() {
    std::vector<Answer> out;
    for (WireMessage& message : pool.sent()) {
      if (Answer* answer = std::get_if<Answer>(&message.value)) out.push_back(*answer);
    }
    return out;
  }
  // A request from another device (987654321) arrives with the one-time password and is shown to
  // the local user, who accepts it with `accept` (the host then waits for its viewer); what the
  // host sent and noticed for it is taken.
  void receive_other_request(bool accept) {
    deliver(request(++other_session_, "987654321", connection.status().one_time_password));
    ASSERT_TRUE(connection.status().pending_request);
    if (accept) connection.answer_incoming(true);
    (void)answers();
    (void)connection.take_notices();
  }
  // Ends the current request as the host's user would by refusing it.
  void end_request() {
    clear_dial_state(net);
  }

  testing::PoolWithLink pool = testing::install_pool_with_link(net);
  uint64_t other_session_ = 1'000;  // the other device's requests, apart from the cases' own
};

TEST_F(HostFixture, IntakeAnswersByBusinessPasswordAndTrust) {
  Key32 key{};
  key[0] = 7;
  HostPermissions rights;
  rights.input = true;
  rights.files = true;
  ASSERT_TRUE(save_trusted_device("555666777", TrustRecord{rights, key}).ok());

  struct Case {
    const char* name;
    std::function<void(HostFixture&)> setup;
    Platform platform;
    std::string requester;
    std::function<std::string(const ConnectionStatus&)> password;
    std::optional<std::string_view> refusal;  // none: accepted
    bool dialog;                               // accepted into the approval dialog
    std::string kind_label;
    bool may_be_trusted;
    HostPermissions permissions;
  };
  auto otp = [](const ConnectionStatus& state) { return state.one_time_password; };
  auto security = [](const ConnectionStatus&) { return std::string(kSecurityPassword); };
  const std::vector<Case> cases = {
      {"connecting itself",
       [](HostFixture& f) {
         // The local user connects to an address (nothing listens there); the card's "返回"
         // before the next case ends it.
         f.connection.dispatch_connect_request(ConnectRequest{"127.0.0.1:1", "t", std::string("pw")});
         ASSERT_TRUE(f.connection.status().connect_stage.active());
       },
       Platform::kWindows, "123456789", otp, kHostBusy, false, "", false, {}},
      {"dialog open, wrong password", [](HostFixture& f) { f.receive_other_request(/*accept=*/false); }, Platform::kWindows,
       "123456789", [](const ConnectionStatus&) { return std::string("wrong"); }, kHostBusy, false, "", false, {}},
      {"waiting for a viewer", [](HostFixture& f) { f.receive_other_request(/*accept=*/true); }, Platform::kWindows, "123456789", otp,
       kHostBusy, false, "", false, {}},
      {"wrong password", nullptr, Platform::kWindows, "123456789", [](const ConnectionStatus&) { return std::string("nope"); },
       kWrongPassword, false, "", false, {}},
      {"blank password", nullptr, Platform::kWindows, "123456789", [](const ConnectionStatus&) { return std::string("  \t "); },
       kWrongPassword, false, "", false, {}},
      {"security password from macOS", nullptr, Platform::kMacOS, "123456789", security, std::nullopt, true, "macOS",
       true, {}},
      {"one-time password from the web", nullptr, Platform::kWeb, "123456789", otp, std::nullopt, true, "Web", false, {}},
      {"trusted with a key", nullptr, Platform::kWindows, "555666777", security, std::nullopt, false, "", true, rights},
      {"trusted with a key, from the web", nullptr, Platform::kWeb, "555666777", security, std::nullopt, true, "Web",
       false, {}},
  };
  uint64_t session = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    end_request();
    connection.close_connect_card();
    if (c.setup) c.setup(*this);
    const std::string typed = c.password(shown);
    deliver(request(++session, c.requester, typed, c.platform));
    const std::vector<Answer> sent = answers();
    if (c.refusal) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0], (Answer{session, false, std::string(*c.refusal), false}));
      EXPECT_NE(net.host_request.active(), session);
      continue;
    }
    if (c.dialog) {
      EXPECT_TRUE(sent.empty()) << "a shown request waits for the local user's decision";
    } else {
      EXPECT_EQ(sent, (std::vector<Answer>{Answer{session, true, "", true}})) << "a trusted device is accepted at once";
    }
    EXPECT_EQ(net.host_request.active(), session);
    EXPECT_TRUE(ConnectionManagerAccess::served(net.host_request).via_signal);
    EXPECT_EQ(ConnectionManagerAccess::served(net.host_request).password_hint, typed);
    if (c.dialog) {
      ASSERT_TRUE(net.host_request.pending());
      EXPECT_EQ(net.host_request.pending()->kind_label, c.kind_label);
      EXPECT_EQ(net.host_request.pending()->may_be_trusted, c.may_be_trusted);
      EXPECT_EQ(net.host_request.pending()->session_id, session);
      EXPECT_EQ(net.host_request.pending()->permissions, c.permissions);
      EXPECT_FALSE(net.host_request.pending()->trust);
      EXPECT_FALSE(ConnectionManagerAccess::served(net.host_request).bound_key);
      EXPECT_TRUE(testing::took_notice(connection, ConnectionNotice::kShowWindow));
    } else {
      EXPECT_FALSE(testing::took_notice(connection, ConnectionNotice::kShowWindow));
      EXPECT_FALSE(net.host_request.pending());
      ASSERT_TRUE(net.host_request.wait());
      EXPECT_EQ(net.host_request.wait()->status, kVerifyingTrustedKey);
      ASSERT_TRUE(net.host_request.accepted());
      EXPECT_EQ(net.host_request.accepted()->session_id, session);
      EXPECT_EQ(net.host_request.accepted()->permissions, c.permissions);
      EXPECT_TRUE(net.host_request.accepted()->trust);
      EXPECT_EQ(ConnectionManagerAccess::served(net.host_request).bound_key, key);
    }
  }
  // Requests are logged and audited by name and ID; their passwords never are.
  EXPECT_NE(start_log().find("书房电脑 请求连接本机"), std::string::npos);
  EXPECT_NE(audit_log().find("收到连接请求  书房电脑 (123456789)"), std::string::npos);
  EXPECT_EQ(start_log().find(kSecurityPassword), std::string::npos);
  EXPECT_EQ(audit_log().find(kSecurityPassword), std::string::npos);
}

TEST_F(HostFixture, AssistCodeAdmitsOneRequestAndIsComparedTrimmedButKeptAsTyped) {
  const std::string code = shown.assist_code;
  deliver(request(1, "123456789", "  " + code + " "));
  ASSERT_TRUE(net.host_request.pending());
  EXPECT_EQ(ConnectionManagerAccess::served(net.host_request).password_hint, "  " + code + " ");
  EXPECT_NE(shown.assist_code, code) << "the codes were renewed";

  deliver(request(2, "987654321", code));  // the first is still pending
  EXPECT_EQ(answers(), (std::vector<Answer>{Answer{2, false, std::string(kHostBusy), false}}));

  end_request();
  deliver(request(3, "987654321", code));
  EXPECT_EQ(answers(), (std::vector<Answer>{Answer{3, false, std::string(kWrongPassword), false}}));
}

TEST_F(HostFixture, FiveWrongPasswordsLockTheRequesterOutForAMinute) {
  const std::string good(kSecurityPassword);
  uint64_t session = 10;
  auto refused = [&](const std::string& requester, const std::string& password) {
    end_request();
    deliver(request(++session, requester, password));
    const std::vector<Answer> sent = answers();
    return sent.size() == 1 && sent[0].reason == kWrongPassword;
  };
  // Success forgets the failures: four wrong, one right, four wrong stays open.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(refused("123456789", "guess" + std::to_string(i)));
  EXPECT_FALSE(refused("123456789", good));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(refused("123456789", "guess" + std::to_string(i)));
  EXPECT_TRUE(refused("123456789", "guess-5"));  // the fifth within 60 s locks
  clock->advance_ms(59'999);
  EXPECT_TRUE(refused("123456789", good)) << "locked: refused without a check";
  EXPECT_FALSE(refused("987654321", good)) << "another requester is not affected";
  clock->advance_ms(1);
  EXPECT_FALSE(refused("123456789", good));

  // Failures older than 60 s do not count.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(refused("222333444", "x"));
  clock->advance_ms(60'000);
  EXPECT_TRUE(refused("222333444", "x"));
  EXPECT_FALSE(refused("222333444", good));

  EXPECT_EQ(count_of(start_log(), "设备 123456789 连续输错密码"), 1u);
  EXPECT_EQ(start_log().find("guess"), std::string::npos);
}

// What a host registered through a fake node answers to an accepted viewer's data-port query, by
// what it knows of its own addresses: the machine's IPv4 source address and overlay addresses,
// the NAT probe's IPv6 and UPnP candidates (reported with the data port), and the address the
// node saw, from the query or else from the registration. "{port}" stands for the data port.
TEST(HostCandidateReply, AddressesWithTheDataPortThenTheRaceLabel) {
  struct Case {
    const char* name;
    std::optional<std::string> local;
    std::optional<std::string> ipv6;  // the probe's address, without the port
    std::optional<std::string> upnp;  // the gateway's address, without the port
    std::string observed_event;
    std::optional<std::string> observed_registered;
    std::vector<std::string> overlay;
    std::string expected;
  };
  const std::string label(kDirectRaceLabel);
  const std::vector<Case> cases = {
      {"nothing known", std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, {}, ""},
      {"observed IPv4", std::nullopt, std::nullopt, std::nullopt, "203.0.113.9", std::nullopt, {},
       "203.0.113.9:{port}," + label},
      {"observed IPv6", std::nullopt, std::nullopt, std::nullopt, " 2001:db8::5 ", std::nullopt, {},
       "[2001:db8::5]:{port}," + label},
      {"observed at registration", std::nullopt, std::nullopt, std::nullopt, "", "198.51.100.4", {},
       "198.51.100.4:{port}," + label},
      {"unreadable observed address", std::nullopt, std::nullopt, std::nullopt, "node.example", std::nullopt, {}, ""},
      {"every source, duplicates once", "192.168.1.5", "2001:db8::1", "203.0.113.9", "203.0.113.9",
       std::nullopt, {"100.64.0.7", "100.64.0.7"},
       "192.168.1.5:{port},[2001:db8::1]:{port},203.0.113.9:{port},100.64.0.7:{port}," + label},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ConnectFixture f;
    ASSERT_TRUE(set_security_password(kSecurityPassword, *f.clock).ok());
    f.connection.set_identity("111222333", "本机");
    ConnectionSetup setup;
    setup.local_ipv4 = [&c] { return c.local; };
    setup.overlay_addresses = [&c] { return c.overlay; };
    // The probe reports what it found with the data port it was started for, and ends.
    setup.nat_probe = [&c](Sender<NatEvent> sender, uint16_t port, NatProbeSettings, StopFlag, Clock&) -> Result<bool> {
      if (c.ipv6) (void)sender.try_send(Ipv6Candidate{"[" + *c.ipv6 + "]:" + std::to_string(port)});
      if (c.upnp) (void)sender.try_send(UpnpMapping{*c.upnp + ":" + std::to_string(port)});
      return true;
    };
    f.connection.configure(std::move(setup));
    testing::FakeNode node;
    ASSERT_TRUE(node.bring_online(f.connection, f.repaint, "家里"));
    ASSERT_TRUE(f.net.lan.data_listener);
    const std::string port = std::to_string(f.net.lan.data_listener->port);
    if (c.observed_registered) {
      ASSERT_TRUE(node.delivers(Registered{c.observed_registered}));
    }

    // The host's user accepts a request through the node; its viewer asks for the addresses.
    ASSERT_TRUE(node.asks(1, std::string(kSecurityPassword)));
    ASSERT_TRUE(eventually([&] {
      f.pass();
      return f.connection.status().pending_request.has_value();
    }));
    f.connection.answer_incoming(true);
    ASSERT_TRUE(node.delivers(DataPortQueryEvent{DataPortQuery{"111222333"}, c.observed_event}));
    std::vector<DataPortAck> acks;
    ASSERT_TRUE(eventually([&] {
      f.pass();
      for (WireMessage& message : node.sent()) {
        if (DataPortAck* ack = std::get_if<DataPortAck>(&message.value)) acks.push_back(*ack);
      }
      return !acks.empty();
    }));
    std::string expected = c.expected;
    for (size_t at = expected.find("{port}"); at != std::string::npos; at = expected.find("{port}", at)) {
      expected.replace(at, 6, port);
    }
    EXPECT_EQ(acks[0].candidates, expected);
    f.connection.disconnect_session();
    f.connection.stop_listeners();
  }
}

TEST_F(HostFixture, DataPortQueryIsAnsweredOnlyForAnAcceptedNodeRequest) {
  auto acks = [&] {
    std::vector<DataPortAck> out;
    for (WireMessage& message : pool.sent()) {
      if (DataPortAck* ack = std::get_if<DataPortAck>(&message.value)) out.push_back(*ack);
    }
    return out;
  };
  deliver(DataPortQueryEvent{DataPortQuery{"111222333"}, "203.0.113.9"});
  EXPECT_TRUE(acks().empty()) << "no accepted request: dropped";

  deliver(request(50, "123456789", std::string(kSecurityPassword)));
  ASSERT_TRUE(net.host_request.pending());
  deliver(DataPortQueryEvent{DataPortQuery{"111222333"}, "203.0.113.9"});
  EXPECT_TRUE(acks().empty()) << "still waiting for the user: dropped";

  connection.answer_incoming(true);  // the accepted request exists before the accepting answer
  ASSERT_TRUE(net.host_request.accepted());
  EXPECT_EQ(answers(), (std::vector<Answer>{Answer{50, true, "", true}}));
  deliver(DataPortQueryEvent{DataPortQuery{"111222333"}, "203.0.113.9"});
  EXPECT_EQ(acks(), (std::vector<DataPortAck>{DataPortAck{"111222333", "203.0.113.9:21118," + std::string(kDirectRaceLabel)}}));

  connection.end_session_of_device("123456789");  // its trust was revoked
  ASSERT_TRUE(net.host_request.accepted() && net.host_request.accepted()->revoked);
  deliver(DataPortQueryEvent{DataPortQuery{"111222333"}, "203.0.113.9"});
  EXPECT_TRUE(acks().empty()) << "revoked: dropped";
}

// Wrong-password requests from 200 requesters through the host's node, `rounds` from each
// (sessions from `first_session` on).
void flood_wrong_passwords(HostFixture& host, uint64_t first_session, int rounds) {
  uint64_t session = first_session;
  for (int round = 0; round < rounds; ++round) {
    for (int requester = 0; requester < 200; ++requester) {
      host.deliver(request(session++, std::to_string(600'000'000 + requester), "错的"));
    }
  }
}

// The request whose dialog shows keeps its route while requests from many requesters fill the
// pool's table: the user's acceptance reaches the viewer, and so does a later refusal.
TEST_F(HostFixture, AShownRequestKeepsItsRouteThroughAFloodOfWrongPasswords) {
  struct Case {
    const char* name;
    bool accept;
    Answer expected;
  };
  const std::vector<Case> cases = {
      {"accepted", true, Answer{70, true, "", true}},
      {"refused", false, Answer{71, false, std::string(kPeerRejectedReason), false}},
  };
  uint64_t flood_from = 100'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    end_request();
    deliver(request(c.expected.session_id, "123456789", std::string(kSecurityPassword)));
    ASSERT_TRUE(net.host_request.pending());
    // More requests than the table holds, each requester within a few tries.
    flood_wrong_passwords(*this, flood_from, 3);
    flood_from += 1000;
    EXPECT_EQ(answers().size(), 600u) << "every flood request was refused through its route";
    connection.answer_incoming(c.accept);
    EXPECT_EQ(answers(), (std::vector<Answer>{c.expected}));
  }
}

// Refused requests from many requesters are audited within limits, per requester and in all,
// and summed up a minute later; the request that is served and its acceptance always are.
TEST_F(HostFixture, RefusedRequestsAreAuditedWithinLimitsAndSummedUpWhileServedOnesAlwaysAre) {
  auto lines_with = [&](std::string_view piece) { return count_of(audit_log(), piece); };
  flood_wrong_passwords(*this, 1, 5);  // the clock stands still: 1,000 refusals at once
  ASSERT_EQ(answers().size(), 1000u);
  const KeyedLogLimits limits;
  EXPECT_EQ(lines_with("收到连接请求  书房电脑 (6000"), limits.overall_burst);
  // Each audited refusal says why, and is shown to the host's user: as often as it is audited.
  EXPECT_EQ(lines_with("拒绝连接请求  书房电脑 (6000"), limits.overall_burst);
  EXPECT_EQ(lines_with("：密码不正确"), limits.overall_burst);
  const std::vector<ConnectionNotice> notices = connection.take_notices();
  EXPECT_EQ(std::count(notices.begin(), notices.end(),
                       ConnectionNotice(ConnectionNotice::kToast, std::string(kPasswordRefusedNotice))),
            static_cast<std::ptrdiff_t>(limits.overall_burst));

  // One requester alone keeps within its own rate once the overall rate has refilled.
  clock->advance_ms(limits.overall_refill_ms * (limits.per_key_burst + 2));  // room for 5 in all
  for (uint64_t session = 2000; session < 2010; ++session) deliver(request(session, "222333444", "错的"));
  EXPECT_EQ(lines_with("收到连接请求  书房电脑 (222333444)"), limits.per_key_burst);
  EXPECT_EQ(lines_with("拒绝连接请求  书房电脑 (222333444)：密码不正确"), limits.per_key_burst);

  deliver(request(3000, "123456789", std::string(kSecurityPassword)));
  ASSERT_TRUE(net.host_request.pending());
  EXPECT_EQ(lines_with("收到连接请求  书房电脑 (123456789)"), 1u);
  connection.answer_incoming(true);
  EXPECT_EQ(lines_with("接受连接请求  书房电脑 (123456789)"), 1u);

  EXPECT_EQ(lines_with("同类记录未写入"), 0u) << "no summary before a minute has passed";
  clock->advance_ms(limits.summary_interval_ms);
  ConnectionManagerAccess::poll_signal_pool(connection);
  const uint64_t held = 1000 - limits.overall_burst + 10 - limits.per_key_burst;
  EXPECT_EQ(lines_with("收到连接请求  （另有 " + std::to_string(held) + " 条同类记录未写入）"), 1u) << audit_log();
  ConnectionManagerAccess::poll_signal_pool(connection);
  EXPECT_EQ(lines_with("同类记录未写入"), 1u) << "one summary for what was held back";
}

// A viewer that connected to 书房电脑 (123456789) by its ID through a fake node (node-a) and
// waits for the answer to its request `session`.
struct ViewerFixture : ::testing::Test, testing::ConnectFixture {
  void SetUp() override {
    connection.set_identity("999888777", "本机");
    node.serve(connection);
    ASSERT_NO_FATAL_FAILURE(connect());
  }
  // The node profile names node-a with `policy` (a changed profile registers again); the card is
  // closed and the user connects again with `password`. Passes until the request went out.
  void connect(WirePolicy policy = {}, std::string password = "pw") {
    NodeProfile profile;
    profile.name = "家里";
    profile.signals = {"node-a:21116"};
    if (policy.kind == WirePolicyKind::kForcedRelay) profile.relays = {policy.address};
    profile.policy = std::move(policy);
    ASSERT_TRUE(save_node_profile(profile).ok());
    connection.close_connect_card();
    clock->advance_ms(1'000);  // a later connect: its request is numbered from the time
    connection.dispatch_connect_request(ConnectRequest{"123456789", "书房电脑", std::move(password)});
    session = 0;
    ASSERT_TRUE(eventually([&] {
      pass();
      for (WireMessage& message : node.sent()) {
        if (ConnectReq* request = std::get_if<ConnectReq>(&message.value)) session = request->session_id;
      }
      return session != 0;
    }));
    ASSERT_TRUE(connection.status().connect_stage.active());
    ASSERT_EQ(connection.status().connect_stage.text, "正在联系对方");
  }
  // The host accepts; without a pinned relay the direct race finds nothing listening on the
  // host's candidate, and the viewer asks the node for a relay.
  void reach_relay_request(bool pinned) {
    deliver(accepted());
    if (!pinned) {
      ASSERT_TRUE(net.attempt.racing());
      clock->advance_ms(kRaceWaitMs);  // no data-port reply comes
      ASSERT_TRUE(eventually([&] {
        pass();
        return std::holds_alternative<attempt_stage::AwaitingRelay>(net.attempt.stage);
      }));
      EXPECT_EQ(connection.status().connect_stage.text, kStageSwitchToRelay);
    }
    ASSERT_TRUE(std::holds_alternative<attempt_stage::AwaitingRelay>(net.attempt.stage));
  }
  AnswerBack accepted() const {
    AnswerBack answer;
    answer.session_id = session;
    answer.accepted = true;
    answer.candidates = {{"127.0.0.1:1", CandidateKind::kKind0}};
    return answer;
  }
  void deliver(SignalEvent event) {
    ASSERT_TRUE(node.delivers(std::move(event)));
    ConnectionManagerAccess::poll_signal_pool(connection);
  }

  testing::FakeNode node;
  uint64_t session = 0;
};

TEST_F(ViewerFixture, RelayGrantsByPhaseGrantAndPolicy) {
  struct Case {
    const char* name;
    bool awaiting_relay;  // else the answer is still awaited
    bool other_session;   // the grant names another session
    bool granted;
    std::optional<std::string> designated;
    bool resume;
    std::optional<std::string> failure;  // none: see `dials`
    bool dials;
  };
  const std::vector<Case> cases = {
      {"still awaiting the answer", false, false, true, std::nullopt, false, std::nullopt, false},
      {"another session", true, true, true, std::nullopt, false, std::nullopt, false},
      {"refused", true, false, false, std::nullopt, false, "中继不可用：满载", false},
      {"not the pinned relay", true, false, true, "127.0.0.1:8", false,
       std::string(kRelayDiffersFromPolicy), false},
      {"unreadable resume token", true, false, true, std::nullopt, true,
       std::string(kResumeContextInvalid), false},
      {"granted", true, false, true, std::nullopt, false, std::nullopt, true},
      {"granted at the pinned relay", true, false, true, "127.0.0.1:9", false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WirePolicy policy;
    if (c.designated) policy = WirePolicy{WirePolicyKind::kForcedRelay, *c.designated};
    ASSERT_NO_FATAL_FAILURE(connect(policy));
    if (c.awaiting_relay) {
      ASSERT_NO_FATAL_FAILURE(reach_relay_request(c.designated.has_value()));
    }
    // The viewer's resume window: it opens only after a session that ran through a node broke off.
    if (c.resume) net.attempt.resume_deadline_ms = clock->monotonic_ms() + 15'000;
    const std::string stage_text = connection.status().connect_stage.text;
    ConnectionManagerAccess::handle_signal_event(
        connection, RelayGrant{c.other_session ? session + 1 : session, c.granted, c.granted ? "" : "满载",
                               "127.0.0.1:9", "token", false});
    if (c.failure) {
      EXPECT_TRUE(shown.connect_stage.failed());
      EXPECT_EQ(shown.connect_stage.message, *c.failure);
    } else if (c.dials) {
      EXPECT_EQ(shown.connect_stage.text, kStageViaRelay);
      EXPECT_EQ(net.route.stage, kRouteRelayConnect);
      EXPECT_EQ(net.route.relay, "127.0.0.1:9");
      ASSERT_TRUE(net.attempt.dialling());
      EXPECT_FALSE(net.attempt.dialling()->direct);
    } else {
      EXPECT_EQ(std::holds_alternative<attempt_stage::AwaitingRelay>(net.attempt.stage), c.awaiting_relay) << "dropped";
      EXPECT_TRUE(shown.connect_stage.active());
      EXPECT_EQ(shown.connect_stage.text, stage_text);
      EXPECT_FALSE(net.attempt.dialling());
    }
  }
}

TEST_F(ViewerFixture, ResumeGrantPairsUnderTheTokensNumberAndProvesTheKeyedText) {
  TcpListener relay = testing::require(TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0)), "relay");
  const std::string token = "resume-v1:00000000000000ff" + std::string(48, 'b');
  ASSERT_NO_FATAL_FAILURE(connect(WirePolicy{}, " pw "));
  ASSERT_NO_FATAL_FAILURE(reach_relay_request(/*pinned=*/false));
  // The viewer's resume window: it opens only after a session that ran through a node broke off.
  net.attempt.resume_deadline_ms = clock->monotonic_ms() + 15'000;
  ConnectionManagerAccess::handle_signal_event(
      connection, RelayGrant{session, true, token, relay.local_address().to_string(), "token", false});
  ASSERT_TRUE(net.attempt.dialling());

  // The relay side: the pairing number is the token's, and the host that checks the keyed text
  // accepts the viewer.
  Socket socket = testing::require(relay.accept(testing::kGenerousWaitMs), "viewer at the relay");
  Transport host = testing::require(open_transport(std::move(socket), RouteTag::kRelay, machine_clock()), "relay end");
  auto auth = host.inbound().recv_for(std::chrono::milliseconds(testing::kGenerousWaitMs));
  ASSERT_TRUE(auth.ok());
  ASSERT_EQ(auth.value->kind, MessageKind::kRelayAuth);
  EXPECT_EQ(parse_relay_auth_req(auth.value->body)->session_id, 0xffu);
  ASSERT_TRUE(send_payload(host.sender(), static_cast<uint8_t>(MessageKind::kRelayAuth),
                           relay_auth_reply_to_bytes({true, "", false}))
                  .ok());
  RealClock real;
  auto accepted = host_handshake(host, true, session, parse_resume_token("pw", token)->keyed_text, 64, 48, 4, real);
  EXPECT_TRUE(accepted.ok()) << accepted.error().text;
  host.close();
}

TEST_F(ViewerFixture, RaceStartsWithTheReplyOrAfterFourHundredMilliseconds) {
  for (bool reply : {true, false}) {
    SCOPED_TRACE(reply ? "reply after 0.1 s" : "no reply");
    ASSERT_NO_FATAL_FAILURE(connect());
    deliver(accepted());
    ASSERT_TRUE(net.attempt.racing());
    std::vector<WireMessage> sent = node.sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(std::get_if<DataPortQuery>(&sent.back().value)->query_text, "123456789");

    // The race's dial may have failed already by the end of the pass that starts it (nothing
    // listens on its ports): the race is left either way.
    clock->advance_ms(100);
    if (reply) deliver(DataPortAck{"123456789", "127.0.0.1:2," + std::string(kDirectRaceLabel)});
    pass();
    if (!reply) {
      EXPECT_TRUE(net.attempt.racing());
      clock->advance_ms(299);
      pass();
      EXPECT_TRUE(net.attempt.racing());
      clock->advance_ms(1);
      pass();
    }
    EXPECT_FALSE(net.attempt.racing());
    EXPECT_EQ(shown.connect_stage.text, net.attempt.dialling() ? "P2P 直连中" : "直连不通，切换到中继");
  }
}

TEST_F(ViewerFixture, LostRequestNodeFailsTheAttemptAndLosingEveryNodeSchedulesARetry) {
  deliver(Disconnected{"与服务器的连接已断开"});
  EXPECT_FALSE(net.signal.pool);
  EXPECT_FALSE(shown.signal.online);
  EXPECT_EQ(shown.status_text, "与服务器的连接已断开");
  EXPECT_EQ(shown.signal.error_text, "与服务器的连接已断开");
  EXPECT_EQ(shown.signal.retry_at_ms, clock->monotonic_ms() + 6'000);
  EXPECT_TRUE(shown.connect_stage.failed());
  EXPECT_EQ(shown.connect_stage.message, "与服务器的连接已断开");
}

// Against the test signal node: a refusal of the registration and a registered link the node
// closes both reach the start-up log and stay in `signal_error_text`, which the status chip
// shows while no node is registered; a registration that succeeds clears it.
TEST(SignalNodeWords, RefusalAndClosedLinkAreLoggedAndKeptForTheChip) {
  testing::ScopedLocalAppData data;
  UiState ui;
  auto nodes = testing::require(testing::SignalNodeProcess::start(1), "signal node");
  ASSERT_TRUE(nodes->command_and_wait("hello 0 refuse 节点维护中", testing::starts_with("ok")));
  NodeProfile profile;
  profile.name = "测试节点";
  profile.signals = {nodes->address(0)};
  ASSERT_TRUE(save_node_profile(profile).ok());
  ConnectionManager connection{testing::SkewClock::instance()};
  NetTask& net = ConnectionManagerAccess::state(connection);
  testing::prepare_harness_viewer(ui, connection);
  ConnectionSetup setup;
  setup.nat_settings.stun_servers = {};
  connection.configure(std::move(setup));
  testing::RecordingRepaint repaint;
  auto pump = [&](const std::function<bool()>& done) {
    return eventually([&] {
      connection.poll(repaint, true);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return done();
    });
  };
  auto start_log = [&] { return read_text(data.root() / "澄岚远程" / "启动日志.txt"); };

  connection.start_signal_and_data_port();
  ASSERT_TRUE(pump([&] { return !connection.status().signal.started_at_ms && !net.signal.registration; }));
  EXPECT_FALSE(connection.status().signal.online);
  const std::string refusal = nodes->address(0) + "：节点维护中";  // the node's own words, with its address
  EXPECT_EQ(connection.status().signal.error_text, refusal);
  EXPECT_NE(start_log().find("信令连接失败（第 1 次）：" + refusal), std::string::npos) << start_log();

  ASSERT_TRUE(nodes->command_and_wait("hello 0 accept", testing::starts_with("ok")));
  testing::SkewClock::instance().advance_ms(6'000);  // the retry is due
  ASSERT_TRUE(pump([&] { return connection.status().signal.online; })) << connection.status().signal.error_text;
  EXPECT_TRUE(connection.status().signal.error_text.empty());

  ASSERT_TRUE(nodes->command_and_wait("send 0 111222333 26 -", testing::starts_with("sent ")));
  ASSERT_TRUE(pump([&] { return !connection.status().signal.online; }));
  EXPECT_EQ(connection.status().signal.error_text, "服务器主动断开");
  EXPECT_NE(start_log().find("信令节点 " + nodes->address(0) + " 连接断开：服务器主动断开"), std::string::npos)
      << start_log();

  connection.disconnect_session();
  connection.stop_listeners();
}

TEST(SignalRetry, SixTwelveTwentyFourThenFortyEight) {
  testing::ConnectFixture f;
  testing::LastingFakeClock& clock = f.clock;
  ConnectionManager& connection = f.connection;
  NetTask& net = f.net;
  ConnectionStatus& shown = f.shown;
  const std::vector<int64_t> expected_ms = {6'000, 12'000, 24'000, 48'000, 48'000};
  for (size_t i = 0; i < expected_ms.size(); ++i) {
    ConnectionManagerAccess::apply_signal_connect_result(connection, Error("无法连接节点 node-a:21116"));
    EXPECT_EQ(net.signal.registration_failures, i + 1);
    EXPECT_EQ(*shown.signal.retry_at_ms - clock->monotonic_ms(), expected_ms[i]);
    EXPECT_EQ(shown.status_text, "无法连接节点 node-a:21116");
    EXPECT_EQ(shown.signal.error_text, "无法连接节点 node-a:21116");
    EXPECT_FALSE(shown.signal.online);
  }
  const std::string log = f.start_log();
  EXPECT_NE(log.find("信令连接失败（第 1 次）：无法连接节点 node-a:21116"), std::string::npos);
  EXPECT_NE(log.find("6 秒后自动重连"), std::string::npos);
  EXPECT_NE(log.find("48 秒后自动重连"), std::string::npos);

  test::FakeSignalLink link = test::make_fake_signal_link("node-a:21116", 21116, 23);
  SignalPoolSetup setup;
  setup.clock = &*clock;
  setup.selection.addresses = {"node-a:21116"};
  ConnectionManagerAccess::apply_signal_connect_result(
      connection, std::make_unique<SignalPool>(std::move(link.connection), std::move(setup)));
  EXPECT_TRUE(shown.signal.online);
  EXPECT_TRUE(shown.status_text.empty());
  EXPECT_EQ(net.signal.registration_failures, 0u);
  EXPECT_EQ(shown.signal.address, "node-a:21116");
  EXPECT_EQ(signal_latency_ms(net), 23u);
}

NodeProfile profile_with(std::string signal) {
  NodeProfile profile;
  profile.name = "家里";
  profile.signals = {std::move(signal)};
  return profile;
}

TEST(SignalRegistration, InstallsThePoolAndReloadsWhenTheProfileChangesUnderAWaitingConnect) {
  testing::ScopedLocalAppData data;
  ASSERT_TRUE(save_node_profile(profile_with("127.0.0.1:21116")).ok());
  // A registration the manager drops is handed to the background joiner and may still run after
  // the test's end, so what the worker touches is shared with it rather than on this stack.
  struct Registrations {
    std::vector<SignalRegistrationInputs> seen;
    std::vector<StopFlag> stops;
    std::mutex mutex;
    std::atomic<bool> succeed{true};
  };
  const auto regs = std::make_shared<Registrations>();
  std::vector<SignalRegistrationInputs>& seen = regs->seen;
  std::mutex& seen_mutex = regs->mutex;
  std::vector<StopFlag>& stops = regs->stops;
  std::atomic<bool>& succeed = regs->succeed;
  ConnectionManager connection{machine_clock()};
  connection.set_identity("111222333", "本机");
  ConnectionManagerAccess::use_registration(connection, [regs](const SignalRegistrationInputs& inputs,
                                                               const StopFlag& stop) -> RegistrationOutcome {
    {
      std::lock_guard lock(regs->mutex);
      regs->seen.push_back(inputs);
      regs->stops.push_back(stop);
    }
    if (!regs->succeed) {
      while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return Error("已取消");
    }
    test::FakeSignalLink link = test::make_fake_signal_link(inputs.selection.addresses.front(), 21116);
    SignalPoolSetup setup;
    setup.selection = inputs.selection;
    setup.hello = inputs.hello;
    setup.clock = inputs.clock;
    return std::make_unique<SignalPool>(std::move(link.connection), std::move(setup));
  });

  connection.start_signal_and_data_port();
  EXPECT_TRUE(connection.status().signal.started_at_ms);
  testing::RecordingRepaint repaint;
  ASSERT_TRUE(eventually([&] {
    connection.poll(repaint, false);
    return connection.status().signal.online;
  }));
  EXPECT_FALSE(connection.status().signal.started_at_ms);
  {
    std::lock_guard lock(seen_mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].hello, (Hello{"111222333", "本机", Platform::kWindows, "1.0.1-beta.15"}));
    EXPECT_TRUE(seen[0].selection.parallel);
    EXPECT_TRUE(seen[0].automatic);
  }

  // A connect by device ID without a pool waits for a registration; the profile changes under it.
  succeed = false;
  connection.stop_listeners();
  UiState ui;
  request_connect(ui, "123456789", "书房电脑", "pw");
  connection.dispatch_connect_request(*ui.connect_request);
  ASSERT_TRUE(connection.status().connect_stage.active());
  EXPECT_FALSE(connection.status().signal.started_at_ms) << "not the first start's registration";
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen_mutex);
    return seen.size() == 2;  // the waiting registration is under way
  }));
  StopFlag first_stop;
  {
    std::lock_guard lock(seen_mutex);
    first_stop = stops[1];
  }
  NodeProfile changed = profile_with("127.0.0.1:21117");
  changed.policy = WirePolicy{WirePolicyKind::kLockedSignal, "127.0.0.1:21117"};
  ASSERT_TRUE(save_node_profile(changed).ok());
  connection.reload_signal_pool_if_changed();
  EXPECT_TRUE(first_stop->load());
  EXPECT_TRUE(connection.status().connect_stage.failed());
  EXPECT_EQ(connection.status().connect_stage.message, kProfileChangedUnderConnect);
  // A new registration with the new profile, started as the first one was: no connect waits for it.
  EXPECT_TRUE(connection.status().signal.started_at_ms);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen_mutex);
    return seen.size() == 3;
  }));
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(seen[2].selection, (SignalSelection{{"127.0.0.1:21117"}, false}));
}

TEST(PasswordThrottle, BoundedTable) {
  PasswordThrottle throttle;
  for (size_t i = 0; i < kMaxThrottledRequesters + 10; ++i) record_password_failure(throttle, std::to_string(i), 0);
  EXPECT_EQ(throttle.entries.size(), kMaxThrottledRequesters);
  record_password_failure(throttle, "late", 60'000);  // the stale entries make room
  EXPECT_EQ(throttle.entries.size(), 1u);
}

}  // namespace
}  // namespace jx::signal_state_test
