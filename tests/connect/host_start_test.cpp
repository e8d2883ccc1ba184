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
#include "base/thread.h"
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
#include "store/security.h"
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

Control::DeviceProof proof_for(const Key32& seed, const Key32& challenge, std::string_view host_id = kHostId,
                               uint64_t session_id = kProofSession) {
  return sign_device_proof(seed, paired_host_digest(challenge, host_id, session_id));
}

class HostStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnectionSetup setup;
    setup.host_environment.make_capturer = [] { return std::make_unique<TestPatternCapturer>(64, 48); };
    setup.host_environment.make_injector = [] { return std::make_unique<NullInjector>(); };
    setup.host_environment.make_cursor_source = [] { return std::make_unique<NullCursorSource>(); };
    setup.host_environment.clipboard = std::make_shared<NullClipboard>();
    static RealClock pacing_clock;  // capture pacing runs on real time while the test clock stands
    setup.host_environment.clock = &pacing_clock;
    connection_.configure(std::move(setup));
    connection_.set_identity(std::string(kHostId), "");
    // The viewers in these tests type this host's security password.
    ASSERT_TRUE(set_security_password("pw", *clock_).ok());
  }
  void TearDown() override {
    connection_.disconnect_session();
    // The session's and the proofs' threads end on their stop flags before the fixture goes.
    EXPECT_TRUE(wait_background_threads(testing::kGenerousWaitMs));
  }

  // The node the requests come through; this device registers on it with the first request.
  testing::PoolWithLink& node() {
    if (!node_) node_.emplace(testing::register_through_fake_link(connection_, *clock_, "signal.example:21116"));
    return *node_;
  }
  // Request `session_id` from `requester_id` named `requester_name`, with the security password,
  // arrives through the node; whatever the host served before, its user ended first. The tests
  // use their session IDs again, which one registration's node would route to the request it
  // first brought: each request comes through a registration of its own.
  void request_arrives(uint64_t session_id, std::string requester_id = "123456789", std::string requester_name = "书房") {
    const ConnectionStatus& status = connection_.status();
    if (status.pending_request || status.accepted_request || connection_.has_session()) connection_.disconnect_session();
    node_.reset();
    ASSERT_EQ(node().link.deliver.try_send(
                  testing::incoming_request(session_id, std::move(requester_id), std::move(requester_name), "pw")),
              SendStatus::kOk);
    ConnectionManagerAccess::poll_signal_pool(connection_);
  }
  // Request `session_id` from device "123456789" ("书房") arrives and is accepted with
  // `permissions` (trusting the device with `trust`) by the local user, or at once when the device
  // is trusted with its key; the host then waits for its viewer.
  void accept_request(uint64_t session_id, const HostPermissions& permissions = {}, bool trust = false) {
    request_arrives(session_id);
    if (connection_.status().pending_request) {
      connection_.set_incoming_choices(permissions, trust);
      connection_.answer_incoming(true);
    }
    ASSERT_TRUE(connection_.status().accepted_request);
    ASSERT_EQ(connection_.status().accepted_request->session_id, session_id);
    ASSERT_TRUE(connection_.status().host_wait);
    (void)connection_.take_notices();  // the acceptance's own toast and page
    (void)node().sent();
  }
  // The accepted request is withdrawn, and request `session_id` from another device arrives
  // through the node and is shown to the local user.
  void show_other_request(uint64_t session_id) {
    request_arrives(session_id, "987654321", "客厅");
    ASSERT_TRUE(connection_.status().pending_request);
    ASSERT_EQ(connection_.status().pending_request->session_id, session_id);
  }
  // The accepted request `session_id`'s viewer arrives on a fresh connection and its session
  // starts; the viewer answers the host's key challenge with `seed`'s key (none: it does not
  // answer), and the session holds the answer. Returns the connection's two ends.
  Link running_session(uint64_t session_id, std::optional<Key32> seed) {
    Link link = handshaken_link(session_id);
    ConnectionManagerAccess::start_host_session(connection_, std::move(link.host), link.codec);
    EXPECT_TRUE(connection_.hosting());
    if (seed && connection_.hosting()) {
      ProofViewer viewer{link.viewer};
      std::optional<Key32> challenge = viewer.challenge();
      EXPECT_TRUE(challenge);
      if (challenge) viewer.send(Control{proof_for(*seed, *challenge, kHostId, session_id)});
      EXPECT_TRUE(eventually([&] { return net_.host()->session.device_proof->get().has_value(); }));
    }
    return link;
  }
  // A session of the accepted request `session_id` (see running_session) whose connection the
  // network drops: it ends into its resume window.
  void session_then_drop(uint64_t session_id, std::optional<Key32> seed) {
    Link link = running_session(session_id, seed);
    link.viewer.close();
    end_when_stopped();
    ASSERT_TRUE(net_.host_request.resume_deadline().has_value());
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
  std::optional<testing::PoolWithLink> node_;  // the node the requests come through, once one did
};

