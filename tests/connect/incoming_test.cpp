#include "base/files.h"
#include "base/log_limit.h"
#include "connect/incoming.h"
#include "connect_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/thread.h"
#include "connect/data_listener.h"
#include "connect/host_start.h"
#include "connect/password_throttle.h"
#include "connect/shell_actions.h"
#include "net/send.h"
#include "platform/clipboard.h"
#include "platform/cursor_source.h"
#include "platform/input_injector.h"
#include "platform/screen_capturer.h"
#include "session/handshake.h"
#include "store/node_profiles.h"
#include "store/recent.h"
#include "store/security.h"
#include "support/connect_fixture.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "support/connection_manager_access.h"

namespace jx::incoming_test {
namespace {

using namespace std::chrono_literals;

using testing::read_text;

using testing::eventually;

// Counts the calls that reach the host's input.
class CountingInjector final : public InputInjector {
 public:
  explicit CountingInjector(std::shared_ptr<std::atomic<int>> calls) : calls_(std::move(calls)) {}
  ScreenBounds screen_bounds() override { return {0, 0, 64, 48}; }
  Status move_pointer(int32_t, int32_t) override { return count(); }
  Status press_button(PointerButton, bool) override { return count(); }
  Status turn_wheel(int32_t) override { return count(); }
  Status press_key(uint16_t, bool) override { return count(); }
  Status type_text(std::string_view) override { return count(); }

 private:
  Status count() {
    calls_->fetch_add(1);
    return Ok{};
  }
  std::shared_ptr<std::atomic<int>> calls_;
};

// A host's facilities without the machine's: a test pattern, and input that is only counted in
// `injected`.
HostEnvironment test_environment(std::shared_ptr<std::atomic<int>> injected) {
  HostEnvironment environment;
  environment.make_capturer = [] { return std::make_unique<TestPatternCapturer>(64, 48); };
  environment.make_injector = [injected] { return std::make_unique<CountingInjector>(injected); };
  environment.make_cursor_source = [] { return std::make_unique<NullCursorSource>(); };
  environment.clipboard = std::make_shared<NullClipboard>();
  static RealClock pacing_clock;  // capture pacing runs on real time while the test clock stands
  environment.clock = &pacing_clock;
  return environment;
}

// One viewer connection: dial, handshake (on its own thread, as a viewer would).
struct Viewer {
  Transport transport;
  std::future<Result<ViewerHandshakeResult>> handshake;
  uint16_t local_port = 0;
};

Viewer start_viewer(uint16_t port, uint64_t session_id, std::string password, std::string name = "客厅电脑") {
  Viewer viewer;
  auto socket = connect_tcp(*SocketAddress::from_ip("127.0.0.1", port), 2000);
  EXPECT_TRUE(socket.ok());
  SocketAddress local;
  local.length = sizeof local.storage;
  ::getsockname(socket->fd(), reinterpret_cast<sockaddr*>(&local.storage), &local.length);
  viewer.local_port = local.port();
  auto transport = open_transport(std::move(socket).value(), RouteTag::kLocal, machine_clock());
  EXPECT_TRUE(transport.ok());
  viewer.transport = std::move(transport).value();
  viewer.handshake = std::async(std::launch::async, [t = &viewer.transport, session_id, password, name] {
    RealClock clock;
    return client_handshake(*t, session_id, password, name, kViewerDirectWaitSeconds, clock);
  });
  return viewer;
}

constexpr std::string_view kSecurityPassword = "长期密码-甲";

// A host connection manager on a fake clock with an open data port, driven by the poll's host
// steps in their order.
class IncomingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnectionSetup setup;
    setup.host_environment = test_environment(injected_);
    setup.program_stop = program_stop_;
    setup.data_port = 0;  // any free port: the program's own may be held by another test
    setup.nat_probe = {};  // no NAT probe: its outside servers are not what these tests look at
    connection_.configure(std::move(setup));
    connection_.set_identity("555555555", "");
    connection_.regenerate_temp_codes();
    // The data port opens as at the program's start (no node profile is saved: no node is asked).
    connection_.start_signal_and_data_port();
    port_ = ConnectionManagerAccess::data_port(connection_);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    connection_.disconnect_session();
    connection_.stop_listeners();
    program_stop_->store(true);
    // The listener, the handshakes and the session's threads end once they see their stop flags.
    EXPECT_TRUE(wait_background_threads(testing::kGenerousWaitMs));
  }

