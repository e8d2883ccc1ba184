// The shell services: answering an incoming request (the connection manager's), the temporary codes, the session-id seed.

#include "connect/shell_actions.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "connect/connection_manager.h"
#include "connect_test_util.h"
#include "store/trust.h"
#include "support/connection_manager_access.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace jx::shell_actions_test {
namespace {


PendingRequest request_at(int64_t arrived_ms, bool may_be_trusted = false) {
  PendingRequest request;
  request.device_id = "123456789";
  request.device_name = "书房电脑";
  request.kind_label = "局域网";
  request.arrived_at_ms = arrived_ms;
  request.session_id = 77;
  request.may_be_trusted = may_be_trusted;
  return request;
}

// Shows `request` to the local user as a request through a signal node.
void show_request(HostRequest& host, PendingRequest request) {
  host.advance(host_event::SignalRequest{request.session_id, request.device_id, request.device_name, "", std::nullopt,
                                         std::move(request)});
}

std::string audit_text() {
  Result<std::string> text = read_file(data_dir() / "audit.log");
  return text.ok() ? text.value() : std::string();
}

TEST(AnswerIncomingRequest, AcceptanceCountsOnlyWithin180Seconds) {
  struct Case {
    int64_t age_ms;
    bool accept;
    bool accepted;
  };
  const Case cases[] = {
      {179'999, true, true},
      {180'000, true, false},
      {1'000, false, false},
  };
  for (const Case& c : cases) {
    testing::ScopedLocalAppData data;
    testing::LastingFakeClock clock;
    UiState ui;
    ConnectionManager connection{*clock};
    NetTask& net = ConnectionManagerAccess::state(connection);
    ui.page = MainPage::kSettings;
    show_request(net.host_request, request_at(clock->monotonic_ms() - c.age_ms));
    connection.answer_incoming(c.accept);
    SCOPED_TRACE(c.age_ms);
    EXPECT_FALSE(net.host_request.pending());
    ASSERT_EQ(net.host_request.accepted() != nullptr, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(net.host_request.accepted()->session_id, 77u);
    }
    EXPECT_EQ(net.host_request.wait() != nullptr, c.accepted);
    const std::string action = c.accepted ? "接受连接请求" : "拒绝连接请求";
    EXPECT_NE(audit_text().find(action + "  书房电脑 (123456789)"), std::string::npos) << audit_text();
    testing::apply_notices(connection, ui);
    if (c.accepted) {
      EXPECT_EQ(net.host_request.wait()->device_id, "123456789");
      EXPECT_EQ(net.host_request.wait()->status, "正在建立直连");
      EXPECT_EQ(ui.toast->text, "已接受，正在建立画面");
      EXPECT_EQ(ui.page, MainPage::kRemoteControl);
    } else {
      EXPECT_FALSE(ui.toast);
    }
  }
}

TEST(AnswerIncomingRequest, NothingHappensWithoutRequest) {
  ConnectionManager connection{machine_clock()};
  NetTask& net = ConnectionManagerAccess::state(connection);
  connection.answer_incoming(true);
  EXPECT_FALSE(net.host_request.accepted());
  EXPECT_FALSE(net.host_request.wait());
}

TEST(AnswerIncomingRequest, TrustIsStoredOnlyForAKeyOfferingRequestWithTheToggleOn) {
  for (bool may_be_trusted : {false, true}) {
    testing::ScopedLocalAppData data;
    testing::LastingFakeClock clock;
    ConnectionManager connection{*clock};
    NetTask& net = ConnectionManagerAccess::state(connection);
    show_request(net.host_request, request_at(clock->monotonic_ms(), may_be_trusted));
    HostPermissions chosen;
    chosen.clipboard = true;
    connection.set_incoming_choices(chosen, true);
    connection.answer_incoming(true);
    EXPECT_EQ(trusted_device_permissions("123456789").has_value(), may_be_trusted);
    if (may_be_trusted) {
      EXPECT_TRUE(trusted_device_permissions("123456789")->clipboard);
    }
  }
}

TEST(TempCodes, RegenerateStampsAndCheckFollowsTheStoreRule) {
  testing::LastingFakeClock clock;
  ConnectionManager connection{*clock};
  connection.regenerate_temp_codes();
  const TempCodes& codes = ConnectionManagerAccess::codes(connection);
  EXPECT_EQ(codes.created_ms, clock->monotonic_ms());
  EXPECT_EQ(connection.status().one_time_password.size(), 8u);
  EXPECT_EQ(connection.status().one_time_password, codes.one_time_password);
  EXPECT_EQ(connection.status().assist_code, codes.assist_code);
  EXPECT_TRUE(check_temp_code(codes, clock->monotonic_ms(), "  " + connection.status().assist_code + " "));
  const std::string old_password = codes.one_time_password;
  clock->advance_ms(599'999);
  EXPECT_TRUE(check_temp_code(codes, clock->monotonic_ms(), old_password));
  clock->advance_ms(1);
  EXPECT_FALSE(check_temp_code(codes, clock->monotonic_ms(), old_password));
}

TEST(ClockSeed, MixesNanosecondsAndGuardsTimesBefore1970) {
  EXPECT_EQ(clock_seed_from_wall_ns(-1), 0x9E3779B97F4A7C15ULL);
  EXPECT_EQ(clock_seed_from_wall_ns(0), 0x9E3779B97F4A7C15ULL);
  // 1 ns is below one 100-ns interval; 100 ns rotates 100 left by 17 bits.
  EXPECT_EQ(clock_seed_from_wall_ns(199), (100ULL << 17) ^ 0x9E3779B97F4A7C15ULL);
  EXPECT_NE(clock_seed_from_wall_ns(1'700'000'000'000'000'000), clock_seed_from_wall_ns(1'700'000'000'000'000'100));
}

}  // namespace
}  // namespace jx::shell_actions_test