TEST_F(HostStartTest, ConnectionsForNoLongerValidRequestsAreClosed) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"no accepted request", [this] { connection_.drop_accepted_request(); }},
      {"other session id", [this] { show_other_request(8); }},
      {"revoked", [this] { connection_.end_session_of_device("123456789"); }},
      {"revoked in its resume window",
       [this] {
         session_then_drop(7, std::nullopt);
         connection_.end_session_of_device("123456789");
       }},
      {"no host wait", [this] { connection_.drop_host_wait(); }},
      // Every path that sets a waiting request's stop flag also ends or revokes the request; the
      // start still refuses a request whose flag is set on its own.
      {"stop flag set", [this] { (*net_.host_request.stop())->store(true); }},
      {"accepted 40 s ago", [this] { clock_->advance_ms(40'000); }},
      {"resume window passed",
       [this] {
         session_then_drop(7, std::nullopt);
         clock_->advance_ms(kHostResumeWindowMs);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    accept_request(7);
    c.spoil();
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
    session_then_drop(23, std::nullopt);
    // The host's wait keeps the user's own connects back while the window is open; an outgoing
    // card that shows all the same is failed with the window's end.
    shown_.connect_stage = ConnectStage::make_active("书房", "正在连接", clock_->monotonic_ms());
    ConnectionManagerAccess::expire_resume_window(connection_);
    EXPECT_TRUE(net_.host_request.resume_deadline().has_value());
    if (revoke) {
      connection_.end_session_of_device("123456789");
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
  accept_request(7);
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

// The poll's proof step on the proof of a connection for the accepted request, with the trust
// store in the test's data folder.
class ProofResultTest : public HostStartTest {
 protected:
  void SetUp() override {
    HostStartTest::SetUp();
    key_ = sign_device_proof(seed_of(3), Key32{}).public_key;
    other_key_ = sign_device_proof(seed_of(4), Key32{}).public_key;
  }
  // A connection for the accepted request reaches the host, which asks the viewer for its device
  // key. The viewer answers with `seed`'s key (none: a proof signed over another host's ID, which
  // proves nothing); once the proof has finished, `meanwhile` changes what its result meets and
  // the poll takes the result. Returns the viewer's end.
  Transport deliver(std::optional<Key32> seed, const std::function<void()>& meanwhile = nullptr) {
    auto pair = testing::require(testing::sealed_loopback_transports(), "sealed pair");
    ConnectionManagerAccess::accept_incoming_connection(connection_, std::move(pair.host), kCodecJpegTiles);
    EXPECT_TRUE(ConnectionManagerAccess::served(net_.host_request).proof.has_value()) << "no proof asked for";
    ProofViewer viewer{pair.viewer};
    if (std::optional<Key32> challenge = viewer.challenge()) {
      viewer.send(Control{seed ? proof_for(*seed, *challenge) : proof_for(seed_of(3), *challenge, "666666666")});
    } else {
      ADD_FAILURE() << "no challenge";
    }
    EXPECT_TRUE(eventually([&] {
      ServedRequest* request = net_.host_request.serving();
      return !request || !request->proof || request->proof->finished();
    }));
    if (meanwhile) meanwhile();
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
    std::optional<Key32> proved;  // the seed of the key the viewer proves
    std::function<void()> change;  // made after the acceptance
    bool starts;
  };
  const Case cases[] = {
      {"the bound key proved", seed_of(3), nullptr, true},
      {"another key proved", seed_of(4), nullptr, false},
      {"no proof", std::nullopt, nullptr, false},
      {"trust record now holds another key", seed_of(3),
       [this] { ASSERT_TRUE(bind_trusted_device_key("123456789", other_key_).ok()); }, false},
      {"rights changed after the acceptance", seed_of(3),
       [] {
         HostPermissions rights;
         rights.files = true;
         ASSERT_TRUE(set_trusted_device_permissions("123456789", rights).ok());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(save_trusted_device("123456789", TrustRecord{HostPermissions{}, key_}).ok());
    accept_request(kProofSession);  // a device trusted with its key is accepted without the dialog
    EXPECT_EQ(ConnectionManagerAccess::served(net_.host_request).bound_key, key_);
    ui_.toast.reset();
    if (c.change) c.change();
    Transport viewer = deliver(c.proved);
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
    ASSERT_TRUE(save_trusted_device("123456789", TrustRecord{HostPermissions{}, key_}).ok());
    accept_request(kProofSession);
    ASSERT_TRUE(connection_.status().accepted_request);
    if (thread_lost) {
      // The proof's body never throws: a thread that ends without a result stands in for one.
      net_.host_request.serving()->proof =
          Job<ProofResult>::start("jx-test-job", [](const StopFlag&) -> ProofResult { throw std::runtime_error("lost"); })
              .value();
      ASSERT_TRUE(eventually([&] {
        ConnectionManagerAccess::take_proof_result(connection_);
        return !ConnectionManagerAccess::served(net_.host_request).proof.has_value();
      }));
    } else {
      Transport viewer = deliver(seed_of(4));
      EXPECT_TRUE(eventually([&] { return viewer.closed(); }));
    }
    EXPECT_FALSE(net_.has_session());
    const ConnectionStatus& published = connection_.status();
    EXPECT_FALSE(published.accepted_request);
    EXPECT_FALSE(published.host_wait);
    EXPECT_FALSE(published.pending_request);
  }
}

// The local user chose to trust the device: a key it proves is bound, and a viewer that proves
// none still gets its session.
TEST_F(ProofResultTest, FirstProofBindsTheKeyAndAMissingProofStillStarts) {
  accept_request(kProofSession, HostPermissions{}, /*trust=*/true);
  Transport unproved = deliver(std::nullopt);
  EXPECT_TRUE(net_.has_session());
  EXPECT_FALSE(find_trusted_device("123456789").has_value());
  unproved.close();

  accept_request(kProofSession, HostPermissions{}, /*trust=*/true);
  Transport proved = deliver(seed_of(3));
  EXPECT_TRUE(net_.has_session());
  EXPECT_EQ(find_trusted_device("123456789"), key_);
  EXPECT_EQ(ConnectionManagerAccess::served(net_.host_request).bound_key, key_);
  EXPECT_NE(audit().find("已绑定可信设备密钥  123456789"), std::string::npos);
  proved.close();
}

TEST_F(ProofResultTest, AResumedConnectionMustProveTheApprovedViewersKey) {
  struct Case {
    const char* what;
    std::optional<Key32> first_session_proved;  // the seed of the key the first session's viewer proved
    std::optional<Key32> proved;                // and the resumed connection's
    bool starts;
  };
  const Case cases[] = {
      {"the approved key proved", seed_of(3), seed_of(3), true},
      {"another key proved", seed_of(3), seed_of(4), false},
      {"no proof", seed_of(3), std::nullopt, false},
      {"the first session proved no key", std::nullopt, seed_of(3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostPermissions rights;
    rights.input = true;
    accept_request(kProofSession, rights);
    session_then_drop(kProofSession, c.first_session_proved);
    Transport viewer = deliver(c.proved);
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
    std::function<void()> before;  // the state the connection meets
    std::function<void()> change;  // made while the proof's result waits for the poll
  };
  const auto nothing = [] {};
  const Case cases[] = {
      {"revoked", nothing, [this] { connection_.end_session_of_device("123456789"); }},
      {"revoked in its resume window", [this] { session_then_drop(kProofSession, seed_of(3)); },
       [this] { connection_.end_session_of_device("123456789"); }},
      {"another request active", nothing, [this] { show_other_request(8); }},
      {"no host wait", nothing, [this] { connection_.drop_host_wait(); }},
      {"40 whole seconds after acceptance", nothing, [this] { clock_->advance_ms(40'000); }},
      {"resume window passed", [this] { session_then_drop(kProofSession, seed_of(3)); },
       [this] { clock_->advance_ms(kHostResumeWindowMs); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    accept_request(kProofSession, HostPermissions{}, /*trust=*/true);
    c.before();
    Transport viewer = deliver(seed_of(3), c.change);
    EXPECT_FALSE(net_.has_session());
    EXPECT_FALSE(ui_.toast.has_value());
    EXPECT_TRUE(eventually([&] { return viewer.closed(); }));
  }

  // A proof thread that ends without a result drops the request's dial state and its wait (the
  // proof's body never throws: a thread that ends without a result stands in for one).
  accept_request(kProofSession, HostPermissions{}, /*trust=*/true);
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
    accept_request(kProofSession);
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
  // A session of the accepted request whose viewer proves the key of seed_of(3) during it;
  // returns the connection's two ends.
  Link running_session() { return HostStartTest::running_session(kProofSession, seed_of(3)); }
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
    std::function<void(RelayGrant&)> change;
  };
  const Case cases[] = {
      {"refused by the node", [](RelayGrant& g) { g.granted = false, g.detail = "无可用中继", g.relay_addr.clear(); }},
      {"the viewer's copy", [](RelayGrant& g) { g.for_host = false; }},
      {"another request", [](RelayGrant& g) { g.session_id = 8; }},
      {"no host wait", [this](RelayGrant&) { connection_.drop_host_wait(); }},
      {"resume token outside a resume window", [](RelayGrant& g) { g.detail = "resume-v1:" + std::string(64, 'a'); }},
      {"token with a non-hex digit in the window",
       [this](RelayGrant& g) {
         session_then_drop(kProofSession, std::nullopt);
         g.detail = "resume-v1:" + std::string(63, 'a') + "x";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    accept_request(kProofSession);
    RelayGrant g = grant();
    c.change(g);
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
  const Key32 viewer_seed = seed_of(3);
  session_then_drop(kProofSession, viewer_seed);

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
  Link old = running_session();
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

  // A grant parked 15 s before the session's end is dropped without pairing, though the resume
  // window is open.
  accept_request(kProofSession);
  Link again = running_session();
  ConnectionManagerAccess::start_host_relay_pairing(connection_, grant(token));
  ASSERT_TRUE(ConnectionManagerAccess::served(net_.host_request).parked_grant.has_value());
  clock_->advance_ms(kParkedGrantMs);
  again.viewer.close();
  end_when_stopped();
  ASSERT_TRUE(net_.host_request.resume_deadline().has_value());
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
    Link old = running_session();
    ASSERT_TRUE(net_.has_session());
    const Key32 viewer_seed = seed_of(3);

    ASSERT_EQ(node().link.deliver.try_send(Disconnected{"与服务器的连接已断开"}), SendStatus::kOk);
    ConnectionManagerAccess::poll_signal_pool(connection_);
    ASSERT_FALSE(net_.signal.pool);
    node_.reset();  // its link went with the pool
    // The retry the loss scheduled is called off, as no registration is to come.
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
    const std::string token = "resume-v1:" + std::string(64, '2');
    auto resumed = relay_.serve(kProofSession, parse_resume_token("pw", token)->keyed_text, viewer_seed);
    ASSERT_EQ(node().link.deliver.try_send(grant(token)), SendStatus::kOk);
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
       [this] { session_then_drop(kProofSession, std::nullopt); }, nothing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    accept_request(kProofSession);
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