  // The signal node this host is registered with, as a finished registration hands its pool in.
  testing::PoolWithLink& node() {
    if (!node_) node_.emplace(testing::register_through_fake_link(connection_, *clock_));
    return *node_;
  }
  // A request from device "123456789" named "甲" through the signal node, with this host's
  // security password (the temporary codes stay as they are), shown to the user.
  void signal_request(uint64_t session_id) {
    if (!security_password_set_) {
      ASSERT_TRUE(set_security_password(kSecurityPassword, *clock_).ok());
      security_password_set_ = true;
    }
    ASSERT_EQ(node().link.deliver.try_send(
                  testing::incoming_request(session_id, "123456789", "甲", std::string(kSecurityPassword))),
              SendStatus::kOk);
    ConnectionManagerAccess::poll_signal_pool(connection_);
    ASSERT_TRUE(connection_.status().pending_request);
    ASSERT_EQ(connection_.status().pending_request->session_id, session_id);
    (void)node().sent();  // the checks look at what goes to the node after the request
  }
  // The rights the user turns on in the incoming dialog, besides those the request shows.
  void choose(void (*grant)(HostPermissions&)) {
    ASSERT_TRUE(connection_.status().pending_request);
    HostPermissions chosen = connection_.status().pending_request->permissions;
    grant(chosen);
    connection_.set_incoming_choices(chosen, false);
  }

  void pass() {
    ConnectionManagerAccess::run_host_request_steps(connection_);
    ConnectionManagerAccess::take_accepted_sockets(connection_);
    ConnectionManagerAccess::take_host_handshake_result(connection_);
  }
  template <typename F>
  bool pump_until(F condition, int timeout_ms = testing::kGenerousWaitMs) {
    return eventually([&] {
      pass();
      return condition();
    }, timeout_ms);
  }
  std::string start_log() { return read_text(app_data_.root() / "澄岚远程" / "启动日志.txt"); }

