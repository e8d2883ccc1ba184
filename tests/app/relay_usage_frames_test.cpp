// The relay usage query as the frame update runs it, against the test usage server
// (tools/test_usage_server) on 127.0.0.1:8080 and [::1]:8080: the report reaches the UI state,
// queries are spaced by 60 s and not made while the signal link is offline.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app_frames.h"
#include "store/node_profiles.h"
#include "support/connect_fixture.h"
#include "support/eventually.h"
#include "support/tool_process.h"

namespace jx::relay_usage_frames_test {
namespace {

// The usage server as a child process; its request lines are counted.
class UsageServer : public testing::ToolProcess {
 public:
  bool start() {
    return spawn({JX_USAGE_SERVER_PATH}).ok() && wait_event(testing::starts_with("ready")).has_value();
  }
  size_t requests() const { return events(testing::starts_with("request GET /api/client/usage?id=")).size(); }
};

class RelayUsageFrames : public testing::AppFrames {
 protected:
  // The signal link registers with a fake node at `address` (the active profile's one node) and
  // frames run until the connection manager reports it online there.
  void go_online_at(const std::string& address) {
    NodeProfile profile;
    profile.name = "家里";
    profile.signals = {address};
    ASSERT_TRUE(save_node_profile(profile).ok());
    node.serve(app->connection);
    app->steps.signal_reload = true;
    ASSERT_TRUE(testing::eventually([&] {
      frame();
      return app->connection.status().signal.online && app->connection.status().signal.address == address;
    }));
  }
  void TearDown() override {
    app.reset();
    node.close();
    AppFrames::TearDown();
  }

  testing::FakeNode node;
};

TEST_F(RelayUsageFrames, ReportReachesTheUiStateAndQueriesAreSpacedAMinute) {
  UsageServer server;
  ASSERT_TRUE(server.start());
  start();
  EXPECT_FALSE(app->relay_usage.report().received);

  // Offline: no query.
  frame();
  EXPECT_FALSE(app->relay_usage.last_query_ms());

  go_online_at("127.0.0.1:21116");
  ASSERT_TRUE(app->relay_usage.last_query_ms());
  ASSERT_TRUE(testing::eventually([&] {
    frame();
    return app->relay_usage.report().received;
  }));
  EXPECT_EQ(app->ui.services.relay_usage, app->relay_usage.report()) << "the usage page reads the frame's copy";
  EXPECT_EQ(app->relay_usage.report().trial_used, 1234567890u);
  EXPECT_EQ(app->relay_usage.report().trial_total, 5000000000u);
  EXPECT_FALSE(app->relay_usage.report().over);
  char shown[64];
  std::snprintf(shown, sizeof shown, "已记录的中继流量：%.2f GB", app->relay_usage.report().trial_used / 1e9);
  EXPECT_STREQ(shown, "已记录的中继流量：1.23 GB");
  // The server's request line reaches us through its output, possibly after the reply did.
  EXPECT_TRUE(testing::eventually([&] { return server.requests() == 1u; })) << server.requests();

  // Within 60 s no second query; at 60 s the next one, here over IPv6.
  clock->advance_ms(59'999);
  go_online_at("[::1]:21116");
  EXPECT_EQ(app->relay_usage.running(), 0u);
  EXPECT_EQ(server.requests(), 1u);
  clock->advance_ms(1);
  app->relay_usage.forget_report_for_testing();
  frame();
  ASSERT_TRUE(testing::eventually([&] {
    frame();
    return app->relay_usage.report().received;
  }));
  EXPECT_TRUE(testing::eventually([&] { return server.requests() == 2u; })) << server.requests();

  // Offline a minute later: still no query. The node drops the link and takes no registration
  // any more.
  const int64_t last = *app->relay_usage.last_query_ms();
  node.close();
  ASSERT_TRUE(node.delivers(Disconnected{"与服务器的连接已断开"}));
  ASSERT_TRUE(testing::eventually([&] {
    frame();
    return !app->connection.status().signal.online;
  }));
  clock->advance_ms(60'000);
  frame();
  EXPECT_FALSE(app->connection.status().signal.online);
  EXPECT_EQ(*app->relay_usage.last_query_ms(), last);
}

}  // namespace
}  // namespace jx::relay_usage_frames_test
