// A viewer session over a loopback connection whose far end this test holds: first-frame
// time-outs, the resume request through a relay and its window, and the end after Bye.

#include <gtest/gtest.h>

#include <thread>

#include "connect/teardown.h"
#include "connect/poll.h"
#include "connect/viewer_flow.h"
#include "connect_test_util.h"
#include "net/send.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/loopback.h"
#include "support/require.h"
#include "support/test_env.h"
#include "support/connection_manager_access.h"

namespace jx::viewer_session_end_test {
namespace {

using testing::RecordingRepaint;

struct ViewerSessionFixture : ::testing::Test {
  // Starts a viewer session for request 77 on a connection reached over `route`.
  void start(RouteTag route) {
    finish_dial(route);
    ASSERT_TRUE(net.viewer());
    ASSERT_TRUE(shown.session_info);
  }
  // Hands the poll a dial for request 77 that reached the host over `route`.
  void finish_dial(RouteTag route, bool by_address = false) {
    testing::route_session_over_link(pool, 77);
    ConnectionManagerAccess::codes(connection).created_ms = clock->monotonic_ms();
    net.attempt.request_id = 77;
    net.attempt.target_id = "123456789";
    net.attempt.target_name = "书房电脑";
    shown.connect_stage = ConnectStage::make_active("书房电脑", "P2P 直连中", clock->monotonic_ms());
    net.attempt.dial_is_address = by_address;
    testing::LoopbackTransports pair = testing::require(testing::sealed_loopback_transports(route), "loopback");
    host = std::move(pair.host);
    net.attempt.stage = attempt_stage::Dialling{
        testing::finished_job<DialResult>(DialSuccess{std::move(pair.viewer), 320, 240, kCodecJpegTiles, route}),
        route != RouteTag::kRelay};
    connection.poll(repaint, false);
    testing::apply_notices(connection, ui);
  }
  void grant_port_forward() {
    HostPermissions rights;
    rights.port_forward = true;
    ASSERT_TRUE(send_message(host.sender(), Control{rights}).ok());
    for (int i = 0; i < 500 && !net.viewer()->session->peer_permissions(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Two forwards to the same target, added in a session whose host granted forwarding.
  void add_two_forwards() {
    grant_port_forward();
        connection.add_forward("10.0.0.5:3306", "");
    connection.add_forward("10.0.0.5:3306", "");
    ASSERT_EQ(shown.forward_list.size(), 2u) << shown.forward_status;
  }
  // Polls (ticks) until the session is gone, at most 5 s of real time.
  bool poll_until_session_ends() {
    for (int i = 0; i < 500 && net.has_session(); ++i) {
      connection.poll(repaint, false);
      testing::apply_notices(connection, ui);
      if (net.has_session()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !net.has_session();
  }

  testing::ScopedLocalAppData data;
  testing::LastingFakeClock clock;
  RecordingRepaint repaint;
  ConnectionManager connection{*clock};
  NetTask& net = ConnectionManagerAccess::state(connection);
  ConnectionStatus& shown = ConnectionManagerAccess::status(connection);
  UiState ui;
  testing::PoolWithLink pool = testing::install_pool_with_link(net);
  Transport host;
};

// The control variants the host receives within `wait_ms`, in order.
std::vector<size_t> received_controls(Transport& host, int wait_ms) {
  std::vector<size_t> variants;
  for (;;) {
    Received<Frame> frame = host.inbound().recv_for(std::chrono::milliseconds(wait_ms));
    if (!frame.ok()) return variants;
    if (frame.value->kind != MessageKind::kControl) continue;
    Result<Control> control = parse_control(frame.value->body);
    if (control.ok()) variants.push_back(control.value().value.index());
  }
}

TEST_F(ViewerSessionFixture, ReadyThenTheVideoRequestWhenSettingsChange) {
  start(RouteTag::kPublic);
  connection.poll(repaint, false);
  testing::apply_notices(connection, ui);
  // Ready (11), then SetQualityFps (8), VideoCustom (9), SetAdaptProfile (14); pings (3) ignored.
  auto without_pings = [](std::vector<size_t> variants) {
    std::erase(variants, size_t{3});
    return variants;
  };
  EXPECT_EQ(without_pings(received_controls(host, 300)), (std::vector<size_t>{11, 8, 9, 14}));
  connection.poll(repaint, false);
  testing::apply_notices(connection, ui);
  EXPECT_TRUE(without_pings(received_controls(host, 200)).empty());
  VideoRequest settings = connection.status().video_settings;
  settings.custom_rate = !settings.custom_rate;  // not compared
  connection.set_video_settings(settings);
  connection.poll(repaint, false);
  testing::apply_notices(connection, ui);
  EXPECT_TRUE(without_pings(received_controls(host, 200)).empty());
  settings.fps = 60;
  connection.set_video_settings(settings);
  connection.poll(repaint, false);
  testing::apply_notices(connection, ui);
  EXPECT_EQ(without_pings(received_controls(host, 300)), (std::vector<size_t>{8, 9, 14}));
}

// A session thread that cannot be started ends the attempt with its route's failure text and
// closes the connection; the threads already started end, and the next attempt connects.
TEST_F(ViewerSessionFixture, ASessionThreadThatCannotStartFailsTheAttemptAndTheProgramGoesOn) {
  const struct {
    const char* thread;
    RouteTag route;
    bool by_address;
    const char* shown;
  } cases[] = {
      {"jx-ping", RouteTag::kRelay, false, "中继连接失败：Resource temporarily unavailable"},
      {"jx-view-recv", RouteTag::kLocal, true, "局域网连接失败：Resource temporarily unavailable"},
      {"jx-view-send", RouteTag::kPublic, false, "连接线程异常退出"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    fail_thread_starts_for_testing(c.thread, 1);
    finish_dial(c.route, c.by_address);
    fail_thread_starts_for_testing(c.thread, 0);
    EXPECT_FALSE(net.has_session());
    EXPECT_FALSE(shown.session_info);
    ASSERT_TRUE(shown.connect_stage.failed());
    EXPECT_EQ(shown.connect_stage.message, c.shown);
    // The host's end hears the connection close.
    EXPECT_TRUE(testing::eventually([&] { return host.inbound().recv_for(std::chrono::milliseconds(50)).status ==
                                                  RecvStatus::kDisconnected; }));
    EXPECT_NE(testing::startup_log_text().find("连接未建立：Resource temporarily unavailable"), std::string::npos);
  }
  start(RouteTag::kPublic);
  EXPECT_TRUE(shown.connect_stage.none());
}

TEST_F(ViewerSessionFixture, DirectSessionWithoutPictureAsksForResumeOnceThenTheWindowCloses) {
  start(RouteTag::kPublic);
  EXPECT_EQ(shown.session_info->route_label, "P2P");
  EXPECT_TRUE(shown.connect_stage.none());
  EXPECT_EQ(net.route.stage, "接收首帧");

  clock->advance_ms(10'000);
  connection.poll(repaint, false);
  testing::apply_notices(connection, ui);
  EXPECT_TRUE(net.has_session());
  clock->advance_ms(1);
  ASSERT_TRUE(poll_until_session_ends());

  EXPECT_EQ(shown.connect_stage.text, "原会话恢复");
  EXPECT_TRUE(std::holds_alternative<attempt_stage::AwaitingRelay>(net.attempt.stage));
  EXPECT_TRUE(net.attempt.resume_attempted);
  const std::vector<WireMessage> sent = pool.sent();
  const auto* resume = sent.empty() ? nullptr : std::get_if<WireMessage::ResumeRelayRequest>(&sent.back().value);
  ASSERT_NE(resume, nullptr);
  EXPECT_EQ(resume->request.session_id, 77u);
  EXPECT_EQ(resume->request.target_id, "123456789");
  EXPECT_TRUE(resume->request.relay_addr.empty());

  clock->advance_ms(15'001);
  connection.poll(repaint, false);
  testing::apply_notices(connection, ui);
  EXPECT_TRUE(shown.connect_stage.failed());
  EXPECT_EQ(shown.connect_stage.message, "原会话恢复窗口已关闭");
}

TEST_F(ViewerSessionFixture, RelaySessionWithoutPictureEndsWithAToast) {
  start(RouteTag::kRelay);
  clock->advance_ms(10'001);
  ASSERT_TRUE(poll_until_session_ends());
  EXPECT_EQ(ui.toast->text, "中继已连接但收不到画面");
  EXPECT_TRUE(shown.connect_stage.none());
  EXPECT_TRUE(pool.sent().empty());
}

TEST_F(ViewerSessionFixture, ByeFromTheHostEndsWithoutResume) {
  start(RouteTag::kPublic);
  ASSERT_TRUE(send_message(host.sender(), WireMessage::Bye{}).ok());
  ASSERT_TRUE(poll_until_session_ends());
  EXPECT_EQ(ui.toast->text, "对方已断开");
  EXPECT_TRUE(shown.connect_stage.none());
  EXPECT_FALSE(net.attempt.resume_deadline_ms);
}

// A session reached by address that shows no picture yet ends as a failed attempt, saying what
// the host did: a Bye before it announced the session's rights is its user's decline, a Bye
// after them its end of the session, and no Bye a lost channel.
TEST_F(ViewerSessionFixture, AnAddressSessionsByeBeforeTheRightsIsADeclineAfterThemAnEnd) {
  struct Case {
    const char* name;
    bool rights_announced;
    bool bye;
    std::string_view message;
  };
  const Case cases[] = {
      {"declined", false, true, "对方拒绝了连接"},
      {"accepted, then ended", true, true, "对方已断开"},
      {"lost while waiting", false, false, "数据通道已断开"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    finish_dial(RouteTag::kLocal, /*by_address=*/true);
    ASSERT_TRUE(net.viewer());
    if (c.rights_announced) {
      ASSERT_TRUE(send_message(host.sender(), Control{HostPermissions{}}).ok());
      ASSERT_TRUE(testing::eventually([&] { return net.viewer()->session->peer_permissions().has_value(); }));
    }
    if (c.bye) {
      ASSERT_TRUE(send_message(host.sender(), WireMessage::Bye{}).ok());
    } else {
      host.close();
    }
    ASSERT_TRUE(poll_until_session_ends());
    ASSERT_TRUE(shown.connect_stage.failed());
    EXPECT_EQ(shown.connect_stage.message, c.message);
    EXPECT_EQ(net.route.stage, kRouteLanApproval);
  }
}

TEST_F(ViewerSessionFixture, ForwardsOfAnEndedSessionReleaseTheirPorts) {
  start(RouteTag::kPublic);
  grant_port_forward();
    connection.add_forward("10.0.0.5:3306", "");
  ASSERT_TRUE(shown.forward_status_ok) << shown.forward_status;
  ASSERT_EQ(shown.forward_list.size(), 1u);
  EXPECT_EQ(shown.forward_list[0].tunnel_id_base, 1000u);
  const uint16_t port = shown.forward_list[0].local_port;

  host.close();
  ASSERT_TRUE(poll_until_session_ends());
  EXPECT_TRUE(shown.forward_list.empty());
  EXPECT_EQ(shown.forward_status, "") << "the line about the ended forward stays";
  bool released = false;
  for (int i = 0; i < 100 && !released; ++i) {
    released = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", port)).ok();
    if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(released) << "port " << port << " is still held";
}

// "已打通" speaks of the last forward added: it goes when that forward is closed, not when
// another one is; a refusal is not taken back by a change of the list.
TEST_F(ViewerSessionFixture, TheOpenedLineGoesWithItsForward) {
  start(RouteTag::kPublic);
  ASSERT_NO_FATAL_FAILURE(add_two_forwards());
  const ForwardRow first = shown.forward_list[0];
  const ForwardRow second = shown.forward_list[1];
  EXPECT_EQ(shown.forward_status, "本机 127.0.0.1:" + std::to_string(second.local_port) + " 已打通");

  connection.close_forward(first.tunnel_id_base);
  EXPECT_EQ(shown.forward_status, "本机 127.0.0.1:" + std::to_string(second.local_port) + " 已打通");
  connection.close_forward(second.tunnel_id_base);
  EXPECT_EQ(shown.forward_status, "");
  EXPECT_FALSE(shown.forward_status_ok);

    connection.add_forward("not an address", "");
  const std::string refusal = shown.forward_status;
  ASSERT_FALSE(refusal.empty());
  connection.publish_forward_list();
  EXPECT_EQ(shown.forward_status, refusal);
}

TEST_F(ViewerSessionFixture, EverySessionsFirstForwardStartsAtTheFirstBase) {
  for (int session = 0; session < 2; ++session) {
    start(RouteTag::kPublic);
    ASSERT_NO_FATAL_FAILURE(add_two_forwards());
    EXPECT_EQ(shown.forward_list[0].tunnel_id_base, 1000u) << "session " << session;
    EXPECT_EQ(shown.forward_list[1].tunnel_id_base, 1032u) << "session " << session;
    host.close();
    ASSERT_TRUE(poll_until_session_ends());
  }
}

}  // namespace
}  // namespace jx::viewer_session_end_test
