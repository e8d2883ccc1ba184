// The signal pool against fake links: routing of messages and events, the fanned-out query and
// the peer search, the standby link, backlog limits, route ageing and pruning.

#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>

#include "signal/directory.h"
#include "signal/directory_test_util.h"
#include "signal/pool.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/fake_signal_nodes.h"
#include "support/require.h"
#include "support/test_env.h"

namespace jx::pool_test {
namespace {

using testing::eventually;
using testing::FakeNodeEnd;
using testing::FakeNodeNetwork;

const std::string kA = "node-a:21116";
const std::string kB = "node-b:21116";
const std::string kC = "node-c:21116";
const std::string kTarget = "987654321";

Hello own_hello() { return Hello{"123456789", "本机", Platform::kWindows, "1.0.1-beta.15"}; }

ConnectReq connect_req(uint64_t session) {
  ConnectReq request;
  request.session_id = session;
  request.target_id = kTarget;
  request.requester_name = "本机";
  request.password = "pw";
  return request;
}

QueryAck query_ack(bool online) { return QueryAck{kTarget, online, "", Platform::kWindows}; }

Incoming incoming(uint64_t session, std::string requester = "111222333") {
  Incoming in;
  in.session_id = session;
  in.requester_id = std::move(requester);
  in.requester_name = "viewer";
  return in;
}

AnswerBack answer_back(uint64_t session) {
  AnswerBack answer;
  answer.session_id = session;
  answer.accepted = true;
  return answer;
}

DataPortQueryEvent data_port_query(const std::string& text) { return DataPortQueryEvent{DataPortQuery{text}, ""}; }

template <typename T>
std::vector<T> only(const std::vector<WireMessage>& messages) {
  std::vector<T> out;
  for (const WireMessage& m : messages) {
    if (const T* value = std::get_if<T>(&m.value)) out.push_back(*value);
  }
  return out;
}

template <typename T>
size_t count_of(const std::vector<SignalEvent>& events) {
  return std::count_if(events.begin(), events.end(), [](const SignalEvent& e) { return std::holds_alternative<T>(e); });
}

std::vector<std::string> socket_texts(const std::vector<SocketAddress>& addresses) {
  std::vector<std::string> out;
  for (const SocketAddress& a : addresses) out.push_back(a.to_string());
  return out;
}

class PoolTest : public ::testing::Test {
 protected:
  // A pool over `addresses` whose first link is `first`; the other prepared nodes can be
  // reached by the pool's dials.
  std::unique_ptr<SignalPool> make_pool(std::vector<std::string> addresses, bool parallel, const std::string& first,
                                        std::shared_ptr<NodeDirectory> directory = nullptr) {
    SignalPoolSetup setup;
    setup.selection = SignalSelection{std::move(addresses), parallel};
    setup.hello = own_hello();
    setup.directory = std::move(directory);
    setup.dial = net_->dialer();
    setup.clock = &clock_.clock();
    return std::make_unique<SignalPool>(net_->take(first), std::move(setup));
  }

  // A pool linked to A and B (B through the standby dial that the pool starts at once); C is
  // configured but unreachable.
  std::unique_ptr<SignalPool> make_two_link_pool(bool parallel) {
    net_->prepare(kA, 40001);
    net_->prepare(kB, 40002);
    auto pool = make_pool({kA, kB, kC}, parallel, kA);
    EXPECT_TRUE(poll_until(*pool, [&] { return pool->link_addresses().size() == 2; }));
    return pool;
  }

  // Polls until `condition` holds; background connects finish on real time.
  template <typename F>
  bool poll_until(SignalPool& pool, F condition) {
    return eventually([&] {
      append(pool.poll());
      return condition();
    });
  }

  std::vector<SignalEvent> poll(SignalPool& pool) {
    std::vector<SignalEvent> out = pool.poll();
    append(out);
    return out;
  }

  void append(const std::vector<SignalEvent>& events) { seen_.insert(seen_.end(), events.begin(), events.end()); }

