#include "connect/host_start.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "base/files.h"
#include "connect/device_key_proof.h"
#include "connect/host_relay.h"
#include "connect/route_history.h"
#include "connect/incoming.h"
#include "connect/poll.h"
#include "connect/teardown.h"
#include "connect/viewer_flow.h"
#include "connect_test_util.h"
#include "store/recent.h"
#include "crypto/derive.h"
#include "crypto/device_proof.h"
#include "net/relay_pairing.h"
#include "net/send.h"
#include "net/socket.h"
#include "proto/frame.h"
#include "store/trust.h"
#include "platform/clipboard.h"
#include "platform/cursor_source.h"
#include "platform/input_injector.h"
#include "platform/screen_capturer.h"
#include "session/handshake.h"
#include "session/session_tools_impl.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/loopback.h"
#include "support/require.h"
#include "support/test_env.h"
#include "support/connection_manager_access.h"

namespace jx::host_start_test {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

using testing::read_text;

// Two ends of one authenticated loopback connection; the host end carries `route`.
struct Link {
  Transport host;
  Transport viewer;
  uint8_t codec = 0;
};

Link handshaken_link(uint64_t session_id, RouteTag route = RouteTag::kLocal) {
  Link link;
  testing::SocketPair sockets = testing::require(testing::loopback_socket_pair(), "loopback pair");
  link.viewer = testing::require(open_transport(std::move(sockets.dialled), RouteTag::kLocal, machine_clock()), "viewer transport");
  link.host = testing::require(open_transport(std::move(sockets.accepted), route, machine_clock()), "host transport");
  RealClock clock;
  auto viewer_side = std::async(std::launch::async, [&] {
    return client_handshake(link.viewer, session_id, "pw", "书房", kViewerDirectWaitSeconds, clock);
  });
  auto host_side = host_handshake(link.host, true, session_id, "pw", 64, 48, kHostDataPortWaitSeconds, clock);
  EXPECT_TRUE(host_side.ok());
  EXPECT_TRUE(viewer_side.get().ok());
  link.codec = host_side.ok() ? host_side->codec : 0;
  return link;
}

class HostStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostEnvironment environment;
    environment.make_capturer = [] { return std::make_unique<TestPatternCapturer>(64, 48); };
    environment.make_injector = [] { return std::make_unique<NullInjector>(); };
    environment.make_cursor_source = [] { return std::make_unique<NullCursorSource>(); };
    environment.clipboard = std::make_shared<NullClipboard>();
    static RealClock pacing_clock;  // capture pacing runs on real time while the test clock stands
    environment.clock = &pacing_clock;
    net_.host_environment = environment;
  }
  void TearDown() override {
    if (HostSessionSlot* host = net_.host()) host->stop->store(true);
    net_.session = std::monostate{};
    std::this_thread::sleep_for(150ms);
  }

  // An accepted request for `session_id` from device "123456789", waiting for its viewer.
  void accept_request(uint64_t session_id) {
    ConnectionManagerAccess::accept(net_.host_request, session_id, "123456789", "书房", clock_->monotonic_ms());
  }
  // The accepted request is withdrawn, and request `session_id` from another device arrives
  // through a node and is shown to the local user.
  void show_other_request(uint64_t session_id) {
    connection_.drop_accepted_request();
    connection_.regenerate_temp_codes();
    node_.emplace(testing::register_through_fake_link(connection_, *clock_));
    (void)node_->link.deliver.try_send(
        testing::incoming_request(session_id, "987654321", "客厅", connection_.status().one_time_password));
    ConnectionManagerAccess::poll_signal_pool(connection_);
    ASSERT_TRUE(connection_.status().pending_request);
    ASSERT_EQ(connection_.status().pending_request->session_id, session_id);
  }
  void end_when_stopped() {
    testing::RecordingRepaint repaint;
    ASSERT_TRUE(eventually([&] { return watch_host_session(net_, repaint, true); }));
    ConnectionManagerAccess::end_host_session(connection_);
    testing::apply_notices(connection_, ui_);
  }
  std::string start_log() { return read_text(app_data_.root() / "澄岚远程" / "启动日志.txt"); }

  testing::ScopedLocalAppData app_data_;
  testing::LastingFakeClock clock_;
  ConnectionManager connection_{*clock_};
  NetTask& net_ = ConnectionManagerAccess::state(connection_);
  ConnectionStatus& shown_ = ConnectionManagerAccess::status(connection_);
  UiState ui_;
  std::optional<testing::PoolWithLink> node_;  // the node a request came through, once one did
};

