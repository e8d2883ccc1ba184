// A viewer session over a loopback connection whose far end this test holds: first-frame
// time-outs, the resume request through a relay and its window (also across a lost node link and
// a failed step), and the end after Bye.

#include <gtest/gtest.h>

#include <thread>

#include "connect/teardown.h"
#include "connect/poll.h"
#include "connect/signal_state.h"
#include "connect/viewer_flow.h"
#include "connect/viewer_resume.h"
#include "connect_test_util.h"
#include "net/send.h"
#include "net/socket.h"
#include "proto/node_profile.h"
#include "store/node_profiles.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/loopback.h"
#include "support/require.h"
#include "support/test_env.h"

namespace jx::viewer_session_end_test {
namespace {


// A viewer whose registrations reach `node`, with a node profile naming it.
struct ViewerSessionFixture : ::testing::Test, testing::ConnectFixture {
  ViewerSessionFixture() {
    ConnectionSetup setup;
    setup.nat_probe = {};  // no NAT probe beside the data ports the registrations open
    connection.configure(std::move(setup));
    connection.set_identity("111222333", "本机");
    connection.regenerate_temp_codes();  // stamped now: no rotation during the test
    profile_saved = testing::save_profile_naming_node_a();
    node.serve(connection);
  }
  // Starts a viewer session with 书房电脑 on a connection reached over `route`.
  void start(RouteTag route) {
    finish_dial(route);
    ASSERT_TRUE(net.viewer());
    ASSERT_TRUE(shown.session_info);
  }
  // Connects to 书房电脑 with the password "pw" until the dial that reached it over `route` has
  // been taken. By address (`by_address`, over this machine's loopback: a LAN route) the host's
  // end accepts the handshake; by device ID the request goes through the node, and its dial
  // reached the host over `route` (a route this machine's loopback cannot give).
  void finish_dial(RouteTag route, bool by_address = false) {
    ASSERT_TRUE(profile_saved);
    // Each attempt starts at a later instant than the last, which gives it a request number of
    // its own.
    clock->set_wall_ns(clock->wall_ns() + 1'000);
    if (by_address) {
      ASSERT_EQ(route, RouteTag::kLocal);
      lan_host.emplace("pw");
      ASSERT_FALSE(lan_host->address().empty());
      connection.dispatch_connect_request(ConnectRequest{lan_host->address(), "书房电脑", "pw"});
      ASSERT_TRUE(testing::eventually([&] {
        pass();
        return !net.attempt.dialling();
      }));
      std::optional<Transport> taken = lan_host->take(testing::kGenerousWaitMs);
      ASSERT_TRUE(taken);
      host = std::move(*taken);
      return;
    }
    const std::optional<uint64_t> asked =
        testing::ask_by_id(connection, repaint, node, ConnectRequest{"123456789", "书房电脑", "pw"});
    ASSERT_TRUE(asked);
    request = *asked;
    testing::LoopbackTransports pair = testing::require(testing::sealed_loopback_transports(route), "loopback");
    host = std::move(pair.host);
    net.attempt.advance(attempt_event::DialStarted{
        testing::finished_job<DialResult>(DialSuccess{std::move(pair.viewer), 320, 240, kCodecJpegTiles, route}),
        route != RouteTag::kRelay});
    pass();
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

  // One pass of the poll with its notices applied.
  void pass() {
    connection.poll(repaint, false);
    testing::apply_notices(connection, ui);
  }
  // The signal node drops the link: the pool goes and a new registration is due in 6 s.
  void lose_node_link() {
    ASSERT_TRUE(node.delivers(Disconnected{"与服务器的连接已断开"}));
    pass();
    ASSERT_FALSE(connection.status().signal.online);
    ASSERT_TRUE(connection.status().signal.retry_at_ms);
  }
  // The registration that is due runs, and the node links this device again.
  void register_again() {
    const int registered = node.registrations();
    clock->advance_ms(*connection.status().signal.retry_at_ms - clock->monotonic_ms());
    ASSERT_TRUE(testing::eventually([&] {
      pass();
      return connection.status().signal.online;
    }));
    ASSERT_EQ(node.registrations(), registered + 1);
  }
  // The resume requests the node received on its newest link since the last call.
  std::vector<PinnedRelayRequest> resume_requests() {
    std::vector<PinnedRelayRequest> out;
    for (WireMessage& message : node.sent()) {
      if (const auto* resume = std::get_if<WireMessage::ResumeRelayRequest>(&message.value)) out.push_back(resume->request);
    }
    return out;
  }

  testing::FakeNode node;
  bool profile_saved = false;
  uint64_t request = 0;  // the session number of the connect request by device ID
  std::optional<testing::LanHostEnd> lan_host;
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
  const std::vector<WireMessage> sent = node.sent();
  const auto* resume = sent.empty() ? nullptr : std::get_if<WireMessage::ResumeRelayRequest>(&sent.back().value);
  ASSERT_NE(resume, nullptr);
  EXPECT_EQ(resume->request.session_id, request);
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
  EXPECT_TRUE(node.sent().empty());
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
  connection.poll(repaint, false);  // the pass publishes the forward list again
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

// The viewer's own node link goes, before the data channel breaks or while the resume request
// awaits its grant: the resume window stays open, the new registration comes within it, and the
// request goes out (again) through the new link, whose node then carries the session.
TEST_F(ViewerSessionFixture, ALostNodeLinkKeepsTheResumeUntilTheNewRegistrationAsks) {
  for (bool link_lost_first : {true, false}) {
    SCOPED_TRACE(link_lost_first ? "link lost before the channel" : "link lost while the request awaits its grant");
    if (!link_lost_first) connection.disconnect_session();
    start(RouteTag::kRelay);
    net.route.relay = "127.0.0.1:21117";
    if (link_lost_first) {
      ASSERT_NO_FATAL_FAILURE(lose_node_link());
    }
    host.close();  // the relay drops the pair
    ASSERT_TRUE(poll_until_session_ends());
    ASSERT_TRUE(shown.connect_stage.active()) << shown.connect_stage.message;
    EXPECT_EQ(shown.connect_stage.text, kStageResume);
    ASSERT_TRUE(net.attempt.resume_deadline_ms);
    const int64_t deadline = *net.attempt.resume_deadline_ms;
    if (!link_lost_first) {
      EXPECT_EQ(resume_requests().size(), 1u);
      ASSERT_NO_FATAL_FAILURE(lose_node_link());
      EXPECT_TRUE(shown.connect_stage.active()) << shown.connect_stage.message;
    } else {
      EXPECT_TRUE(resume_requests().empty());
      EXPECT_NE(testing::startup_log_text().find(kResumeAwaitsNodeLog), std::string::npos);
    }

    ASSERT_NO_FATAL_FAILURE(register_again());
    EXPECT_LT(clock->monotonic_ms(), deadline);
    ASSERT_TRUE(shown.connect_stage.active()) << shown.connect_stage.message;
    EXPECT_EQ(resume_requests(), (std::vector<PinnedRelayRequest>{{request, "123456789", "127.0.0.1:21117"}}));
    EXPECT_EQ(net.signal.pool->find_node_for_session(request), "node-a:21116");
    // The node's grant for the session comes back through the new link and is dialled. The relay
    // takes the connection and stays silent, so the dial is still under way after the pass (a
    // refused port could end it within the same pass).
    Result<TcpListener> silent_relay = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0), 4);
    ASSERT_TRUE(silent_relay.ok());
    const std::string relay_address = "127.0.0.1:" + std::to_string(silent_relay->local_address().port());
    const std::string token = "resume-v1:" + std::string(64, 'a');
    ASSERT_TRUE(node.delivers(RelayGrant{request, true, token, relay_address, "令牌", false}));
    pass();
    EXPECT_TRUE(net.attempt.dialling());
    EXPECT_EQ(net.route.relay, relay_address);
  }
}

// Within the window a step that failed for want of the host is asked again, no sooner than
// kResumeAskPauseMs after the last request; the host's refusal at the relay ends the attempt.
TEST_F(ViewerSessionFixture, AFailedResumeStepIsAskedAgainWithinTheWindowUnlessTheHostRefused) {
  struct Case {
    const char* what;
    std::function<void(ViewerSessionFixture&)> fail;  // the step's failure, two seconds after the request
    const char* logged_or_shown;
    bool asks_again;
  };
  const auto dial_failure = [](Error error) {
    return [error](ViewerSessionFixture& f) {
      f.net.attempt.advance(attempt_event::DialStarted{testing::finished_job<DialResult>(error), false});
      f.pass();
    };
  };
  const Case cases[] = {
      {"the node refuses the relay",
       [](ViewerSessionFixture& f) {
         ASSERT_TRUE(f.node.delivers(RelayGrant{f.request, false, "无可用中继", "", "", false}));
         f.pass();
       },
       "原会话恢复未成：中继不可用：无可用中继，窗口内将再次请求", true},
      {"nobody comes to the relay", dial_failure(Error("配对阶段：对方未在时限内到达中继", ErrorKind::kNotFound)),
       "原会话恢复未成：中继连接失败：配对阶段：对方未在时限内到达中继，窗口内将再次请求", true},
      {"the host refuses the handshake", dial_failure(Error("认证阶段：对方密码摘要不正确", ErrorKind::kAuthentication)),
       "中继连接失败：认证阶段：对方密码摘要不正确", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    connection.disconnect_session();
    start(RouteTag::kRelay);
    host.close();
    ASSERT_TRUE(poll_until_session_ends());
    ASSERT_EQ(resume_requests().size(), 1u);
    clock->advance_ms(1'000);
    c.fail(*this);
    if (!c.asks_again) {
      ASSERT_TRUE(shown.connect_stage.failed());
      EXPECT_EQ(shown.connect_stage.message, c.logged_or_shown);
      continue;
    }
    EXPECT_NE(testing::startup_log_text().find(c.logged_or_shown), std::string::npos) << testing::startup_log_text();
    ASSERT_TRUE(shown.connect_stage.active()) << shown.connect_stage.message;
    EXPECT_EQ(shown.connect_stage.text, kStageResume);
    EXPECT_TRUE(resume_requests().empty());
    clock->advance_ms(kResumeAskPauseMs - 1'001);
    pass();
    EXPECT_TRUE(resume_requests().empty());
    clock->advance_ms(1);
    pass();
    EXPECT_EQ(resume_requests().size(), 1u);
    EXPECT_NE(testing::startup_log_text().find("再次请求恢复原会话（会话 " + std::to_string(request) + "）"), std::string::npos);
    // The window still ends on time.
    clock->advance_ms(kResumeWindowMs - kResumeAskPauseMs);
    pass();
    ASSERT_TRUE(shown.connect_stage.failed());
    EXPECT_EQ(shown.connect_stage.message, kResumeWindowClosed);
  }
}

}  // namespace
}  // namespace jx::viewer_session_end_test
