// The signal pool built by the registration body against three test signal nodes in one
// process: the peer search over a node not yet linked, the refusal when no node has the
// target, and the loss of the node carrying a request. Pool time is frozen on the fake clock,
// so no deadline passes on a slow machine; the nodes and links run on real time.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"
#include "signal/dial.h"
#include "signal/pool.h"
#include "signal_test_util.h"
#include "support/eventually.h"
#include "support/fake_clock.h"

namespace jx::pool_nodes_test {
namespace {

using testing::eventually;
using testing::starts_with;

const std::string kViewer = "333333333";
const std::string kHost = "222222222";

ConnectReq connect_req(uint64_t session, const std::string& target) {
  return ConnectReq{session, target, "客厅电脑", Platform::kWindows, true, "pw"};
}

class PoolNodesTest : public ::testing::Test {
 protected:
  void SetUp() override { nodes_ = test::start_nodes(3); }

  // The viewer's pool over the three nodes in order: registered on node 0, then linked to node
  // 1 by its standby dial.
  std::unique_ptr<SignalPool> register_viewer() {
    SignalRegistrationInputs inputs;
    inputs.selection = SignalSelection{{nodes_->address(0), nodes_->address(1), nodes_->address(2)}, false};
    inputs.hello = test::hello_of(kViewer);
    inputs.repaint = std::make_shared<NullRepaintHandle>();
    inputs.relay_allowed = false;
    inputs.clock = &clock_.clock();
    RegistrationOutcome outcome = register_signal_pool(inputs, make_stop_flag());
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().text);
    if (!outcome.ok()) return nullptr;
    std::unique_ptr<SignalPool> pool = std::move(outcome).value();
    const std::vector<std::string> both{nodes_->address(0), nodes_->address(1)};
    EXPECT_TRUE(poll_until(*pool, [&] { return pool->link_addresses() == both; }));
    return pool;
  }

  template <typename F>
  bool poll_until(SignalPool& pool, F condition) {
    return eventually([&] {
      std::vector<SignalEvent> got = pool.poll();
      seen_.insert(seen_.end(), got.begin(), got.end());
      return condition();
    });
  }

  template <typename T>
  std::vector<T> seen_of() const {
    std::vector<T> out;
    for (const SignalEvent& e : seen_) {
      if (const T* value = std::get_if<T>(&e)) out.push_back(*value);
    }
    return out;
  }

  testing::LastingFakeClock clock_;
  std::unique_ptr<testing::SignalNodeProcess> nodes_;
  std::vector<SignalEvent> seen_;
};

TEST_F(PoolNodesTest, SearchFindsTheTargetOnANodeNotYetLinked) {
  auto host = test::register_device(*nodes_, 2, kHost, std::nullopt, false, make_stop_flag(), *clock_);
  ASSERT_TRUE(host.ok());
  auto pool = register_viewer();
  ASSERT_TRUE(pool);
  EXPECT_EQ(seen_of<Registered>().size(), 1u);  // from the first link only

  pool->submit(connect_req(1234, kHost));
  ASSERT_TRUE(poll_until(*pool, [&] { return pool->find_node_for_session(1234) == nodes_->address(2); }));
  EXPECT_TRUE(nodes_->wait_event(starts_with("query 0 ")));
  EXPECT_TRUE(nodes_->wait_event(starts_with("query 1 ")));
  EXPECT_TRUE(nodes_->wait_event(starts_with("connect 2 ")));

  // The host hears the request through node 2 and its answer comes back the same way.
  std::optional<SignalEvent> event;
  do {
    event = test::next_event(*host);
  } while (event && !std::holds_alternative<Incoming>(*event));
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<Incoming>(*event).session_id, 1234u);
  EXPECT_EQ(std::get<Incoming>(*event).requester_id, kViewer);
  send_to_node_link(*host, Answer{1234, true, "", true});
  ASSERT_TRUE(poll_until(*pool, [&] { return !seen_of<AnswerBack>().empty(); }));
  EXPECT_TRUE(seen_of<AnswerBack>().front().accepted);