TEST_F(HostStartTest, ConnectionsForNoLongerValidRequestsAreClosed) {
  struct Case {
    const char* what;
    std::function<void(NetTask&, ConnectionStatus&)> spoil;
  };
  const Case cases[] = {
      {"no accepted request", [](NetTask& net, ConnectionStatus&) { net.host_request.advance(host_event::Cleared{}); }},
      {"other session id", [this](NetTask&, ConnectionStatus&) { show_other_request(8); }},
      {"revoked", [](NetTask& net, ConnectionStatus&) { net.host_request.accepted()->revoked = true; }},
      {"no host wait", [](NetTask& net, ConnectionStatus&) { net.host_request.drop_wait(); }},
      {"stop flag set", [](NetTask& net, ConnectionStatus&) { (*net.host_request.stop())->store(true); }},
      {"accepted 40 s ago", [](NetTask& net, ConnectionStatus&) { net.host_request.accepted()->accepted_at_ms -= 40'000; }},
      {"resume window passed",
       [](NetTask& net, ConnectionStatus&) {
         const int64_t now = net.clock->monotonic_ms();
         ConnectionManagerAccess::open_resume_window(net.host_request, now, now);
       }},
  };
  for (const Case& c : cases) {
    accept_request(7);
    c.spoil(net_, shown_);
    Link link = handshaken_link(7);
    ConnectionManagerAccess::start_host_session(connection_, std::move(link.host), link.codec);
    EXPECT_FALSE(net_.has_session()) << c.what;
    EXPECT_TRUE(eventually([&] { return link.viewer.closed(); })) << c.what;
  }
}

TEST_F(HostStartTest, StartsWithin40SecondsAndRecordsTheSession) {
  accept_request(7);
  clock_->advance_ms(39'999);
  Link link = handshaken_link(7, RouteTag::kSignal);
  ConnectionManagerAccess::start_host_session(connection_, std::move(link.host), link.codec);
  ASSERT_NE(net_.host(), nullptr);
  EXPECT_FALSE(net_.host_request.wait());
  EXPECT_NE(start_log().find("开始共享画面（—，H.264）"), std::string::npos) << start_log();
  EXPECT_TRUE(testing::took_notice(connection_, ConnectionNotice::kRecentChanged));
  const std::vector<RecentConnection> recent = load_recent_connections();
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent[0].route_label, "—");
  EXPECT_EQ(recent[0].name, "书房");
  ASSERT_TRUE(connection_.status().session_info.has_value());
  EXPECT_EQ(connection_.status().session_info->since_ms, clock_->monotonic_ms());

  // A second connection while the session runs is refused.
  Link second = handshaken_link(7);
  ConnectionManagerAccess::start_host_session(connection_, std::move(second.host), second.codec);
  EXPECT_NE(start_log().find("已有会话进行中，忽略新的连接"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return second.viewer.closed(); }));
}

TEST_F(HostStartTest, UnplannedEndOpensOneResumeWindowThatServesALateViewer) {
  testing::PoolWithLink pool = testing::install_pool_with_link(net_, "signal.example:21116");
  testing::route_session_over_link(pool, 21);
  accept_request(21);
  Link link = handshaken_link(21);
  ConnectionManagerAccess::start_host_session(connection_, std::move(link.host), link.codec);
  ASSERT_NE(net_.host(), nullptr);
  const StopFlag first_stop = *net_.host_request.stop();

  clock_->advance_ms(30'000);
  link.viewer.close();  // the network drops
  end_when_stopped();
  EXPECT_FALSE(net_.has_session());
  ASSERT_TRUE(net_.host_request.wait());
  EXPECT_EQ(net_.host_request.wait()->status, "等待原会话恢复");
  EXPECT_EQ(net_.host_request.wait()->device_id, "123456789");
  EXPECT_EQ(net_.host_request.resume_deadline(), clock_->monotonic_ms() + 15'000);
  EXPECT_TRUE(ConnectionManagerAccess::served(net_.host_request).resume_used);
  EXPECT_TRUE(net_.host_request.accepted());
  EXPECT_EQ(net_.host_request.active(), 21u);
  EXPECT_FALSE(ui_.toast.has_value());

  // 44 s after acceptance, inside the window: served with a fresh stop flag.
  clock_->advance_ms(14'000);
  Link resumed = handshaken_link(21);
  ConnectionManagerAccess::start_host_session(connection_, std::move(resumed.host), resumed.codec);
  ASSERT_NE(net_.host(), nullptr);
  EXPECT_FALSE(net_.host_request.resume_deadline().has_value());
  EXPECT_NE(*net_.host_request.stop(), first_stop);
  EXPECT_FALSE((*net_.host_request.stop())->load());

  // A second unplanned end gets no second window.
  resumed.viewer.close();
  end_when_stopped();
  EXPECT_FALSE(net_.host_request.accepted());
  EXPECT_FALSE(net_.host_request.active().has_value());
  EXPECT_FALSE(net_.host_request.wait());
  ASSERT_TRUE(ui_.toast.has_value());
  EXPECT_EQ(ui_.toast->text, "远程会话已结束：数据通道已断开");
}

// The host's user is told how a session ended: the viewer's Bye, or the host's own withdrawal
// of the request (no loss to report then).
TEST_F(HostStartTest, TheEndOfASessionSaysWhoEndedIt) {
  struct Case {
    const char* name;
    bool viewer_says_bye;
    std::string_view toast;
  };
  const Case cases[] = {
      {"the viewer ends it", true, "远程会话已结束：对方已断开"},
      {"the host withdraws the request", false, "远程会话已结束"},
  };
  uint64_t session_id = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    accept_request(++session_id);
    Link link = handshaken_link(session_id);
    ConnectionManagerAccess::start_host_session(connection_, std::move(link.host), link.codec);
    ASSERT_NE(net_.host(), nullptr);
    if (c.viewer_says_bye) {
      ASSERT_TRUE(send_message(link.viewer.sender(), WireMessage::Bye{}).ok());
    } else {
      connection_.drop_accepted_request();
    }
    end_when_stopped();
    ASSERT_TRUE(ui_.toast.has_value());
    EXPECT_EQ(ui_.toast->text, c.toast);
  }
}

// A host session whose input injection cannot start would run on and drop every input it was
// granted: it ends at once, with its reason, and opens no resume window.
TEST_F(HostStartTest, ASessionWhoseInputThreadCannotStartEndsWithItsReason) {
  testing::PoolWithLink pool = testing::install_pool_with_link(net_, "signal.example:21116");
  testing::route_session_over_link(pool, 23);
  accept_request(23);
  Link link = handshaken_link(23);
  fail_thread_starts_for_testing("jx-inject", 1);
  ConnectionManagerAccess::start_host_session(connection_, std::move(link.host), link.codec);
  fail_thread_starts_for_testing("jx-inject", 0);
  end_when_stopped();
  EXPECT_FALSE(net_.host_request.resume_deadline().has_value());
  EXPECT_FALSE(net_.host_request.accepted());
  EXPECT_FALSE(net_.host_request.wait());
  ASSERT_TRUE(ui_.toast.has_value());
  EXPECT_TRUE(ui_.toast->text.starts_with("远程会话已结束：输入注入线程启动失败：")) << ui_.toast->text;
  EXPECT_NE(start_log().find("远程会话已结束：输入注入线程启动失败："), std::string::npos) << start_log();
  EXPECT_TRUE(eventually([&] { return link.viewer.closed(); }));
}

TEST_F(HostStartTest, ViewerThatSaysByeGetsNoResumeWindow) {
  testing::PoolWithLink pool = testing::install_pool_with_link(net_, "signal.example:21116");
  testing::route_session_over_link(pool, 22);
  accept_request(22);
  Link link = handshaken_link(22);
  ConnectionManagerAccess::start_host_session(connection_, std::move(link.host), link.codec);
  ASSERT_TRUE(send_message(link.viewer.sender(), WireMessage{WireMessage::Bye{}}).ok());
  end_when_stopped();
  EXPECT_FALSE(net_.host_request.resume_deadline().has_value());
  EXPECT_FALSE(net_.host_request.accepted());
  EXPECT_FALSE(net_.host_request.active().has_value());
}

TEST_F(HostStartTest, ResumeWindowClosesWhenItPassesOrTheRequestIsRevoked) {
  for (bool revoke : {false, true}) {
    accept_request(23);
    ConnectionManagerAccess::open_resume_window(net_.host_request, clock_->monotonic_ms() + 15'000, clock_->monotonic_ms());
    shown_.connect_stage = ConnectStage::make_active("书房", "正在连接", clock_->monotonic_ms());
    ConnectionManagerAccess::expire_resume_window(connection_);
    EXPECT_TRUE(net_.host_request.resume_deadline().has_value());
    if (revoke) {
      net_.host_request.accepted()->revoked = true;
    } else {
      clock_->advance_ms(15'000);
    }
    ConnectionManagerAccess::expire_resume_window(connection_);
    EXPECT_FALSE(net_.host_request.resume_deadline().has_value()) << revoke;
    EXPECT_FALSE(ConnectionManagerAccess::served(net_.host_request).resume_used) << revoke;
    EXPECT_FALSE(net_.host_request.accepted()) << revoke;
    EXPECT_FALSE(net_.host_request.wait()) << revoke;
    EXPECT_FALSE(net_.host_request.active().has_value()) << revoke;
    ASSERT_TRUE(connection_.status().connect_stage.failed()) << revoke;
    EXPECT_EQ(connection_.status().connect_stage.message, "原会话恢复窗口已关闭");
  }
}

TEST_F(HostStartTest, WatchAsksForRepaintsWhileRunningAndKeepsTheSignalRouteAlive) {
  accept_request(24);
  Link link = handshaken_link(24);
  ConnectionManagerAccess::start_host_session(connection_, std::move(link.host), link.codec);
  testing::RecordingRepaint repaint;
  EXPECT_FALSE(watch_host_session(net_, repaint, true));
  EXPECT_FALSE(watch_host_session(net_, repaint, false));
  // A still session keeps the main pages' idle pace (its end and what it changes on screen ask
  // for their own frames); a transfer under way moves its row with frames.
  EXPECT_EQ(repaint.take(), std::vector<int>{kIdleRepaintMs});
  TransferRecords& records = net_.facilities->file_transfer_hub().records();
  records.upsert(TransferRecord{"a.txt", 5, 0, 100, false, TransferDirection::kReceive, false});
  EXPECT_FALSE(watch_host_session(net_, repaint, false));  // the session tick finds it first
  EXPECT_FALSE(watch_host_session(net_, repaint, true));
  EXPECT_EQ(repaint.take(), (std::vector<int>{kTransferRepaintMs, kTransferRepaintMs}));
  records.update(5, TransferDirection::kReceive, 100, true, false);
  EXPECT_FALSE(watch_host_session(net_, repaint, true));
  EXPECT_EQ(repaint.take(), std::vector<int>{kIdleRepaintMs});

  // Ending the session stops its threads.
  close_host_terminal_and_forwards(net_.host()->session);
  EXPECT_TRUE((*net_.host_request.stop())->load());
  EXPECT_TRUE(eventually([&] { return net_.host()->session.running_threads->load() == 0; }));
  EXPECT_TRUE(watch_host_session(net_, repaint, true));
  EXPECT_TRUE(repaint.take().empty());
}

TEST_F(HostStartTest, DisconnectSaysByeAndClosesTheTunnelsItselfWithoutWaiting) {
  // A host session whose threads are gone: only the disconnect itself can end its tunnels.
  auto target = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0));
  ASSERT_TRUE(target.ok());
  Link link = handshaken_link(7);
  StopFlag stop = make_stop_flag();
  std::shared_ptr<HostTools> tools = make_host_session_tools(stop, net_.facilities->file_transfer_hub(), machine_clock());
  tools->on_tunnel(TunnelMsg{TunnelOpen{1000, "127.0.0.1", target->local_address().port()}}, link.host.sender());
  auto reached = target->accept(3000);
  ASSERT_TRUE(reached.ok());
  ASSERT_TRUE(eventually([&] { return tools->tunnels().open_tunnels() == 1; }));

  HostSession session;
  session.transport = link.host.sender();
  session.stop = stop;
  session.tools = tools;
  net_.session = HostSessionSlot{std::move(session), stop};
  ConnectionManagerAccess::accept(net_.host_request, 7, "123456789", "书房", clock_->monotonic_ms());
  net_.host_request.advance(host_event::SessionStarted{});
  connection_.disconnect_session();

  EXPECT_FALSE(net_.has_session());
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(eventually([&] { return tools->tunnels().open_tunnels() == 0; }));
  // The tunnel's connection to its target is closed, and the viewer hears Bye.
  char byte = 0;
  EXPECT_TRUE(eventually([&] {
    const ssize_t got = ::recv(reached->fd(), &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }));
  bool bye = false;
  EXPECT_TRUE(eventually([&] {
    Received<Frame> frame = link.viewer.inbound().try_recv();
    if (frame.ok() && static_cast<uint8_t>(frame.value->kind) == wire_message_kind(WireMessage::Bye{})) bye = true;
    return bye;
  }));
}

// The viewer's side of the device-key proof in the tests: reads the challenge and answers it.
struct ProofViewer {
  Transport& transport;
  std::optional<Key32> challenge() {
    for (int i = 0; i < 500; ++i) {
      auto frame = transport.inbound().recv_for(20ms);
      if (frame.status == RecvStatus::kDisconnected) return std::nullopt;
      if (!frame.ok() || frame.value->kind != MessageKind::kControl) continue;
      auto control = parse_control(frame.value->body);
      if (control.ok()) {
        if (auto* c = std::get_if<Control::ProofChallenge>(&control->value)) return c->challenge;
      }
    }
    return std::nullopt;
  }
  void send(const Control& control) { send_raw(control_to_bytes(control)); }
  void send_raw(const Bytes& body) {
    ASSERT_TRUE(send_payload(transport.sender(), static_cast<uint8_t>(MessageKind::kControl), body).ok());
  }
};

constexpr uint64_t kProofSession = 7;
constexpr std::string_view kHostId = "555555555";

Key32 seed_of(uint8_t fill) {
  Key32 seed{};
  seed.fill(fill);
  return seed;
}

Control::DeviceProof proof_for(const Key32& seed, const Key32& challenge, std::string_view host_id = kHostId) {
  return sign_device_proof(seed, paired_host_digest(challenge, host_id, kProofSession));
}

TEST(DeviceKeyProof, ThreadOutcomes) {
  testing::LastingFakeClock clock;
  const Key32 seed = seed_of(3);
  struct Case {
    const char* what;
    std::function<void(ProofViewer&, FakeClock&, const Key32&)> answer;
    bool verified;
  };
  const Case cases[] = {
      {"right key over this host", [&](ProofViewer& v, FakeClock&, const Key32& c) { v.send(Control{proof_for(seed, c)}); },
       true},
      {"signed over another host's ID",
       [&](ProofViewer& v, FakeClock&, const Key32& c) { v.send(Control{proof_for(seed, c, "666666666")}); }, false},
      {"pings and other kinds first",
       [&](ProofViewer& v, FakeClock&, const Key32& c) {
         v.send(Control{Control::Ping{1}});
         v.send(Control{Control::Ready{}});
         ASSERT_TRUE(send_payload(v.transport.sender(), static_cast<uint8_t>(MessageKind::kClipboard), Bytes{1, 2}).ok());
         v.send_raw(Bytes{0xEE, 0x01});  // not a control value
         v.send(Control{proof_for(seed, c)});
       },
       true},
      {"the viewer ends first",
       [&](ProofViewer& v, FakeClock&, const Key32& c) {
         v.send(Control{Control::EndSession{}});
         v.send(Control{proof_for(seed, c)});
       },
       false},
      {"a 257-byte body is skipped though it holds a proof",
       [&](ProofViewer& v, FakeClock&, const Key32& c) {
         Control::DeviceProof padded = proof_for(seed, c);
         while (control_to_bytes(Control{padded}).size() < 257) padded.proof_signature.push_back(0);
         ASSERT_EQ(control_to_bytes(Control{padded}).size(), 257u);
         v.send(Control{padded});
         v.send(Control{proof_for(seed, c)});
       },
       true},
      {"a 256-byte body is read and ends the wait",
       [&](ProofViewer& v, FakeClock&, const Key32& c) {
         Control::DeviceProof padded = proof_for(seed, c);
         while (control_to_bytes(Control{padded}).size() < 256) padded.proof_signature.push_back(0);
         v.send(Control{padded});
         v.send(Control{proof_for(seed, c)});
       },
       false},
      {"63-byte signature",
       [&](ProofViewer& v, FakeClock&, const Key32& c) {
         Control::DeviceProof proof = proof_for(seed, c);
         proof.proof_signature.pop_back();
         v.send(Control{proof});
       },
       false},
      {"key that is not a curve point",
       [&](ProofViewer& v, FakeClock&, const Key32& c) {
         Control::DeviceProof proof = proof_for(seed, c);
         proof.public_key.fill(0);
         v.send(Control{proof});
       },
       false},
      {"proof 2.1 s after the challenge",
       [&](ProofViewer& v, FakeClock& fake, const Key32& c) {
         fake.advance_ms(2'100);
         v.send(Control{proof_for(seed, c)});
       },
       false},
      {"connection closed", [](ProofViewer& v, FakeClock&, const Key32&) { v.transport.close(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto pair = testing::require(testing::sealed_loopback_transports(), "sealed pair");
    auto host = std::async(std::launch::async, [&] {
      return run_device_key_proof(std::move(pair.host), kHostId, kProofSession, kCodecH264, *clock);
    });
    ProofViewer viewer{pair.viewer};
    std::optional<Key32> challenge = viewer.challenge();
    ASSERT_TRUE(challenge);
    c.answer(viewer, *clock, *challenge);
    ProofResult result = host.get();
    EXPECT_EQ(result.verified, c.verified);
    EXPECT_EQ(result.codec, kCodecH264);
    if (c.verified) {
      EXPECT_EQ(result.key, proof_for(seed, *challenge).public_key);
    }
    pair.viewer.close();
    result.transport.close();
  }
}

TEST(DeviceKeyProof, NoAnswerEndsUnverifiedAtTheDeadline) {
  testing::LastingFakeClock clock;
  auto pair = testing::require(testing::sealed_loopback_transports(), "sealed pair");
  auto host = std::async(std::launch::async, [&] {
    return run_device_key_proof(std::move(pair.host), kHostId, kProofSession, kCodecJpegTiles, *clock);
  });
  ProofViewer viewer{pair.viewer};
  ASSERT_TRUE(viewer.challenge());
  ASSERT_EQ(host.wait_for(50ms), std::future_status::timeout);  // still waiting at the frozen clock
  clock->advance_ms(kDeviceProofWaitMs);
  EXPECT_FALSE(host.get().verified);
}

// A trusted viewer's session starts before the host has its proof: its Ready and its picture
// request come first and must reach the host session after the proof, in their order (a lost
// request left the picture at the balanced defaults). Input sent before the proof is dropped.
TEST(DeviceKeyProof, ControlMessagesSentBeforeTheProofStayForTheSession) {
  testing::LastingFakeClock clock;
  const Key32 seed = seed_of(3);
  auto pair = testing::require(testing::sealed_loopback_transports(), "sealed pair");
  auto host = std::async(std::launch::async, [&] {
    return run_device_key_proof(std::move(pair.host), kHostId, kProofSession, kCodecJpegTiles, *clock);
  });
  ProofViewer viewer{pair.viewer};
  std::optional<Key32> challenge = viewer.challenge();
  ASSERT_TRUE(challenge);
  const std::vector<Control> before = {Control{Control::Ready{}}, Control{Control::SetQualityFps{0, 60}},
                                       Control{Control::VideoCustom{1280, 2000, 60}}, Control{Control::SetAdaptProfile{0}}};
  for (const Control& control : before) viewer.send(control);
  ASSERT_TRUE(send_message(pair.viewer.sender(), InputEvent{InputKind{InputKind::Key{65, true}}}).ok());
  viewer.send(Control{proof_for(seed, *challenge)});
  viewer.send(Control{Control::Ping{9}});
  ProofResult result = host.get();
  ASSERT_TRUE(result.verified);

  std::vector<Control> expected = before;
  expected.push_back(Control{Control::Ping{9}});
  std::vector<Control> received;
  std::vector<MessageKind> other_kinds;
  while (received.size() < expected.size()) {
    Received<Frame> frame = result.transport.inbound().recv_for(5s);
    ASSERT_TRUE(frame.ok());
    if (frame.value->kind != MessageKind::kControl) {
      other_kinds.push_back(frame.value->kind);
      continue;
    }
    Result<Control> control = parse_control(frame.value->body);
    ASSERT_TRUE(control.ok());
    received.push_back(*control);
  }
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(other_kinds.empty());
  pair.viewer.close();
  result.transport.close();
}

// The poll's proof step on a finished proof, with the trust store in the test's data folder.
class ProofResultTest : public HostStartTest {
 protected:
  void SetUp() override {
    HostStartTest::SetUp();
    connection_.set_identity(std::string(kHostId), "");
    accept_request(kProofSession);
    key_ = sign_device_proof(seed_of(3), Key32{}).public_key;
    other_key_ = sign_device_proof(seed_of(4), Key32{}).public_key;
  }
  // Delivers a finished proof on a fresh connection; returns the viewer's end.
  Transport deliver(bool verified, const Key32& key) {
    auto pair = testing::require(testing::sealed_loopback_transports(), "sealed pair");
    net_.host_request.serving()->proof = testing::finished_job(ProofResult{std::move(pair.host), kCodecJpegTiles, verified, key});
    ConnectionManagerAccess::take_proof_result(connection_);
    testing::apply_notices(connection_, ui_);
    EXPECT_FALSE(ConnectionManagerAccess::served(net_.host_request).proof.has_value());
    return std::move(pair.viewer);
  }
  std::string audit() { return read_text(data_dir() / "audit.log"); }

  Key32 key_{};
  Key32 other_key_{};
};

TEST_F(ProofResultTest, BoundKeyDecisions) {
  struct Case {
    const char* what;
    bool verified;
    bool proved_other_key;
    std::function<void(NetTask&, ConnectionStatus&, const Key32&, const Key32&)> change;
    bool starts;
  };
  const Case cases[] = {
      {"the bound key proved", true, false, nullptr, true},
      {"another key proved", true, true, nullptr, false},
      {"no proof", false, false, nullptr, false},
      {"trust record now holds another key", true, false,
       [](NetTask&, ConnectionStatus&, const Key32&, const Key32& other) {
         ASSERT_TRUE(bind_trusted_device_key("123456789", other).ok());
       },
       false},
      {"rights changed after the acceptance", true, false,
       [](NetTask& net, ConnectionStatus&, const Key32&, const Key32&) { net.host_request.accepted()->permissions.files = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (net_.host()) {
      net_.host()->stop->store(true);
      net_.session = std::monostate{};
    }
    accept_request(kProofSession);
    ui_.toast.reset();
    ASSERT_TRUE(save_trusted_device("123456789", TrustRecord{HostPermissions{}, key_}).ok());
    net_.host_request.serving()->bound_key = key_;
    if (c.change) c.change(net_, shown_, key_, other_key_);
    Transport viewer = deliver(c.verified, c.proved_other_key ? other_key_ : key_);
    EXPECT_EQ(net_.has_session(), c.starts);
    if (!c.starts) {
      ASSERT_TRUE(ui_.toast.has_value());
      EXPECT_EQ(ui_.toast->text, kKeyRejectedToast);
      EXPECT_FALSE(net_.host_request.wait());
      EXPECT_FALSE(net_.host_request.active().has_value());
      EXPECT_TRUE(eventually([&] { return viewer.closed(); }));
      EXPECT_NE(audit().find("拒绝设备密钥验证失败的连接  123456789"), std::string::npos);
    }
    viewer.close();
  }
}

// A proof that fails ends the accepted request with it: the window no longer shows the wait for
// the viewer, and the local user's own connects are no longer held back by an acceptance.
TEST_F(ProofResultTest, AFailedProofLeavesNoAcceptedRequestShown) {
  for (bool thread_lost : {true, false}) {
    SCOPED_TRACE(thread_lost ? "the proof thread ended without a result" : "another key proved");
    accept_request(kProofSession);
    ASSERT_TRUE(save_trusted_device("123456789", TrustRecord{HostPermissions{}, key_}).ok());
    net_.host_request.serving()->bound_key = key_;
    ASSERT_TRUE(connection_.status().accepted_request);
    if (thread_lost) {
      net_.host_request.serving()->proof =
          Job<ProofResult>::start("jx-test-job", [](const StopFlag&) -> ProofResult { throw std::runtime_error("lost"); })
              .value();
      ASSERT_TRUE(eventually([&] {
        ConnectionManagerAccess::take_proof_result(connection_);
        return !ConnectionManagerAccess::served(net_.host_request).proof.has_value();
      }));
    } else {
      Transport viewer = deliver(true, other_key_);
      EXPECT_TRUE(eventually([&] { return viewer.closed(); }));
    }
    EXPECT_FALSE(net_.has_session());
    const ConnectionStatus& published = connection_.status();
    EXPECT_FALSE(published.accepted_request);
    EXPECT_FALSE(published.host_wait);
    EXPECT_FALSE(published.pending_request);
  }
}

TEST_F(ProofResultTest, FirstProofBindsTheKeyAndAMissingProofStillStarts) {
  ASSERT_TRUE(set_trusted_device_permissions("123456789", HostPermissions{}).ok());
  Transport unproved = deliver(false, Key32{});
  EXPECT_TRUE(net_.has_session());
  EXPECT_FALSE(find_trusted_device("123456789").has_value());
  net_.host()->stop->store(true);
  net_.session = std::monostate{};
  unproved.close();

  accept_request(kProofSession);
  Transport proved = deliver(true, key_);
  EXPECT_TRUE(net_.has_session());
  EXPECT_EQ(find_trusted_device("123456789"), key_);
  EXPECT_EQ(ConnectionManagerAccess::served(net_.host_request).bound_key, key_);
  EXPECT_NE(audit().find("已绑定可信设备密钥  123456789"), std::string::npos);
  proved.close();
}

TEST_F(ProofResultTest, AResumedConnectionMustProveTheApprovedViewersKey) {
  struct Case {
    const char* what;
    bool approved_key_known;
    bool verified;
    bool proved_other_key;
    bool starts;
  };
  const Case cases[] = {
      {"the approved key proved", true, true, false, true},
      {"another key proved", true, true, true, false},
      {"no proof", true, false, false, false},
      {"the first session proved no key", false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (net_.host()) {
      net_.host()->stop->store(true);
      net_.session = std::monostate{};
    }
    accept_request(kProofSession);
    net_.host_request.accepted()->permissions.input = true;
    ConnectionManagerAccess::open_resume_window(net_.host_request, clock_->monotonic_ms() + 15'000, clock_->monotonic_ms());
    if (c.approved_key_known) net_.host_request.serving()->approved_key = key_;
    Transport viewer = deliver(c.verified, c.proved_other_key ? other_key_ : key_);
    EXPECT_EQ(net_.has_session(), c.starts);
    // A request the local user never chose to trust binds no key, resumed or not.
    EXPECT_FALSE(find_trusted_device("123456789").has_value());
    if (c.starts) {
      EXPECT_FALSE(net_.host_request.resume_deadline().has_value());
      EXPECT_FALSE(net_.host_request.pending());
    } else {
      // Held for the local user's answer, with the rights granted before preset.
      ASSERT_TRUE(net_.host_request.pending());
      EXPECT_EQ(net_.host_request.pending()->device_id, "123456789");
      EXPECT_TRUE(net_.host_request.pending()->permissions.input);
      EXPECT_FALSE(net_.host_request.accepted());
      EXPECT_FALSE(net_.host_request.wait());
      EXPECT_FALSE(net_.host_request.resume_deadline().has_value());
      EXPECT_TRUE(ConnectionManagerAccess::served(net_.host_request).resume_used);  // still one window per request
      EXPECT_TRUE(ConnectionManagerAccess::holds_connection(net_.host_request));
      EXPECT_FALSE(viewer.closed());
      EXPECT_NE(audit().find(std::string(kResumeUnprovenAudit) + "  123456789"), std::string::npos);
    }
    viewer.close();
  }
}

TEST_F(ProofResultTest, LateOrLostResultsStartNothing) {
  struct Case {
    const char* what;
    std::function<void(NetTask&, ConnectionStatus&)> change;
  };
  const Case cases[] = {
      {"revoked", [](NetTask& net, ConnectionStatus&) { net.host_request.accepted()->revoked = true; }},
      {"another request active", [this](NetTask&, ConnectionStatus&) { show_other_request(8); }},
      {"no host wait", [](NetTask& net, ConnectionStatus&) { net.host_request.drop_wait(); }},
      {"40 whole seconds after acceptance", [](NetTask& net, ConnectionStatus&) { net.host_request.accepted()->accepted_at_ms -= 40'000; }},
      {"resume window passed",
       [](NetTask& net, ConnectionStatus&) {
         const int64_t now = net.clock->monotonic_ms();
         ConnectionManagerAccess::open_resume_window(net.host_request, now, now);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    accept_request(kProofSession);
    c.change(net_, shown_);
    Transport viewer = deliver(true, key_);
    EXPECT_FALSE(net_.has_session());
    EXPECT_FALSE(ui_.toast.has_value());
    EXPECT_TRUE(eventually([&] { return viewer.closed(); }));
  }

  // A proof thread that ends without a result drops the request's dial state and its wait.
  accept_request(kProofSession);
  net_.host_request.serving()->proof =
      Job<ProofResult>::start("jx-test-job", [](const StopFlag&) -> ProofResult { throw std::runtime_error("lost"); })
          .value();
  ASSERT_TRUE(eventually([&] {
    ConnectionManagerAccess::take_proof_result(connection_);
    testing::apply_notices(connection_, ui_);
    return !ConnectionManagerAccess::served(net_.host_request).proof.has_value();
  }));
  EXPECT_FALSE(net_.has_session());
  EXPECT_FALSE(net_.host_request.wait());
  EXPECT_FALSE(net_.host_request.active().has_value());
}

// A relay and the viewer behind it in one: accepts the host's relay connection on 127.0.0.1,
// records its RelayAuth, answers "paired" and then runs the viewer's handshake on it.
class RelayedViewer {
 public:
  RelayedViewer() : listener_(testing::require(TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0)), "listen")) {}
  std::string address() const { return listener_.local_address().to_string(); }
  // Serves one host connection: pairing, then the viewer's handshake for `session_id` with
  // `password`; with `seed`, then the answer to the host's device-key challenge signed with it.
  // Returns the handshake's error text ("" on success), or what else went wrong.
  std::future<std::string> serve(uint64_t session_id, std::string password, std::optional<Key32> seed = std::nullopt) {
    return std::async(std::launch::async, [this, session_id, password, seed] {
      if (std::string failed = take_host_in(/*waiting=*/false); !failed.empty()) return failed;
      RealClock clock;
      auto result = client_handshake(transport_, session_id, password, "书房", 4, clock);
      if (!result.ok()) return result.error().text;
      if (!seed) return std::string();
      std::optional<Key32> challenge = ProofViewer{transport_}.challenge();
      if (!challenge) return std::string("no challenge");
      if (!send_message(transport_.sender(), Control{proof_for(*seed, *challenge)}).ok()) return std::string("proof lost");
      return std::string();
    });
  }
  // Serves one host connection that the relay takes in and holds: it says it waits for the
  // viewer, who never comes, and keeps the connection until the host leaves it.
  std::future<std::string> hold() {
    return std::async(std::launch::async, [this] {
      if (std::string failed = take_host_in(/*waiting=*/true); !failed.empty()) return failed;
      while (transport_.inbound().recv_for(std::chrono::milliseconds(testing::kGenerousWaitMs)).status !=
             RecvStatus::kDisconnected) {
      }
      return std::string();
    });
  }
  const RelayAuthReq& auth() const { return auth_; }
  Transport& transport() { return transport_; }

 private:
  // Takes the host's connection and its RelayAuth in, and answers "paired", or "waiting" for the
  // other side. Returns what went wrong, "" when nothing did.
  std::string take_host_in(bool waiting) {
    Result<Socket> socket = listener_.accept(testing::kGenerousWaitMs);
    if (!socket.ok()) return "no host";
    transport_ = testing::require(open_transport(std::move(socket).value(), RouteTag::kRelay, machine_clock()), "relay end");
    auto frame = transport_.inbound().recv_for(std::chrono::milliseconds(testing::kGenerousWaitMs));
    if (!frame.ok() || frame.value->kind != MessageKind::kRelayAuth) return "no relay auth";
    auth_ = parse_relay_auth_req(frame.value->body).value_or(RelayAuthReq{});
    if (!send_payload(transport_.sender(), static_cast<uint8_t>(MessageKind::kRelayAuth),
                      relay_auth_reply_to_bytes({true, "", waiting}))
             .ok()) {
      return "reply lost";
    }
    return "";
  }

  TcpListener listener_;
  Transport transport_;
  RelayAuthReq auth_;
};

class HostRelayTest : public HostStartTest {
 protected:
  void SetUp() override {
    HostStartTest::SetUp();
    connection_.set_identity(std::string(kHostId), "");
    accept_request(kProofSession);
    net_.host_request.serving()->password_hint = "pw";
  }
  RelayGrant grant(std::string detail = "") {
    return RelayGrant{kProofSession, true, std::move(detail), relay_.address(), "令牌", true};
  }
  bool pump_relay() {
    return eventually([&] {
      ConnectionManagerAccess::take_host_relay_result(connection_);
      return !ConnectionManagerAccess::served(net_.host_request).relay_pairing.has_value();
    });
  }
  // A session of the accepted request, reached through `pool`'s node, whose viewer proved the key
  // of seed_of(3) during it; returns the connection's two ends.
  Link running_session(testing::PoolWithLink& pool) {
    testing::route_session_over_link(pool, kProofSession);
    Link link = handshaken_link(kProofSession);
    ConnectionManagerAccess::start_host_session(connection_, std::move(link.host), link.codec);
    EXPECT_TRUE(net_.has_session());
    if (ServedRequest* request = net_.host_request.serving()) {
      request->approved_key = sign_device_proof(seed_of(3), Key32{}).public_key;
    }
    return link;
  }
  // Takes the device-key proof of a resumed connection.
  bool pump_proof() {
    return eventually([&] {
      ConnectionManagerAccess::take_proof_result(connection_);
      return !ConnectionManagerAccess::served(net_.host_request).proof.has_value();
    });
  }

  RelayedViewer relay_;
};

TEST_F(HostRelayTest, GrantedRelayPairsAndStartsTheSession) {
  auto viewer = relay_.serve(kProofSession, "pw");
  ConnectionManagerAccess::start_host_relay_pairing(connection_, grant());
  ASSERT_TRUE(ConnectionManagerAccess::served(net_.host_request).relay_pairing.has_value());
  EXPECT_EQ(net_.host_request.wait()->status, kHostRelayPairingStatus);
  ASSERT_TRUE(pump_relay());
  EXPECT_EQ(viewer.get(), "");
  EXPECT_EQ(relay_.auth(), (RelayAuthReq{kProofSession, "令牌", false}));
  ASSERT_TRUE(net_.has_session());
  EXPECT_EQ(connection_.status().session_info->route_label, "中继");
  const std::string log = start_log();
  EXPECT_NE(log.find("被控端加入中继配对（会话 7）"), std::string::npos);
  EXPECT_NE(log.find("中继已接通（中继），开始共享画面"), std::string::npos);
  relay_.transport().close();
}

TEST_F(HostRelayTest, GrantsThatMustNotPair) {
  struct Case {
    const char* what;
    std::function<void(NetTask&, ConnectionStatus&, RelayGrant&)> change;
  };
  const Case cases[] = {
      {"refused by the node", [](NetTask&, ConnectionStatus&, RelayGrant& g) { g.granted = false, g.detail = "无可用中继", g.relay_addr.clear(); }},
      {"the viewer's copy", [](NetTask&, ConnectionStatus&, RelayGrant& g) { g.for_host = false; }},
      {"another request", [](NetTask&, ConnectionStatus&, RelayGrant& g) { g.session_id = 8; }},
      {"no host wait", [](NetTask& net, ConnectionStatus&, RelayGrant&) { net.host_request.drop_wait(); }},
      {"resume token outside a resume window",
       [](NetTask&, ConnectionStatus&, RelayGrant& g) { g.detail = "resume-v1:" + std::string(64, 'a'); }},
      {"token with a non-hex digit in the window",
       [](NetTask& net, ConnectionStatus&, RelayGrant& g) {
         const int64_t now = net.clock->monotonic_ms();
         ConnectionManagerAccess::open_resume_window(net.host_request, now + 15'000, now);
         g.detail = "resume-v1:" + std::string(63, 'a') + "x";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    accept_request(kProofSession);
    RelayGrant g = grant();
    c.change(net_, shown_, g);
    ConnectionManagerAccess::start_host_relay_pairing(connection_, g);
    EXPECT_FALSE(ConnectionManagerAccess::served(net_.host_request).relay_pairing.has_value());
    // A grant that leads to no pairing (a refusal, a token outside its window or one that does
    // not read) is neither logged as a pairing nor shown as one.
    if (net_.host_request.wait()) {
      EXPECT_NE(net_.host_request.wait()->status, kHostRelayPairingStatus);
    }
    EXPECT_EQ(start_log().find("被控端加入中继配对"), std::string::npos);
  }
}

TEST_F(HostRelayTest, LockedRelayMustMatchByteForByte) {
  NodeProfile profile;
  profile.policy = WirePolicy{WirePolicyKind::kForcedRelay, "Relay.Example:21117"};
  net_.signal.profile = profile;
  RelayGrant g = grant();
  g.relay_addr = "relay.example:21117";
  ConnectionManagerAccess::start_host_relay_pairing(connection_, g);
  EXPECT_FALSE(ConnectionManagerAccess::served(net_.host_request).relay_pairing.has_value());
  EXPECT_EQ(net_.host_request.wait()->detail, kHostRelayDiffersFromLock);
  ASSERT_TRUE(net_.route.last_failure.has_value());
  EXPECT_EQ(net_.route.last_failure->stage, kRouteLockedRelayCheck);
}

TEST_F(HostRelayTest, ResumeUsesTheTokensPairingNumberAndKeyedText) {
  const std::string token = "resume-v1:00000000000000ff" + std::string(48, 'c');
  const std::string keyed = parse_resume_token("pw", token)->keyed_text;
  ConnectionManagerAccess::open_resume_window(net_.host_request, clock_->monotonic_ms() + 15'000, clock_->monotonic_ms());
  const Key32 viewer_seed = seed_of(3);
  net_.host_request.serving()->approved_key = sign_device_proof(viewer_seed, Key32{}).public_key;

  // The old password's digest no longer opens the resumed session.
  auto refused = relay_.serve(kProofSession, "pw");
  ConnectionManagerAccess::start_host_relay_pairing(connection_, grant(token));
  ASSERT_TRUE(pump_relay());
  EXPECT_EQ(relay_.auth().session_id, 0xffu);
  refused.get();
  EXPECT_FALSE(net_.has_session());
  EXPECT_EQ(net_.host_request.wait()->detail, "对方密码摘要不正确");
  EXPECT_EQ(connection_.status().status_text, "中继配对失败：对方密码摘要不正确");
  EXPECT_NE(start_log().find("被控端中继配对失败：对方密码摘要不正确"), std::string::npos);

  auto resumed = relay_.serve(kProofSession, keyed, viewer_seed);
  ConnectionManagerAccess::start_host_relay_pairing(connection_, grant(token));
  ASSERT_TRUE(pump_relay());
  ASSERT_TRUE(pump_proof());
  EXPECT_EQ(resumed.get(), "");
  EXPECT_TRUE(net_.has_session());
  EXPECT_FALSE(net_.host_request.resume_deadline().has_value());
  relay_.transport().close();
}

TEST_F(HostRelayTest, ResumeGrantDuringTheOldSessionIsParkedThenReplayedOrDropped) {
  const std::string token = "resume-v1:" + std::string(64, '1');
  testing::PoolWithLink pool = testing::install_pool_with_link(net_, "signal.example:21116");
  Link old = running_session(pool);
  ASSERT_TRUE(net_.has_session());
  const Key32 viewer_seed = seed_of(3);

  ConnectionManagerAccess::start_host_relay_pairing(connection_, grant(token));
  ASSERT_TRUE(ConnectionManagerAccess::served(net_.host_request).parked_grant.has_value());
  EXPECT_EQ(ConnectionManagerAccess::served(net_.host_request).parked_grant->second, clock_->monotonic_ms() + kParkedGrantMs);
  ConnectionManagerAccess::take_parked_grant(connection_);  // the session still runs: kept
  EXPECT_TRUE(ConnectionManagerAccess::served(net_.host_request).parked_grant.has_value());

  // The old connection is lost; the session ends into its resume window and the grant replays.
  old.viewer.close();
  end_when_stopped();
  ASSERT_TRUE(net_.host_request.resume_deadline().has_value());
  auto resumed = relay_.serve(kProofSession, parse_resume_token("pw", token)->keyed_text, viewer_seed);
  ConnectionManagerAccess::take_parked_grant(connection_);
  EXPECT_FALSE(ConnectionManagerAccess::served(net_.host_request).parked_grant.has_value());
  ASSERT_TRUE(ConnectionManagerAccess::served(net_.host_request).relay_pairing.has_value());
  ASSERT_TRUE(pump_relay());
  ASSERT_TRUE(pump_proof());
  EXPECT_EQ(resumed.get(), "");
  EXPECT_TRUE(net_.has_session());
  relay_.transport().close();

  // A parked grant older than 15 s is dropped without pairing.
  net_.host()->stop->store(true);
  net_.session = std::monostate{};
  net_.host_request.serving()->parked_grant = std::make_pair(grant(token), clock_->monotonic_ms());
  ConnectionManagerAccess::take_parked_grant(connection_);
  EXPECT_FALSE(ConnectionManagerAccess::served(net_.host_request).parked_grant.has_value());
  EXPECT_FALSE(ConnectionManagerAccess::served(net_.host_request).relay_pairing.has_value());
}

// One network blip takes the host's node link and the session's connection together. While a
// registration is due the host keeps its resume window: the new registration carries the
// request's route, the viewer's resume grant comes through it and the approved viewer is back
// without a dialog. With no registration to come there is no window.
TEST_F(HostRelayTest, ANodeLinkLostWithTheSessionKeepsTheResumeWindowWhileTheHostRegistersAgain) {
  for (bool registration_due : {false, true}) {
    SCOPED_TRACE(registration_due ? "registration due" : "no registration to come");
    accept_request(kProofSession);
    net_.host_request.serving()->password_hint = "pw";
    net_.host_request.serving()->via_signal = true;
    testing::PoolWithLink pool = testing::install_pool_with_link(net_, "signal.example:21116");
    Link old = running_session(pool);
    ASSERT_TRUE(net_.has_session());
    const Key32 viewer_seed = seed_of(3);

    ASSERT_EQ(pool.link.deliver.try_send(Disconnected{"与服务器的连接已断开"}), SendStatus::kOk);
    ConnectionManagerAccess::poll_signal_pool(connection_);
    ASSERT_FALSE(net_.signal.pool);
    if (!registration_due) shown_.signal.retry_at_ms.reset();
    old.viewer.close();
    end_when_stopped();
    if (!registration_due) {
      EXPECT_FALSE(net_.host_request.wait());
      EXPECT_FALSE(net_.host_request.active().has_value());
      ASSERT_TRUE(ui_.toast.has_value());
      // The viewer's connection closed without its Bye.
      EXPECT_EQ(ui_.toast->text, host_session_end_text(false, true));
      continue;
    }
    ASSERT_TRUE(net_.host_request.wait());
    EXPECT_EQ(net_.host_request.wait()->status, kHostWaitResume);
    ASSERT_TRUE(net_.host_request.resume_deadline().has_value());
    EXPECT_NE(start_log().find(kHostResumeAwaitsNodeLog), std::string::npos) << start_log();

    // The retry comes 6 s later, inside the window; the node hands on the viewer's request.
    clock_->advance_ms(6'000);
    test::FakeSignalLink relink = test::make_fake_signal_link("signal.example:21116", 21116);
    ConnectionManagerAccess::apply_signal_connect_result(
        connection_, testing::pool_around(std::move(relink.connection), net_.clock));
    const std::string token = "resume-v1:" + std::string(64, '2');
    auto resumed = relay_.serve(kProofSession, parse_resume_token("pw", token)->keyed_text, viewer_seed);
    ASSERT_EQ(relink.deliver.try_send(grant(token)), SendStatus::kOk);
    ConnectionManagerAccess::poll_signal_pool(connection_);
    ASSERT_TRUE(ConnectionManagerAccess::served(net_.host_request).relay_pairing.has_value());
    ASSERT_TRUE(pump_relay());
    ASSERT_TRUE(pump_proof());
    EXPECT_EQ(resumed.get(), "");
    EXPECT_TRUE(net_.has_session());
    EXPECT_FALSE(net_.host_request.pending());
    relay_.transport().close();
  }
}

// The relay took the host in and waited for a viewer that never came: the host stops waiting
// with "对方未到达中继，已停止等待", shown to its user and written to the log.
TEST_F(HostRelayTest, AViewerThatNeverReachesTheRelayEndsTheWaitWithItsTextShownAndLogged) {
  auto held = relay_.hold();
  ConnectionManagerAccess::start_host_relay_pairing(connection_, grant());
  const std::string holds = std::string(kRelayHoldsThisSideLog.substr(0, kRelayHoldsThisSideLog.find("{}")));
  ASSERT_TRUE(eventually([&] { return start_log().find(holds) != std::string::npos; })) << start_log();
  clock_->advance_ms(kHostRelayConnectSeconds * 1000 + 1);
  ASSERT_TRUE(pump_relay());
  testing::apply_notices(connection_, ui_);
  EXPECT_FALSE(net_.host_request.wait());
  EXPECT_FALSE(net_.host_request.accepted());
  EXPECT_FALSE(net_.host_request.active().has_value());
  ASSERT_TRUE(ui_.toast.has_value());
  EXPECT_EQ(ui_.toast->text, kHostViewerNeverCame);
  EXPECT_NE(start_log().find(std::string(kHostViewerNeverCame)), std::string::npos) << start_log();
  EXPECT_EQ(held.get(), "");
}

// The node refused the viewer a relay: the host's first wait ends with the node's reason, shown
// and logged, once the viewer has had a moment to come another way; a viewer that asks for the
// host's addresses is coming, and a resume window is not ended by a refusal.
TEST_F(HostRelayTest, ARelayRefusedToTheViewerEndsTheFirstWaitWithItsText) {
  struct Case {
    const char* what;
    std::function<void()> before;  // the state the refusal meets
    std::function<void()> after;   // what the viewer does after it
    bool ends;
  };
  const auto nothing = [] {};
  const Case cases[] = {
      {"nobody comes another way", nothing, nothing, true},
      {"the viewer asks for the host's addresses", nothing,
       [this] {
         ConnectionManagerAccess::handle_signal_event(connection_,
                                                      DataPortQueryEvent{DataPortQuery{std::string(kHostId)}, ""});
       },
       false},
      {"in a resume window",
       [this] {
         ConnectionManagerAccess::open_resume_window(net_.host_request, clock_->monotonic_ms() + kHostResumeWindowMs,
                                                     clock_->monotonic_ms());
       },
       nothing, false},
  };
  testing::PoolWithLink pool = testing::install_pool_with_link(net_, "signal.example:21116");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    accept_request(kProofSession);
    net_.host_request.serving()->via_signal = true;
    ui_.toast.reset();
    c.before();
    const RelayGrant refusal{kProofSession, false, "无可用中继", "", "", true};
    ConnectionManagerAccess::start_host_relay_pairing(connection_, refusal);
    c.after();
    clock_->advance_ms(kRelayRefusalGraceMs - 1);
    ConnectionManagerAccess::take_host_relay_result(connection_);
    ASSERT_TRUE(net_.host_request.wait());
    clock_->advance_ms(1);
    ConnectionManagerAccess::take_host_relay_result(connection_);
    testing::apply_notices(connection_, ui_);
    if (!c.ends) {
      EXPECT_TRUE(net_.host_request.wait());
      EXPECT_TRUE(net_.host_request.accepted());
      EXPECT_FALSE(ui_.toast.has_value());
      continue;
    }
    EXPECT_FALSE(net_.host_request.wait());
    EXPECT_FALSE(net_.host_request.accepted());
    EXPECT_FALSE(net_.host_request.active().has_value());
    ASSERT_TRUE(ui_.toast.has_value());
    EXPECT_EQ(ui_.toast->text, "中继不可用：无可用中继");
    EXPECT_EQ(connection_.status().status_text, "中继不可用：无可用中继");
    EXPECT_NE(start_log().find("信令节点未给对方分配中继：中继不可用：无可用中继"), std::string::npos) << start_log();
  }
}

}  // namespace
}  // namespace jx::host_start_test