  testing::ScopedLocalAppData app_data_;
  testing::LastingFakeClock clock_{50'000};
  std::shared_ptr<std::atomic<int>> injected_ = std::make_shared<std::atomic<int>>(0);
  StopFlag program_stop_ = make_stop_flag();
  ConnectionManager connection_{*clock_};
  // Read for what the status cannot show (handshakes, the held connection, queued sockets).
  NetTask& net_ = ConnectionManagerAccess::state(connection_);
  uint16_t port_ = 0;
  std::optional<testing::PoolWithLink> node_;
  bool security_password_set_ = false;
  UiState ui_;
};

TEST_F(IncomingTest, OneTimePasswordConnectionBecomesLanRequestAndTheCodeAdmitsOnlyOnce) {
  const std::string old_code = connection_.status().one_time_password;
  Viewer viewer = start_viewer(port_, 77, old_code);
  ASSERT_TRUE(pump_until([&] { return net_.host_request.pending(); }));
  ASSERT_TRUE(viewer.handshake.get().ok());

  const std::string requester = "lan:127.0.0.1:" + std::to_string(viewer.local_port);
  const PendingRequest& request = *net_.host_request.pending();
  EXPECT_EQ(request.device_id, requester);
  EXPECT_EQ(request.device_name, "客厅电脑");
  EXPECT_EQ(request.kind_label, "局域网");
  EXPECT_EQ(request.session_id, 77u);
  EXPECT_FALSE(request.may_be_trusted);
  EXPECT_EQ(net_.host_request.active(), 77u);
  EXPECT_EQ(ConnectionManagerAccess::served(net_.host_request).requester_id, requester);
  EXPECT_EQ(ConnectionManagerAccess::served(net_.host_request).requester_name, "客厅电脑");
  EXPECT_TRUE(ConnectionManagerAccess::holds_connection(net_.host_request));
  EXPECT_NE(connection_.status().one_time_password, old_code);
  EXPECT_TRUE(testing::took_notice(connection_, ConnectionNotice::kShowWindow));

  // While the request waits, further connections are refused as busy.
  Viewer busy = start_viewer(port_, 78, connection_.status().one_time_password);
  ASSERT_TRUE(pump_until([&] { return start_log().find("已有会话或正在握手，忽略新的直连") != std::string::npos; }));
  EXPECT_FALSE(busy.handshake.get().ok());

  // The user refuses: the held connection goes, and the old code no longer admits anyone.
  connection_.answer_incoming(false);
  pass();
  EXPECT_FALSE(ConnectionManagerAccess::holds_connection(net_.host_request));
  EXPECT_FALSE(net_.host_request.active().has_value());
  // The viewer, whose session waited for the answer, is told with Bye before the connection goes.
  Received<Frame> told = viewer.transport.inbound().recv_for(std::chrono::milliseconds(testing::kGenerousWaitMs));
  ASSERT_TRUE(told.ok());
  EXPECT_EQ(told.value->kind, MessageKind::kBye);
  EXPECT_TRUE(eventually([&] { return viewer.transport.closed(); }));

  Viewer replay = start_viewer(port_, 79, old_code);
  ASSERT_TRUE(pump_until([&] { return start_log().find("直连接入被拒：对方密码摘要不正确") != std::string::npos; }));
  auto refused = replay.handshake.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "密码不正确");
  EXPECT_FALSE(net_.host_request.pending());
  EXPECT_NE(read_text(data_dir() / "audit.log").find("拒绝未通过握手的直连  对方密码摘要不正确"),
            std::string::npos);
  // The host's user is told too.
  EXPECT_TRUE(testing::took_notice(connection_, ConnectionNotice(ConnectionNotice::kToast, std::string(kPasswordRefusedNotice))));
}

TEST_F(IncomingTest, TemporaryCodesOlderThan599WholeSecondsAdmitNobody) {
  struct Case {
    int64_t age_ms;
    bool admitted;
  };
  for (const Case& c : {Case{599'999, true}, Case{600'000, false}}) {
    connection_.answer_incoming(false);  // the request of the case before goes
    connection_.regenerate_temp_codes();
    const std::string code = connection_.status().one_time_password;
    clock_->advance_ms(c.age_ms);
    Viewer viewer = start_viewer(port_, 90, code);
    ASSERT_TRUE(viewer.handshake.valid());
    ASSERT_TRUE(pump_until([&] { return net_.host_request.handshakes.empty() && viewer.handshake.wait_for(0s) == std::future_status::ready; }));
    pass();
    EXPECT_EQ(net_.host_request.pending() != nullptr, c.admitted) << c.age_ms;
    EXPECT_EQ(connection_.status().one_time_password != code, c.admitted) << c.age_ms;
    if (!c.admitted) {
      EXPECT_TRUE(eventually([&] { return viewer.transport.closed(); }));
    }
  }
}