  // The search link was for this request only.
  const size_t from = nodes_->event_count();
  pool->release_reservation(1234);
  EXPECT_EQ(pool->link_addresses(), (std::vector<std::string>{nodes_->address(0), nodes_->address(1)}));
  EXPECT_TRUE(nodes_->wait_event(starts_with("closed 2 "), from));
  stop_node_link(*host);
}

TEST_F(PoolNodesTest, NoNodeWithTheTargetEndsInARefusal) {
  auto pool = register_viewer();
  ASSERT_TRUE(pool);
  pool->submit(connect_req(55, kHost));
  ASSERT_TRUE(poll_until(*pool, [&] { return !seen_of<AnswerBack>().empty(); }));
  AnswerBack refusal = seen_of<AnswerBack>().front();
  EXPECT_EQ(refusal.session_id, 55u);
  EXPECT_FALSE(refusal.accepted);
  EXPECT_EQ(refusal.reason, kPeerNotFoundOnNodes);
  EXPECT_EQ(refusal.platform, Platform::kUnknown);
  // Node 2 was searched with the presence query and did not become a link.
  EXPECT_TRUE(nodes_->wait_event(starts_with("query 2 ")));
  EXPECT_EQ(pool->link_addresses(), (std::vector<std::string>{nodes_->address(0), nodes_->address(1)}));
}

TEST_F(PoolNodesTest, LosingTheRequestsNodeFailsItAndLinksAStandbyAtOnce) {
  auto host = test::register_device(*nodes_, 0, kHost, std::nullopt, false, make_stop_flag(), *clock_);
  ASSERT_TRUE(host.ok());
  auto pool = register_viewer();
  ASSERT_TRUE(pool);
  pool->submit(connect_req(66, kHost));
  ASSERT_TRUE(poll_until(*pool, [&] { return pool->find_node_for_session(66) == nodes_->address(0); }));

  const size_t from = nodes_->event_count();
  ASSERT_TRUE(nodes_->stop_node(0));
  ASSERT_TRUE(poll_until(*pool, [&] { return !seen_of<RequestLinkLost>().empty(); }));
  EXPECT_EQ(seen_of<RequestLinkLost>().front().text, kNodeConnectionLost);
  EXPECT_TRUE(seen_of<Disconnected>().empty());
  // The pass that reported the loss already started the standby dial: node 2 registers the
  // viewer without another pass.
  EXPECT_TRUE(nodes_->wait_event(starts_with("registered 2 "), from));
  ASSERT_TRUE(poll_until(*pool, [&] { return pool->link_addresses().size() == 2; }));
  EXPECT_EQ(pool->link_addresses(), (std::vector<std::string>{nodes_->address(1), nodes_->address(2)}));
  stop_node_link(*host);
}

struct FailedRegistrationCase {
  const char* name;
  bool configure_node;  // the stopped node's address, else no address at all
  bool stopped_before;  // the registration's stop flag is already raised
  std::string expected;  // "{}" stands for the node's address
};

class PoolRegistrationFailureTest : public ::testing::TestWithParam<FailedRegistrationCase> {};

TEST_P(PoolRegistrationFailureTest, FailsWithTheTextOfTheStepThatFailed) {
  const FailedRegistrationCase& c = GetParam();
  auto nodes = test::start_nodes(1);
  ASSERT_TRUE(nodes->stop_node(0));
  SignalRegistrationInputs inputs;
  if (c.configure_node) inputs.selection.addresses = {nodes->address(0)};
  inputs.hello = test::hello_of(kViewer);
  inputs.automatic = true;
  inputs.clock = &machine_clock();
  StopFlag stop = make_stop_flag();
  stop->store(c.stopped_before);
  RegistrationOutcome outcome = register_signal_pool(inputs, stop);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().text, format_text(c.expected, {nodes->address(0)}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoolRegistrationFailureTest,
    ::testing::Values(FailedRegistrationCase{"no_address", false, false, std::string(kSignalSelectionEmpty)},
                      FailedRegistrationCase{"node_down", true, false, std::string(kNodeUnreachable)},
                      FailedRegistrationCase{"stopped", true, true, std::string(kRegistrationCancelled)}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace jx::pool_nodes_test