  testing::LastingFakeClock clock_;
  std::shared_ptr<FakeNodeNetwork> net_ = std::make_shared<FakeNodeNetwork>();
  std::vector<SignalEvent> seen_;  // every event any poll returned
};

TEST_F(PoolTest, OneConfiguredNodeHearsTheConnectRequestDirectly) {
  FakeNodeEnd& a = net_->prepare(kA, 40001);
  auto pool = make_pool({kA}, false, kA);
  EXPECT_EQ(pool->poll(), (std::vector<SignalEvent>{}));

  pool->submit(connect_req(11));
  EXPECT_EQ(a.take_sent(), (std::vector<WireMessage>{connect_req(11)}));
  EXPECT_EQ(pool->find_node_for_session(11), kA);

  // The same request again, and answers that are not for this request, go nowhere.
  pool->submit(connect_req(11));
  a.send(answer_back(12));
  a.send(answer_back(11));
  EXPECT_EQ(pool->poll(), (std::vector<SignalEvent>{answer_back(11)}));
  EXPECT_TRUE(a.take_sent().empty());
  EXPECT_EQ(net_->call_count(), 0u);  // nothing else to link to, so no standby dial
}

struct FanOutCase {
  const char* name;
  bool parallel;
};

class PoolFanOutTest : public PoolTest, public ::testing::WithParamInterface<FanOutCase> {};

TEST_P(PoolFanOutTest, AsksNodesThenSendsTheRequestWhereTheTargetIsOnline) {
  auto pool = make_two_link_pool(GetParam().parallel);
  FakeNodeEnd& a = net_->end(kA);
  FakeNodeEnd& b = net_->end(kB);
  // The standby dial skipped the live node and tried only the others.
  ASSERT_EQ(net_->call_count(), 1u);
  EXPECT_EQ(net_->calls()[0].selection.addresses, (std::vector<std::string>{kB, kC}));
  EXPECT_EQ(net_->calls()[0].options.skip_address->to_string(), "127.0.0.1:40001");

  pool->submit(connect_req(21));
  EXPECT_EQ(only<Query>(a.take_sent()), (std::vector<Query>{{kTarget}}));
  if (GetParam().parallel) {
    EXPECT_EQ(only<Query>(b.take_sent()), (std::vector<Query>{{kTarget}}));
  } else {
    EXPECT_TRUE(b.take_sent().empty());
    a.send(query_ack(false));
    poll(*pool);
    EXPECT_EQ(only<Query>(b.take_sent()), (std::vector<Query>{{kTarget}}));
  }

  b.send(query_ack(true));
  poll(*pool);
  EXPECT_EQ(b.take_sent(), (std::vector<WireMessage>{connect_req(21)}));
  EXPECT_TRUE(a.take_sent().empty());
  EXPECT_EQ(pool->find_node_for_session(21), kB);

  // The answer counts only from the node that carried the request.
  a.send(answer_back(21));
  b.send(answer_back(21));
  EXPECT_EQ(poll(*pool), (std::vector<SignalEvent>{answer_back(21)}));

  // Session messages follow the route; other messages go to the first link.
  pool->submit(RelayRequest{21, kTarget});
  pool->submit(RelayRequest{22, kTarget});
  pool->submit(WireMessage::Bye{});
  EXPECT_EQ(b.take_sent(), (std::vector<WireMessage>{RelayRequest{21, kTarget}}));
  EXPECT_EQ(a.take_sent(), (std::vector<WireMessage>{WireMessage::Bye{}}));
}

INSTANTIATE_TEST_SUITE_P(Selections, PoolFanOutTest,
                         ::testing::Values(FanOutCase{"ordered", false}, FanOutCase{"parallel", true}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

struct PreferenceCase {
  const char* name;
  int64_t answer_offline_at_ms;  // 0: the preferred node never answers
  int64_t others_asked_at_ms;
};

class PoolPreferenceTest : public PoolTest, public ::testing::WithParamInterface<PreferenceCase> {};

TEST_P(PoolPreferenceTest, PreferredNodeIsAskedAloneForItsWindow) {
  auto pool = make_two_link_pool(true);
  FakeNodeEnd& a = net_->end(kA);
  FakeNodeEnd& b = net_->end(kB);
  pool->set_preferred_node(kB);
  pool->submit(connect_req(31));
  EXPECT_EQ(only<Query>(b.take_sent()).size(), 1u);

  const PreferenceCase& c = GetParam();
  int64_t elapsed = 0;
  if (c.answer_offline_at_ms > 0) {
    clock_->advance_ms(c.answer_offline_at_ms);
    elapsed = c.answer_offline_at_ms;
    poll(*pool);
    EXPECT_TRUE(a.take_sent().empty());
    b.send(query_ack(false));
  } else {
    clock_->advance_ms(c.others_asked_at_ms - 1);
    elapsed = c.others_asked_at_ms - 1;
    poll(*pool);
    EXPECT_TRUE(a.take_sent().empty());
  }
  clock_->advance_ms(c.others_asked_at_ms - elapsed);
  poll(*pool);
  EXPECT_EQ(only<Query>(a.take_sent()), (std::vector<Query>{{kTarget}}));
  EXPECT_TRUE(b.take_sent().empty());  // B is not asked twice
}

INSTANTIATE_TEST_SUITE_P(Cases, PoolPreferenceTest,
                         ::testing::Values(PreferenceCase{"silent_until_650ms", 0, 650},
                                           PreferenceCase{"offline_at_100ms", 100, 100}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(PoolTest, PreferredNodeNotLinkedIsSearchedAloneWithoutCountingAsTheSearch) {
  FakeNodeEnd& a = net_->prepare(kA, 40001);
  auto pool = make_pool({kA, kB, kC}, true, kA);
  // The standby dial finds nothing.
  ASSERT_TRUE(poll_until(*pool, [&] { return net_->call_count() == 1; }));

  pool->set_preferred_node(kC);
  pool->submit(connect_req(41));
  ASSERT_TRUE(poll_until(*pool, [&] { return net_->call_count() == 2; }));
  testing::DialCall preferred_search = net_->calls()[1];
  EXPECT_EQ(preferred_search.selection.addresses, (std::vector<std::string>{kC}));
  EXPECT_EQ(preferred_search.options.peer_query, kTarget);
  EXPECT_EQ(socket_texts(preferred_search.options.linked_addresses), (std::vector<std::string>{"127.0.0.1:40001"}));

  // C does not have the target; the preference is given up and A is asked.
  ASSERT_TRUE(poll_until(*pool, [&] { return !only<Query>(a.take_sent()).empty(); }));

  // The query's own search still comes at 3 s, over every node not linked.
  net_->prepare(kB, 40002);
  net_->set_online(kB, kTarget);
  clock_->advance_ms(2'999);
  poll(*pool);
  EXPECT_EQ(net_->call_count(), 2u);
  clock_->advance_ms(1);
  poll(*pool);
  ASSERT_TRUE(eventually([&] { return net_->call_count() == 3; }));  // the dial runs on its own thread
  EXPECT_EQ(net_->calls()[2].selection.addresses, (std::vector<std::string>{kB, kC}));

  FakeNodeEnd& b = net_->end(kB);
  ASSERT_TRUE(poll_until(*pool, [&] { return pool->find_node_for_session(41) == kB; }));
  EXPECT_EQ(b.take_sent(), (std::vector<WireMessage>{connect_req(41)}));
  EXPECT_EQ(pool->link_addresses(), (std::vector<std::string>{kA, kB}));

  // The search link lives only as long as the request's reservation.
  pool->release_reservation(41);
  EXPECT_TRUE(b.stopped());
  EXPECT_EQ(pool->link_addresses(), (std::vector<std::string>{kA}));
  EXPECT_FALSE(a.stopped());
}

TEST_F(PoolTest, IncomingFromTwoNodesIsForwardedOnceAndRoutedToItsNode) {
  auto pool = make_two_link_pool(true);
  FakeNodeEnd& a = net_->end(kA);
  FakeNodeEnd& b = net_->end(kB);
  a.send(incoming(7));
  b.send(incoming(7));
  EXPECT_EQ(poll(*pool), (std::vector<SignalEvent>{incoming(7)}));

  RelayGrant grant{7, true, "", "relay:21117", "token", true};
  b.send(grant);
  EXPECT_TRUE(poll(*pool).empty());
  a.send(grant);
  EXPECT_EQ(poll(*pool), (std::vector<SignalEvent>{grant}));

  pool->submit(Answer{7, true, "", true});
  EXPECT_EQ(a.take_sent(), (std::vector<WireMessage>{Answer{7, true, "", true}}));
  EXPECT_TRUE(b.take_sent().empty());
}

// A request carried over from a pool whose links were lost: the new pool knows the session
// although no Incoming came through it. The first grant for it, from whichever node, is
// delivered and binds the session to that node; another session stays unknown.
TEST_F(PoolTest, ACarriedRouteTakesItsFirstGrantFromAnyNodeThenOnlyFromThatNode) {
  auto pool = make_two_link_pool(true);
  FakeNodeEnd& a = net_->end(kA);
  FakeNodeEnd& b = net_->end(kB);
  EXPECT_EQ(pool->find_node_for_session(7), std::nullopt);
  pool->carry_route(7);
  EXPECT_EQ(pool->find_node_for_session(7), kA);  // the first link until a node speaks for it

  const RelayGrant grant{7, true, "resume-v1:" + std::string(64, 'a'), "relay:21117", "token", true};
  const RelayGrant stranger{8, true, "", "relay:21117", "token", true};
  b.send(stranger);
  EXPECT_TRUE(poll(*pool).empty());
  b.send(grant);
  EXPECT_EQ(poll(*pool), (std::vector<SignalEvent>{grant}));
  EXPECT_EQ(pool->find_node_for_session(7), kB);
  a.send(grant);
  EXPECT_TRUE(poll(*pool).empty());
  b.send(grant);
  EXPECT_EQ(poll(*pool), (std::vector<SignalEvent>{grant}));
}

TEST_F(PoolTest, RoutesAreBoundedPerRequesterAndInAllAndAgeOutExceptTheReservation) {
  FakeNodeEnd& a = net_->prepare(kA, 40001);
  auto pool = make_pool({kA}, false, kA);
  pool->submit(connect_req(900));  // the reservation's route
  // One requester: every request is handed on, the newest kMaxRoutesPerRequester keep routes.
  for (uint64_t session = 1; session <= 20; ++session) a.send(incoming(session));
  ASSERT_TRUE(poll_until(*pool, [&] { return count_of<Incoming>(seen_) >= 20 && pool->poll().empty(); }));
  EXPECT_EQ(pool->find_node_for_session(12), std::nullopt);
  for (uint64_t session = 13; session <= 20; ++session) EXPECT_EQ(pool->find_node_for_session(session), kA) << session;

  // Many requesters fill the table: the oldest routes make room, never the reservation's or the
  // active request's, and the newest request always gets its route.
  pool->stamp_route(13);
  for (uint64_t session = 1001; session <= 1600; ++session) a.send(incoming(session, std::to_string(session)));
  ASSERT_TRUE(poll_until(*pool, [&] { return count_of<Incoming>(seen_) >= 620 && pool->poll().empty(); }));
  EXPECT_EQ(count_of<Incoming>(seen_), 620u);
  EXPECT_EQ(pool->find_node_for_session(900), kA);
  EXPECT_EQ(pool->find_node_for_session(13), kA);
  EXPECT_EQ(pool->find_node_for_session(14), std::nullopt);
  EXPECT_EQ(pool->find_node_for_session(1090), std::nullopt);
  for (uint64_t session : {1091, 1300, 1600}) EXPECT_EQ(pool->find_node_for_session(session), kA) << session;

  clock_->advance_ms(200'000);
  pool->stamp_route(1200);
  clock_->advance_ms(99'999);
  poll(*pool);
  EXPECT_EQ(pool->find_node_for_session(1100), kA);  // 299 s old
  clock_->advance_ms(1);
  poll(*pool);
  EXPECT_EQ(pool->find_node_for_session(1100), std::nullopt);
  EXPECT_EQ(pool->find_node_for_session(1200), kA);
  EXPECT_EQ(pool->find_node_for_session(900), kA);

  a.send(incoming(1100));
  EXPECT_EQ(poll(*pool), (std::vector<SignalEvent>{incoming(1100)}));
}

// A flood of requests through one node fills the table: the routes of another node, which holds
// fewer, are not pushed out for it. A route stamped for the host's request keeps out of the
// room-making only until it is unstamped.
TEST_F(PoolTest, AFloodThroughOneNodeTakesRoomOnlyFromThatNodeAndAStampLastsUntilUnstamped) {
  auto pool = make_two_link_pool(true);
  FakeNodeEnd& a = net_->end(kA);
  FakeNodeEnd& b = net_->end(kB);
  // Node B's requests come first, so they are the oldest routes in the table.
  for (uint64_t session = 1; session <= 3; ++session) b.send(incoming(session, "b" + std::to_string(session)));
  ASSERT_TRUE(poll_until(*pool, [&] { return count_of<Incoming>(seen_) >= 3; }));
  a.send(incoming(50, "host-request"));
  ASSERT_TRUE(poll_until(*pool, [&] { return count_of<Incoming>(seen_) >= 4; }));
  pool->stamp_route(50);

  auto flood = [&](uint64_t first, uint64_t count) {
    const size_t before = count_of<Incoming>(seen_);
    for (uint64_t session = first; session < first + count; ++session) a.send(incoming(session, std::to_string(session)));
    ASSERT_TRUE(poll_until(*pool, [&] { return count_of<Incoming>(seen_) >= before + count && pool->poll().empty(); }));
  };
  flood(1000, 2 * kMaxSessionRoutes);
  for (uint64_t session = 1; session <= 3; ++session) EXPECT_EQ(pool->find_node_for_session(session), kB) << session;
  EXPECT_EQ(pool->find_node_for_session(50), kA);
  EXPECT_EQ(pool->find_node_for_session(1000 + 2 * kMaxSessionRoutes - 1), kA) << "the newest request has its route";

  // Unstamped (the host's request ended), the route is as displaceable as any other of its node.
  pool->unstamp_route();
  flood(5000, kMaxSessionRoutes);
  EXPECT_EQ(pool->find_node_for_session(50), std::nullopt);
  for (uint64_t session = 1; session <= 3; ++session) EXPECT_EQ(pool->find_node_for_session(session), kB) << session;
}

TEST_F(PoolTest, DataPortMessagesGoBackToTheirOrigin) {
  auto pool = make_two_link_pool(true);
  FakeNodeEnd& a = net_->end(kA);
  FakeNodeEnd& b = net_->end(kB);
  a.send(data_port_query("q"));
  b.send(data_port_query("q"));
  EXPECT_EQ(poll(*pool), (std::vector<SignalEvent>{data_port_query("q"), data_port_query("q")}));

  pool->submit(DataPortAck{"other", "x"});
  pool->submit(DataPortAck{"q", "1"});
  pool->submit(DataPortAck{"q", "2"});
  pool->submit(DataPortAck{"q", "3"});
  EXPECT_EQ(a.take_sent(), (std::vector<WireMessage>{DataPortAck{"q", "1"}}));
  EXPECT_EQ(b.take_sent(), (std::vector<WireMessage>{DataPortAck{"q", "2"}}));

  // The viewer's side: its query and the host's reply use the reserved node only.
  pool->submit(DataPortQuery{"mine"});
  b.send(DataPortAck{"mine", "c"});
  EXPECT_TRUE(poll(*pool).empty());
  EXPECT_TRUE(a.take_sent().empty());
  EXPECT_TRUE(b.take_sent().empty());

  pool->submit(connect_req(51));
  b.send(query_ack(true));
  poll(*pool);
  b.take_sent();
  pool->submit(DataPortQuery{"mine"});
  EXPECT_EQ(b.take_sent(), (std::vector<WireMessage>{DataPortQuery{"mine"}}));
  a.send(DataPortAck{"mine", "from-a"});
  b.send(DataPortAck{"mine", "c"});
  EXPECT_EQ(poll(*pool), (std::vector<SignalEvent>{DataPortAck{"mine", "c"}}));
}

TEST_F(PoolTest, LosingTheReservedNodeFailsTheRequestAndSeeksAStandbyInTheSamePass) {
  auto pool = make_two_link_pool(true);
  FakeNodeEnd& a = net_->end(kA);
  pool->submit(connect_req(61));
  a.send(query_ack(true));
  poll(*pool);
  ASSERT_EQ(pool->find_node_for_session(61), kA);

  a.send(Disconnected{std::string(kNodeConnectionLost)});
  EXPECT_EQ(poll(*pool), (std::vector<SignalEvent>{RequestLinkLost{std::string(kNodeConnectionLost)}}));
  EXPECT_TRUE(a.stopped());
  EXPECT_EQ(pool->link_addresses(), (std::vector<std::string>{kB}));
  // No further pass is needed for the standby dial to start.
  ASSERT_TRUE(eventually([&] { return net_->call_count() == 2; }));
  testing::DialCall standby = net_->calls()[1];
  EXPECT_EQ(standby.selection.addresses, (std::vector<std::string>{kA, kC}));
  EXPECT_EQ(standby.options.skip_address->to_string(), "127.0.0.1:40002");
  EXPECT_FALSE(standby.options.peer_query.has_value());
}

// A node link lost while another stays up takes none of its sessions with it: the session of a
// running request and a host's served request stay reachable over the remaining link, whichever
// node answers for them next carries them, and messages for them go out again.
TEST_F(PoolTest, SessionsOfALostLinkAreCarriedOverTheRemainingLink) {
  auto pool = make_two_link_pool(true);
  FakeNodeEnd& a = net_->end(kA);
  FakeNodeEnd& b = net_->end(kB);
  pool->submit(connect_req(61));
  a.send(query_ack(true));
  a.send(incoming(62));
  poll(*pool);
  (void)a.take_sent();
  (void)b.take_sent();
  ASSERT_EQ(pool->find_node_for_session(61), kA);
  ASSERT_EQ(pool->find_node_for_session(62), kA);

  a.send(Disconnected{std::string(kNodeConnectionLost)});
  poll(*pool);
  for (uint64_t session : {61u, 62u}) {
    SCOPED_TRACE(session);
    EXPECT_EQ(pool->find_node_for_session(session), kB);
    const WireMessage resume = WireMessage::ResumeRelayRequest{PinnedRelayRequest{session, kTarget, ""}};
    pool->submit(resume);
    EXPECT_EQ(b.take_sent(), (std::vector<WireMessage>{resume}));
    const RelayGrant grant{session, true, "resume-v1:" + std::string(64, 'a'), "relay:21117", "token", session == 62};
    b.send(grant);
    EXPECT_EQ(poll(*pool), (std::vector<SignalEvent>{grant}));
  }
}

TEST_F(PoolTest, LosingEveryNodeIsForwarded) {
  FakeNodeEnd& a = net_->prepare(kA, 40001);
  auto pool = make_pool({kA}, false, kA);
  a.send(Disconnected{std::string(kNodeClosedSession)});
  EXPECT_EQ(poll(*pool), (std::vector<SignalEvent>{Disconnected{std::string(kNodeClosedSession)}}));
  EXPECT_TRUE(pool->link_addresses().empty());
}

TEST_F(PoolTest, APoolLeftWithoutLinksByAReleasedSearchLinkSaysSoOnce) {
  FakeNodeEnd& a = net_->prepare(kA, 40001);
  auto pool = make_pool({kA, kB}, true, kA);
  ASSERT_TRUE(poll_until(*pool, [&] { return net_->call_count() == 1; }));  // standby: B unreachable
  net_->prepare(kB, 40002);
  net_->set_online(kB, kTarget);
  pool->submit(connect_req(95));
  a.send(query_ack(false));
  clock_->advance_ms(3'000);
  ASSERT_TRUE(poll_until(*pool, [&] { return pool->find_node_for_session(95) == kB; }));

  // The search link is the reservation's, so losing A is no loss for the request.
  a.send(Disconnected{std::string(kNodeConnectionLost)});
  EXPECT_TRUE(poll(*pool).empty());
  pool->release_reservation(95);
  EXPECT_TRUE(pool->link_addresses().empty());
  EXPECT_EQ(poll(*pool), (std::vector<SignalEvent>{Disconnected{std::string(kNodeListExpired)}}));
  EXPECT_TRUE(poll(*pool).empty());
}

TEST_F(PoolTest, ABacklogIsHandedOverBeforeLinksAreDrainedAgain) {
  auto pool = make_two_link_pool(true);
  FakeNodeEnd& a = net_->end(kA);
  FakeNodeEnd& b = net_->end(kB);
  for (int i = 0; i < 35; ++i) {
    a.send(data_port_query("a" + std::to_string(i)));
    b.send(data_port_query("b" + std::to_string(i)));
  }
  EXPECT_EQ(poll(*pool).size(), kPoolEventsPerPass);
  for (int i = 0; i < 3; ++i) a.send(data_port_query("late"));
  std::vector<SignalEvent> rest = poll(*pool);
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest.back(), SignalEvent(data_port_query("b34")));
  EXPECT_EQ(poll(*pool).size(), 3u);
}

struct RefusalCase {
  const char* name;
  bool every_node_offline;
};

class PoolRefusalTest : public PoolTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PoolRefusalTest, ATargetFoundNowhereIsRefused) {
  auto pool = make_two_link_pool(true);
  pool->submit(connect_req(71));
  AnswerBack refusal;
  refusal.session_id = 71;
  refusal.accepted = false;
  refusal.reason = std::string(kPeerNotFoundOnNodes);
  refusal.platform = Platform::kUnknown;

  if (GetParam().every_node_offline) {
    net_->end(kA).send(query_ack(false));
    net_->end(kB).send(query_ack(false));
    // Both offline: the search over C starts at once, fails, and the refusal follows.
    ASSERT_TRUE(poll_until(*pool, [&] { return count_of<AnswerBack>(seen_) == 1; }));
    EXPECT_EQ(net_->calls().back().selection.addresses, (std::vector<std::string>{kC}));
  } else {
    clock_->advance_ms(3'000);
    ASSERT_TRUE(poll_until(*pool, [&] { return net_->call_count() == 2; }));
    clock_->advance_ms(10'999);
    poll(*pool);
    EXPECT_EQ(count_of<AnswerBack>(seen_), 0u);
    clock_->advance_ms(1);
    poll(*pool);
  }
  EXPECT_EQ(seen_, (std::vector<SignalEvent>{refusal}));
  pool->submit(connect_req(72));  // a new request is accepted after the refusal
  EXPECT_EQ(only<Query>(net_->end(kA).take_sent()).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PoolRefusalTest,
                         ::testing::Values(RefusalCase{"after_14s", false}, RefusalCase{"every_node_offline", true}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(PoolTest, LinksTheNodeListNoLongerNamesArePrunedOnceNoRouteUsesThem) {
  // The only link is a node that the directory added; the profile names another one.
  auto directory = std::make_shared<NodeDirectory>();
  const int64_t now_s = clock_.clock().wall_seconds();
  directory->set_cached_manifest(DirectoryManifestNodes{now_s - 10, now_s + 60, {kB}, {}});
  FakeNodeEnd& b = net_->prepare(kB, 40002);
  auto pool = make_pool({kA}, false, kB, directory);
  b.send(incoming(81));
  EXPECT_EQ(poll(*pool), (std::vector<SignalEvent>{incoming(81)}));

  clock_->advance_ms(61'000);  // the manifest expired; the route keeps the link
  EXPECT_TRUE(poll(*pool).empty());
  EXPECT_EQ(pool->link_addresses(), (std::vector<std::string>{kB}));

  clock_->advance_ms(300'000);
  EXPECT_EQ(poll(*pool), (std::vector<SignalEvent>{Disconnected{std::string(kNodeListExpired)}}));
  EXPECT_TRUE(b.stopped());
  EXPECT_TRUE(pool->poll().empty());  // said once
}

TEST_F(PoolTest, ARealDirectoryIsRefreshedByThePollAndItsExpiryPrunesItsNodes) {
  // The directory comes from its files: a source and a cache naming B, valid for 90 s more.
  testing::TempDir data;
  const testing::SigningKey signer(9);
  const uint64_t now_s = unix_time_secs(clock_.clock());
  testing::ManifestSpec spec;
  spec.issued_at = now_s - 10;
  spec.expires_at = now_s + 90;
  spec.signals = {kB};
  std::ofstream(data.path() / std::string(kDirectorySourceFileName))
      << testing::source_text("https://127.0.0.1:9/directory.json", signer.public_hex());
  std::ofstream(data.path() / std::string(kDirectoryCacheFileName)) << testing::signed_document(signer, spec);
  auto starts = std::make_shared<int>(0);
  NodeDirectoryOptions options;
  options.clock = &clock_.clock();
  options.start_thread = [starts](std::string, std::function<void()>) -> Result<JoinHandle> {
    ++*starts;
    return Error("Resource temporarily unavailable");  // each refresh shows as a start
  };
  std::shared_ptr<NodeDirectoryState> directory =
      testing::require(open_node_directory(data.path(), options), "directory");
  ASSERT_NE(directory, nullptr);

  FakeNodeEnd& b = net_->prepare(kB, 40002);
  auto pool = make_pool({kA}, false, kB, directory);
  EXPECT_TRUE(poll(*pool).empty());
  EXPECT_EQ(*starts, 1) << "the first pass starts the fetch that is due";
  clock_->advance_ms(59'999);
  EXPECT_TRUE(poll(*pool).empty());
  EXPECT_EQ(*starts, 1);
  clock_->advance_ms(1);
  EXPECT_TRUE(poll(*pool).empty());
  EXPECT_EQ(*starts, 2) << "a failed start is retried after 60 s";
  EXPECT_EQ(pool->link_addresses(), (std::vector<std::string>{kB}));

  clock_->advance_ms(30'000);  // the manifest expires: its node goes, and with it the last link
  EXPECT_EQ(poll(*pool), (std::vector<SignalEvent>{Disconnected{std::string(kNodeListExpired)}}));
  EXPECT_TRUE(b.stopped());
  EXPECT_TRUE(pool->link_addresses().empty());
}

TEST_F(PoolTest, DroppingThePoolStopsLinksAndEveryDial) {
  auto pool = make_two_link_pool(true);
  pool->submit(connect_req(91));
  net_->end(kA).send(query_ack(false));
  net_->end(kB).send(query_ack(false));
  ASSERT_TRUE(poll_until(*pool, [&] { return net_->call_count() == 2; }));
  pool.reset();
  EXPECT_TRUE(net_->end(kA).stopped());
  EXPECT_TRUE(net_->end(kB).stopped());
  EXPECT_TRUE(net_->calls()[0].cancel->load());  // the standby dial's: the pool's cancel flag
  EXPECT_TRUE(net_->calls()[1].cancel->load());  // the search's: the query's cancel flag
}

// A directory whose refresh uses the pool it serves: the pool must refuse the second hold.
class ReenteringDirectory final : public NodeDirectory {
 public:
  void refresh_if_due() override {
    if (pool) pool->submit(WireMessage::Bye{});
  }
  SignalPool* pool = nullptr;
};

TEST_F(PoolTest, ReentryIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto directory = std::make_shared<ReenteringDirectory>();
  net_->prepare(kA, 40001);
  auto pool = make_pool({kA}, false, kA, directory);
  directory->pool = pool.get();
  EXPECT_DEATH(pool->poll(), "");
  directory->pool = nullptr;
}

}  // namespace
}  // namespace jx::pool_test