TEST_F(IncomingTest, RelayOnlyPoliciesCloseDirectConnectionsSilently) {
  struct Case {
    WirePolicyKind policy;
    bool active_request;
  };
  testing::FakeNode node;
  node.serve(connection_);
  testing::RecordingRepaint repaint;
  auto poll_until = [&](const std::function<bool()>& condition) {
    return eventually([&] {
      connection_.poll(repaint, false);
      return condition();
    });
  };
  for (const Case& c : {Case{WirePolicyKind::kForcedRelay, false}, Case{WirePolicyKind::kForcedRelay, true},
                        Case{WirePolicyKind::kLockedSignal, false}}) {
    // The active node profile has the policy; the host registers with it.
    NodeProfile profile;
    profile.name = "只走中继";
    profile.signals = {"node-a:21116"};
    profile.relays = {"relay-a:21117"};
    profile.policy.kind = c.policy;
    profile.policy.address = c.policy == WirePolicyKind::kLockedSignal ? "node-a:21116" : "relay-a:21117";
    ASSERT_TRUE(save_node_profile(profile).ok());
    connection_.reload_signal_pool_if_changed();
    ASSERT_TRUE(poll_until([&] { return connection_.status().signal.online; }));
    if (c.active_request) {
      // Request 5 came through the node and the user accepted it: it waits for its viewer.
      ASSERT_TRUE(node.asks(5, connection_.status().one_time_password, "111111111", "甲"));
      ASSERT_TRUE(poll_until([&] { return connection_.status().pending_request.has_value(); }));
      connection_.answer_incoming(true);
      ASSERT_TRUE(connection_.status().accepted_request);
      ASSERT_EQ(connection_.status().accepted_request->session_id, 5u);
    }
    Viewer viewer = start_viewer(port_, 5, connection_.status().one_time_password);
    ASSERT_TRUE(pump_until([&] { return viewer.transport.closed(); }));
    EXPECT_TRUE(net_.host_request.handshakes.empty());
    connection_.disconnect_session();  // the accepted request goes
  }
  EXPECT_EQ(start_log().find("忽略新的直连"), std::string::npos);
}

TEST_F(IncomingTest, QueuedSocketsAreHandshakenOldestFirstAndTheCodeAdmitsOnlyTheFirst) {
  Viewer first = start_viewer(port_, 61, connection_.status().one_time_password, "先到");
  ASSERT_TRUE(eventually([&] { return net_.lan.data_listener->sockets.queued() == 1; }));
  Viewer second = start_viewer(port_, 62, connection_.status().one_time_password, "后到");
  ASSERT_TRUE(eventually([&] { return net_.lan.data_listener->sockets.queued() == 2; }));
  ConnectionManagerAccess::take_accepted_sockets(connection_);
  ASSERT_EQ(net_.host_request.handshakes.size(), 2u);  // both at once
  // Both prove the code; when both results are there, the older handshake's is taken first and
  // the code then changes. (Which of two handshakes ends first is up to the threads.)
  ASSERT_TRUE(eventually([&] {
    return std::all_of(net_.host_request.handshakes.begin(), net_.host_request.handshakes.end(),
                       [](HostRequest::Handshake& h) { return h.job.finished(); });
  }));
  ASSERT_TRUE(pump_until([&] { return net_.host_request.handshakes.empty(); }));
  ASSERT_TRUE(net_.host_request.pending());
  EXPECT_EQ(net_.host_request.pending()->device_name, "先到");
  EXPECT_TRUE(first.handshake.get().ok());
  EXPECT_TRUE(second.handshake.get().ok());
  EXPECT_TRUE(eventually([&] { return second.transport.closed(); }));
  EXPECT_FALSE(first.transport.closed());
}

