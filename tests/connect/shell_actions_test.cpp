// The shell services: answering an incoming request (the connection manager's), the temporary codes, the session-id seed.

#include "connect/shell_actions.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/files.h"
#include "connect/connection_manager.h"
#include "connect/incoming.h"
#include "connect/signal_state.h"
#include "connect_test_util.h"
#include "store/trust.h"
#include "support/connection_manager_access.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace jx::shell_actions_test {
namespace {

// A host registered on a node through a fake link, on a fake clock, with fresh codes.
struct Host {
  Host() {
    connection.set_identity("111222333", "本机");
    connection.regenerate_temp_codes();
  }
  // The answers the host sent to the node since the last call.
  std::vector<Answer> answers() {
    std::vector<Answer> out;
    for (WireMessage& message : node.sent()) {
      if (Answer* answer = std::get_if<Answer>(&message.value)) out.push_back(*answer);
    }
    return out;
  }
  // Request 77 from 书房电脑 (123456789) arrives through the node with `password` and is taken by
  // the manager's pool pass. A Web viewer offers no device key a trust record could bind to.
  void receive_request(std::string password, Platform platform = Platform::kWeb) {
    (void)node.link.deliver.try_send(
        testing::incoming_request(77, "123456789", "书房电脑", std::move(password), platform));
    ConnectionManagerAccess::poll_signal_pool(connection);
  }

  testing::LastingFakeClock clock;
  ConnectionManager connection{*clock};
  testing::PoolWithLink node = testing::register_through_fake_link(connection, *clock);
};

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
    Host host;
    UiState ui;
    ui.page = MainPage::kSettings;
    host.receive_request(host.connection.status().one_time_password);
    ASSERT_TRUE(host.connection.status().pending_request);
    testing::apply_notices(host.connection, ui);
    host.clock->advance_ms(c.age_ms);
    host.connection.answer_incoming(c.accept);
    SCOPED_TRACE(c.age_ms);
    const ConnectionStatus& status = host.connection.status();
    EXPECT_FALSE(status.pending_request);
    ASSERT_EQ(status.accepted_request.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(status.accepted_request->session_id, 77u);
    }
    EXPECT_EQ(status.host_wait.has_value(), c.accepted);
    // The viewer hears the decision through the node.
    const Answer told = c.accepted ? Answer{77, true, "", true} : Answer{77, false, std::string(kPeerRejectedReason), false};
    EXPECT_EQ(host.answers(), std::vector<Answer>{told});
    const std::string action = c.accepted ? "接受连接请求" : "拒绝连接请求";
    EXPECT_NE(audit_text().find(action + "  书房电脑 (123456789)"), std::string::npos) << audit_text();
    testing::apply_notices(host.connection, ui);
    if (c.accepted) {
      EXPECT_EQ(status.host_wait->device_id, "123456789");
      EXPECT_EQ(status.host_wait->status, "正在建立直连");
      EXPECT_EQ(ui.toast->text, "已接受，正在建立画面");
      EXPECT_EQ(ui.page, MainPage::kRemoteControl);
    } else {
      EXPECT_FALSE(ui.toast);
    }
  }
}

TEST(AnswerIncomingRequest, NothingHappensWithoutRequest) {
  ConnectionManager connection{machine_clock()};
  connection.answer_incoming(true);
  EXPECT_FALSE(connection.status().accepted_request);
  EXPECT_FALSE(connection.status().host_wait);
}

TEST(AnswerIncomingRequest, TrustIsStoredOnlyForAKeyOfferingRequestWithTheToggleOn) {
  for (bool may_be_trusted : {false, true}) {
    testing::ScopedLocalAppData data;
    Host host;
    host.receive_request(host.connection.status().one_time_password,
                         may_be_trusted ? Platform::kWindows : Platform::kWeb);
    ASSERT_TRUE(host.connection.status().pending_request);
    ASSERT_EQ(host.connection.status().pending_request->may_be_trusted, may_be_trusted);
    HostPermissions chosen;
    chosen.clipboard = true;
    host.connection.set_incoming_choices(chosen, true);
    host.connection.answer_incoming(true);
    EXPECT_EQ(trusted_device_permissions("123456789").has_value(), may_be_trusted);
    if (may_be_trusted) {
      EXPECT_TRUE(trusted_device_permissions("123456789")->clipboard);
    }
  }
}

TEST(TempCodes, RegenerateStampsAndCheckFollowsTheStoreRule) {
  // Each code is checked trimmed and admits a request until 600 s after the codes were made;
  // the intake checks it on the request's arrival, before any pass could rotate the codes.
  struct Case {
    const char* name;
    bool assist;
    int64_t age_ms;
    bool admitted;
  };
  const Case cases[] = {
      {"assist code, trimmed", true, 0, true},
      {"one-time password at 599.999 s", false, 599'999, true},
      {"one-time password at 600 s", false, 600'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedLocalAppData data;
    Host host;
    host.clock->advance_ms(1'234);
    host.connection.regenerate_temp_codes();  // stamped now, not at the host's start
    const ConnectionStatus& status = host.connection.status();
    EXPECT_EQ(status.one_time_password.size(), 8u);
    const std::string typed = c.assist ? "  " + status.assist_code + " " : status.one_time_password;
    host.clock->advance_ms(c.age_ms);
    host.receive_request(typed);
    EXPECT_EQ(host.connection.status().pending_request.has_value(), c.admitted);
    if (!c.admitted) {
      EXPECT_EQ(host.answers(), (std::vector<Answer>{Answer{77, false, std::string(kWrongPassword), false}}));
    }
  }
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
