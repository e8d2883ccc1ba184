// The stages of the host's request: every event in both stages, and what a served request keeps
// when a LAN request takes its place.

#include "connect/host_request.h"

#include <gtest/gtest.h>

#include <string>

#include "connect_test_util.h"
#include "support/loopback.h"
#include "support/require.h"

namespace jx::host_request_test {
namespace {

HostRequestStage serving(uint64_t session_id) {
  host_stage::Serving request;
  request.session_id = session_id;
  request.requester_id = "111111111";
  request.requester_name = "甲";
  request.password_hint = "pw";
  request.via_signal = true;
  request.bound_key = Key32{1};
  request.relay_pairing = testing::finished_job<HostRelayOutcome>(HostRelayOutcome(Error("pairing")));
  return request;
}

HeldConnection held_loopback() {
  testing::LoopbackTransports pair = testing::require(testing::sealed_loopback_transports(RouteTag::kLocal), "loopback");
  return HeldConnection{std::move(pair.host), kCodecH264};
}

enum class Event { kSignalRequest, kLanRequest, kCleared };

TEST(AdvanceHostRequest, EachEventInEachStage) {
  struct Case {
    const char* name;
    bool from_serving;
    Event event;
    bool serving_after;
    uint64_t session_after;
    const char* requester_after;
    bool via_signal_after;
    bool keeps_what_it_started;  // the earlier request's relay pairing and key stay
  };
  const Case cases[] = {
      {"signal request, none served", false, Event::kSignalRequest, true, 7, "222222222", true, false},
      {"signal request replaces a served one", true, Event::kSignalRequest, true, 7, "222222222", true, false},
      {"LAN request, none served", false, Event::kLanRequest, true, 8, "lan:127.0.0.1", false, false},
      {"LAN request onto a served one", true, Event::kLanRequest, true, 8, "lan:127.0.0.1", true, true},
      {"cleared, none served", false, Event::kCleared, false, 0, "", false, false},
      {"cleared", true, Event::kCleared, false, 0, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostRequestStage current = c.from_serving ? serving(5) : HostRequestStage(host_stage::Idle{});
    HostRequestEvent event = host_event::Cleared{};
    if (c.event == Event::kSignalRequest) event = host_event::SignalRequest{7, "222222222", "乙", "typed", std::nullopt};
    if (c.event == Event::kLanRequest) event = host_event::LanRequest{8, "lan:127.0.0.1", "丙", held_loopback()};
    HostRequestStage next = advance_host_request(std::move(current), std::move(event));
    const host_stage::Serving* request = std::get_if<host_stage::Serving>(&next);
    ASSERT_EQ(request != nullptr, c.serving_after);
    if (request == nullptr) continue;
    EXPECT_EQ(request->session_id, c.session_after);
    EXPECT_EQ(request->requester_id, c.requester_after);
    EXPECT_EQ(request->via_signal, c.via_signal_after);
    EXPECT_EQ(request->held_connection.has_value(), c.event == Event::kLanRequest);
    EXPECT_EQ(request->relay_pairing.has_value(), c.keeps_what_it_started);
    EXPECT_EQ(request->bound_key.has_value(), c.keeps_what_it_started);
    if (c.event == Event::kSignalRequest) {
      EXPECT_EQ(request->password_hint, "typed");
    }
  }
}

}  // namespace
}  // namespace jx::host_request_test