// Five wrong passwords from an address a real viewer shares (a NAT, the same machine) slow the
// address down; they do not lock the viewer out: its right password gets in once the delay passed.
TEST_F(IncomingTest, AnAddressThatKeepsFailingIsSlowedAndItsRightPasswordStillGetsIn) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    Viewer wrong = start_viewer(port_, 70, "猜错的密码");
    ASSERT_TRUE(pump_until([&] { return wrong.handshake.wait_for(0s) == std::future_status::ready; }));
    EXPECT_FALSE(wrong.handshake.get().ok()) << attempt;
  }
  ASSERT_TRUE(pump_until([&] { return net_.host_request.handshakes.empty(); }));
  EXPECT_NE(start_log().find("127.0.0.1 连续输错密码，此后它的连接每 1000 毫秒最多受理一次"), std::string::npos);
  // The refusals are audited within one source's rate.
  const KeyedLogLimits limits;
  auto audited = [&](std::string_view piece) {
    const std::string audit = read_text(data_dir() / "audit.log");
    size_t count = 0;
    for (size_t at = audit.find(piece); at != std::string::npos; at = audit.find(piece, at + piece.size())) ++count;
    return count;
  };
  EXPECT_EQ(audited("拒绝未通过握手的直连  对方密码摘要不正确"), limits.per_key_burst);
  // Slowed, not locked out: the right password from the same address gets in.
  Viewer right = start_viewer(port_, 71, connection_.status().one_time_password, "真正的访客");
  clock_->advance_ms(kSourceSlowdownMs);
  ASSERT_TRUE(pump_until([&] { return net_.host_request.pending(); }));
  EXPECT_EQ(net_.host_request.pending()->device_name, "真正的访客");
  EXPECT_TRUE(right.handshake.get().ok());
}

TEST_F(IncomingTest, AcceptedLanRequestStartsTheHostSessionAndEndsCleanly) {
  Viewer viewer = start_viewer(port_, 88, connection_.status().one_time_password);
  ASSERT_TRUE(pump_until([&] { return net_.host_request.pending(); }));
  auto handshake = viewer.handshake.get();
  ASSERT_TRUE(handshake.ok());
  EXPECT_EQ(handshake->screen_width, 64u);
  EXPECT_EQ(handshake->screen_height, 48u);
  const std::string requester = net_.host_request.pending()->device_id;

  choose([](HostPermissions& chosen) { chosen.files = true; });
  connection_.answer_incoming(true);  // the held connection becomes the session at once
  HostSessionSlot* host = net_.host();
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(net_.host_request.accepted());
  EXPECT_EQ(net_.host_request.accepted()->permissions.files, true);
  ASSERT_NE(net_.host_request.stop(), nullptr);
  EXPECT_EQ(host->stop, *net_.host_request.stop());
  EXPECT_FALSE(net_.host_request.wait());
  ASSERT_TRUE(connection_.status().session_info.has_value());
  // The banner and the audit line show the viewer's address; the record dials its data port.
  EXPECT_EQ(connection_.status().session_info->peer_id, "127.0.0.1");
  EXPECT_EQ(connection_.status().session_info->peer_name, "客厅电脑");
  EXPECT_EQ(connection_.status().session_info->route_label, "局域网");
  EXPECT_TRUE(testing::took_notice(connection_, ConnectionNotice::kRecentChanged));
  const std::vector<RecentConnection> recent = load_recent_connections();
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent[0].device_id, "127.0.0.1:21118");
  EXPECT_EQ(recent[0].route_label, "局域网");
  EXPECT_NE(start_log().find("开始共享画面（局域网，"), std::string::npos);
  const std::string audit = read_text(data_dir() / "audit.log");
  EXPECT_NE(audit.find("开始共享屏幕  客厅电脑 (127.0.0.1:" + std::to_string(viewer.local_port) + ")"),
            std::string::npos) << audit;
  EXPECT_EQ(audit.find("lan:"), std::string::npos) << audit;
  EXPECT_EQ(requester, "lan:127.0.0.1:" + std::to_string(viewer.local_port));

  // Pictures flow to the viewer.
  bool picture = false;
  std::string kinds;
  for (int i = 0; i < 200 && !picture; ++i) {
    auto frame = viewer.transport.inbound().recv_for(20ms);
    picture = frame.ok() && frame.value->kind == MessageKind::kVideo;
    if (frame.ok()) kinds += std::to_string(static_cast<int>(frame.value->kind)) + " ";
  }
  EXPECT_TRUE(picture) << kinds << start_log();

  // The viewer goes away; without a signal node there is no resume window, and the host's user
  // is told the channel was lost.
  NullRepaintHandle repaint;
  viewer.transport.close();
  ASSERT_TRUE(eventually([&] { return watch_host_session(net_, repaint, true); }));
  ConnectionManagerAccess::end_host_session(connection_);
  EXPECT_FALSE(net_.has_session());
  EXPECT_FALSE(net_.host_request.accepted());
  EXPECT_FALSE(net_.host_request.pending());
  EXPECT_FALSE(net_.host_request.active().has_value());
  EXPECT_FALSE(connection_.status().session_info.has_value());
  EXPECT_TRUE(connection_.status().connect_stage.none());
  testing::apply_notices(connection_, ui_);
  ASSERT_TRUE(ui_.toast.has_value());
  EXPECT_EQ(ui_.toast->text, "远程会话已结束：数据通道已断开");
}

TEST_F(IncomingTest, UnansweredRequestExpiresAfter180SecondsAndSignalAnswersGoThroughThePool) {
  testing::PoolWithLink& pool = node();
  signal_request(31);

  clock_->advance_ms(180'000);
  pass();
  EXPECT_TRUE(net_.host_request.pending());
  clock_->advance_ms(1);
  pass();
  EXPECT_FALSE(net_.host_request.pending());
  testing::apply_notices(connection_, ui_);
  ASSERT_TRUE(ui_.toast.has_value());
  EXPECT_EQ(ui_.toast->text, "连接请求已超时");
  EXPECT_FALSE(net_.host_request.active().has_value());
  EXPECT_EQ(pool.sent(), (std::vector<WireMessage>{WireMessage{Answer{31, false, "对方拒绝了连接", false}}}));
  EXPECT_FALSE(testing::link_reserved(pool));

  // An acceptance answers with the signal flag; a refusal carries the user's refusal text.
  signal_request(32);
  connection_.answer_incoming(true);
  ASSERT_TRUE(net_.host_request.accepted());
  EXPECT_EQ(net_.host_request.accepted()->session_id, 32u);
  EXPECT_EQ(pool.sent(), (std::vector<WireMessage>{WireMessage{Answer{32, true, "", true}}}));

  // Not the active request: the dial state stays.
  testing::route_session_over_link(pool, 40);  // the route the answer to a request never shown takes
  ConnectionManagerAccess::decide(connection_, 40, false);
  EXPECT_EQ(net_.host_request.active(), 32u);
  EXPECT_EQ(pool.sent(), (std::vector<WireMessage>{WireMessage{Answer{40, false, std::string(kPeerRejectedReason), false}}}));
}

TEST_F(IncomingTest, AcceptanceForAnotherRequestChangesNothing) {
  signal_request(9);
  ConnectionManagerAccess::decide(connection_, 10, true);
  EXPECT_FALSE(net_.host_request.accepted());
  EXPECT_EQ(net_.host_request.active(), 9u);
  ASSERT_TRUE(net_.host_request.pending());
  EXPECT_EQ(net_.host_request.pending()->session_id, 9u);
}

// A one-time-password connection whose handshake ended after a request was accepted never takes
// that request's place: it is closed, the accepted request keeps its wait, and when that wait ends
// nothing of either is left shown.
TEST_F(IncomingTest, AOneTimePasswordConnectionNeverTakesTheAcceptedRequestsPlace) {
  Viewer late = start_viewer(port_, 77, connection_.status().one_time_password);
  ASSERT_TRUE(eventually([&] { return net_.lan.data_listener->sockets.queued() == 1; }));
  ConnectionManagerAccess::take_accepted_sockets(connection_);  // its handshake starts while no request is served
  ASSERT_EQ(net_.host_request.handshakes.size(), 1u);
  ASSERT_TRUE(eventually([&] { return net_.host_request.handshakes.front().job.finished(); }));
  ASSERT_TRUE(late.handshake.get().ok());

  signal_request(32);
  connection_.answer_incoming(true);
  ConnectionManagerAccess::take_host_handshake_result(connection_);
  EXPECT_TRUE(eventually([&] { return late.transport.closed(); }));
  const ConnectionStatus& published = connection_.status();
  EXPECT_FALSE(published.pending_request);
  ASSERT_TRUE(published.accepted_request);
  EXPECT_EQ(published.accepted_request->session_id, 32u);
  ASSERT_TRUE(published.host_wait);
  EXPECT_EQ(published.host_wait->device_id, "123456789");
  EXPECT_EQ(net_.host_request.active(), 32u);

  clock_->advance_ms(kHostWaitExpiryMs + 1);
  pass();
  EXPECT_FALSE(connection_.status().pending_request);
  EXPECT_FALSE(connection_.status().accepted_request);
  EXPECT_FALSE(connection_.status().host_wait);
  EXPECT_FALSE(net_.host_request.active().has_value());
}

TEST_F(IncomingTest, AcceptedViewerThatNeverArrivesIsGivenUpAfter40Seconds) {
  signal_request(12);
  connection_.answer_incoming(true);
  clock_->advance_ms(40'000);
  pass();
  EXPECT_TRUE(net_.host_request.wait());
  EXPECT_EQ(net_.host_request.active(), 12u);
  clock_->advance_ms(1);
  pass();
  EXPECT_FALSE(net_.host_request.wait());
  EXPECT_FALSE(net_.host_request.accepted());
  EXPECT_FALSE(net_.host_request.active().has_value());
  EXPECT_EQ(connection_.status().status_text, "等待对方接入超时，对方可能已取消");
}

TEST_F(IncomingTest, ARequestWhoseConnectionClosedIsWithdrawn) {
  Viewer viewer = start_viewer(port_, 91, connection_.status().one_time_password);
  ASSERT_TRUE(pump_until([&] { return net_.host_request.pending(); }));
  ASSERT_TRUE(viewer.handshake.get().ok());
  viewer.transport.close();
  ASSERT_TRUE(pump_until([&] { return !net_.host_request.pending(); }));
  EXPECT_FALSE(net_.host_request.active().has_value());
  EXPECT_FALSE(ConnectionManagerAccess::holds_connection(net_.host_request));
  EXPECT_NE(start_log().find("连接请求已撤回"), std::string::npos);
}

TEST_F(IncomingTest, InputSentBeforeTheApprovalNeverReachesTheHost) {
  const std::shared_ptr<std::atomic<int>> injected = injected_;
  Viewer viewer = start_viewer(port_, 92, connection_.status().one_time_password);
  ASSERT_TRUE(pump_until([&] { return net_.host_request.pending(); }));
  ASSERT_TRUE(viewer.handshake.get().ok());

  // Three pointer moves and a text while the local user has not answered yet.
  auto input = [&](InputKind::Value value) {
    InputEvent event;
    event.kind.value = std::move(value);
    return send_message(viewer.transport.sender(), event).ok();
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(input(InputMouse{10 + i, 10, MouseAction{MouseAction::Move{}}}));
  ASSERT_TRUE(input(InputKind::Text{"早到的文字"}));
  ASSERT_TRUE(send_message(viewer.transport.sender(), ClipboardMsg{"早到的剪贴板"}).ok());
  ASSERT_TRUE(eventually([&] { return net_.host_request.at<host_stage::Shown>()->held_connection->transport.inbound().queued() >= 5; }));

  choose([](HostPermissions& chosen) {
    chosen.input = true;
    chosen.clipboard = true;
  });
  connection_.answer_incoming(true);
  pass();
  ASSERT_NE(net_.host(), nullptr);
  EXPECT_NE(start_log().find("批准前收到的 5 条操作消息已丢弃"), std::string::npos) << start_log();

  // Input after the approval is served.
  ASSERT_TRUE(input(InputMouse{20, 20, MouseAction{MouseAction::Move{}}}));
  EXPECT_TRUE(eventually([&] { return injected->load() >= 1; }));
  EXPECT_EQ(injected->load(), 1);
  viewer.transport.close();
}

}  // namespace
}  // namespace jx::incoming_test
